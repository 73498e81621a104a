"""A private Postfix on loopback and the dkim-milter daemon, for the milter tests and the benchmark.

Postfix runs from its own configuration directory in a temporary directory (`postfix -c DIR
start`; the system's main.cf is never read or changed): smtpd on a free port of 127.0.0.1, no DNS
lookups, and virtual(8) delivery of every recipient into one Maildir. Each server is a context
manager and is stopped when its block ends, whatever happens in it. Running Postfix needs root.

Run with /usr/bin/python3.
"""

import base64
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"


class ServerError(RuntimeError):
    """A server could not be started or stopped."""


def free_port():
    """A TCP port free on the loopback address at the time of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout, interval=0.05, what="a condition"):
    """Polls `condition` until it returns something true; raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise ServerError("timed out waiting for %s" % what)
        time.sleep(interval)


def port_open(port, host=LOOPBACK):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class DovecotAuth:
    """A SASL server speaking the Dovecot authentication protocol on a unix socket, for Postfix's
    smtpd_sasl_type = dovecot: PLAIN and LOGIN against a fixed table of users. It lets a test
    authenticate an SMTP session (Postfix then passes {auth_authen} to the milter)."""

    def __init__(self, path, users):
        self.path = path
        self.users = dict(users)
        self._sock = None
        self._threads = []
        self._stopping = False

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self._sock.listen(16)
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def _accept(self):
        while not self._stopping:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()

    def _check(self, mech, response):
        if mech == "PLAIN":
            parts = response.split(b"\0")
            if len(parts) == 3:
                user, password = parts[1].decode(), parts[2].decode()
                return user if self.users.get(user) == password else None
        return None

    def _serve(self, conn):
        with conn:
            stream = conn.makefile("rwb")
            stream.write(b"VERSION\t1\t2\nMECH\tPLAIN\tplaintext\nSPID\t1\nCUID\t1\n"
                         b"COOKIE\t0123456789abcdef0123456789abcdef\nDONE\n")
            stream.flush()
            for line in stream:
                fields = line.rstrip(b"\n").split(b"\t")
                if fields[0] != b"AUTH" or len(fields) < 3:
                    continue
                request, mech = fields[1], fields[2].decode()
                response = b""
                for field in fields[3:]:
                    if field.startswith(b"resp="):
                        response = base64.b64decode(field[5:])
                user = self._check(mech, response)
                if user is None:
                    stream.write(b"FAIL\t" + request + b"\n")
                else:
                    stream.write(b"OK\t" + request + b"\tuser=" + user.encode() + b"\n")
                stream.flush()

    def stop(self):
        self._stopping = True
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if os.path.exists(self.path):
            os.unlink(self.path)


class Postfix:
    """A private Postfix instance. `milter` is "inet:127.0.0.1:PORT" (or None), used for
    smtpd_milters and non_smtpd_milters. `main` adds or overrides main.cf settings."""

    # The user virtual(8) delivers as; it owns the Maildir.
    DELIVERY_USER = "nobody"

    def __init__(self, workdir, milter=None, main=None, domains=("example.com", "example.org", "example.net"),
                 extra_smtpd=()):
        self.root = os.path.join(workdir, "postfix")
        self.config_dir = os.path.join(self.root, "etc")
        self.queue_dir = os.path.join(self.root, "queue")
        self.data_dir = os.path.join(self.root, "data")
        self.mail_dir = os.path.join(self.root, "mail")
        self.maildir = os.path.join(self.mail_dir, "inbox")
        self.maillog = os.path.join(self.root, "maillog")
        self.port = free_port()
        self.milter = milter
        self.main = dict(main or {})
        self.domains = domains
        self.auth = None
        self.started = False
        # More smtpd listeners: [(port, milter or None)], each with its own smtpd_milters.
        self.extra_smtpd = list(extra_smtpd)

    # ---- configuration ----

    def _main_cf(self):
        delivery = pwd.getpwnam(self.DELIVERY_USER)
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue_dir,
            "data_directory": self.data_dir,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "command_directory": "/usr/sbin",
            "daemon_directory": "/usr/lib/postfix/sbin",
            "shlib_directory": "/usr/lib/postfix",
            "meta_directory": "/etc/postfix",
            "maillog_file": self.maillog,
            "maillog_file_prefixes": self.root,
            "inet_interfaces": LOOPBACK,
            "inet_protocols": "ipv4",
            "myhostname": "mx.example.net",
            "mydomain": "example.net",
            "myorigin": "example.net",
            "mydestination": "",
            "local_recipient_maps": "",
            "relay_domains": "",
            "alias_maps": "",
            "alias_database": "",
            "virtual_mailbox_domains": ", ".join(self.domains),
            "virtual_mailbox_base": self.mail_dir,
            "virtual_mailbox_maps": "static:inbox/",
            "virtual_uid_maps": "static:%d" % delivery.pw_uid,
            "virtual_gid_maps": "static:%d" % delivery.pw_gid,
            "virtual_minimum_uid": "1",
            "smtpd_peername_lookup": "no",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination",
            "message_size_limit": str(64 * 1024 * 1024),
            "virtual_mailbox_limit": "0",
            "in_flow_delay": "0",
            "biff": "no",
            "append_dot_mydomain": "no",
            "smtputf8_enable": "no",
            "disable_dns_lookups": "yes",
            "smtp_dns_support_level": "disabled",
            "default_process_limit": "100",
            "milter_default_action": "tempfail",
            "milter_protocol": "6",
            "smtpd_sasl_auth_enable": "yes",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": "private/auth",
            "broken_sasl_auth_clients": "no",
        }
        if self.milter:
            settings["smtpd_milters"] = self.milter
            settings["non_smtpd_milters"] = self.milter
        settings.update(self.main)
        return "".join("%s = %s\n" % (k, v) for k, v in settings.items())

    def _master_cf(self):
        services = [
            ("%d" % self.port, "inet", "n", "-", "n", "-", "-", "smtpd"),
            ("pickup", "unix", "n", "-", "n", "60", "1", "pickup"),
            ("cleanup", "unix", "n", "-", "n", "-", "0", "cleanup"),
            ("qmgr", "unix", "n", "-", "n", "300", "1", "qmgr"),
            ("rewrite", "unix", "-", "-", "n", "-", "-", "trivial-rewrite"),
            ("bounce", "unix", "-", "-", "n", "-", "0", "bounce"),
            ("defer", "unix", "-", "-", "n", "-", "0", "bounce"),
            ("trace", "unix", "-", "-", "n", "-", "0", "bounce"),
            ("verify", "unix", "-", "-", "n", "-", "1", "verify"),
            ("flush", "unix", "n", "-", "n", "1000?", "0", "flush"),
            ("proxymap", "unix", "-", "-", "n", "-", "-", "proxymap"),
            ("showq", "unix", "n", "-", "n", "-", "-", "showq"),
            ("error", "unix", "-", "-", "n", "-", "-", "error"),
            ("retry", "unix", "-", "-", "n", "-", "-", "error"),
            ("discard", "unix", "-", "-", "n", "-", "-", "discard"),
            ("smtp", "unix", "-", "-", "n", "-", "-", "smtp"),
            ("relay", "unix", "-", "-", "n", "-", "-", "smtp"),
            ("local", "unix", "-", "n", "n", "-", "-", "local"),
            ("virtual", "unix", "-", "n", "n", "-", "-", "virtual"),
            ("anvil", "unix", "-", "-", "n", "-", "1", "anvil"),
            ("scache", "unix", "-", "-", "n", "-", "1", "scache"),
            ("postlog", "unix-dgram", "n", "-", "n", "-", "1", "postlogd"),
        ]
        for port, milter in self.extra_smtpd:
            services.append(("%d" % port, "inet", "n", "-", "n", "-", "-", "smtpd",
                             "-o", "smtpd_milters=%s" % (milter or "")))
        return "".join(" ".join(service) + "\n" for service in services)

    # ---- running ----

    def start(self):
        for path in (self.config_dir, self.queue_dir, self.data_dir, self.mail_dir):
            os.makedirs(path, exist_ok=True)
        # Postfix's daemons and the delivery user must reach their directories.
        for path in (self.root, os.path.dirname(self.root)):
            os.chmod(path, 0o755)
        postfix_user = pwd.getpwnam("postfix")
        os.chown(self.data_dir, postfix_user.pw_uid, postfix_user.pw_gid)
        delivery = pwd.getpwnam(self.DELIVERY_USER)
        os.chown(self.mail_dir, delivery.pw_uid, delivery.pw_gid)
        with open(os.path.join(self.config_dir, "main.cf"), "w") as f:
            f.write(self._main_cf())
        with open(os.path.join(self.config_dir, "master.cf"), "w") as f:
            f.write(self._master_cf())
        self._postfix("start")
        self.started = True
        # The SASL socket lives in the queue's private directory, which start has made.
        self.auth = DovecotAuth(os.path.join(self.queue_dir, "private", "auth"), {"alice": "secret"}).start()
        wait_for(lambda: port_open(self.port), 20, what="Postfix's smtpd on port %d" % self.port)
        return self

    def _postfix(self, command):
        result = subprocess.run(["postfix", "-c", self.config_dir, command], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=60)
        if result.returncode != 0:
            raise ServerError("postfix %s failed: %s\n%s" % (command, result.stdout, self.log_tail()))

    def master_pid(self):
        try:
            with open(os.path.join(self.queue_dir, "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        if not self.started:
            return
        self.started = False
        pid = self.master_pid()
        try:
            self._postfix("stop")
        except (ServerError, subprocess.TimeoutExpired):
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if pid:
            # master goes away after its children.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
                time.sleep(0.05)
        if self.auth is not None:
            self.auth.stop()
            self.auth = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    # ---- what it did ----

    def log_tail(self, lines=40):
        try:
            with open(self.maillog, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no maillog)"

    def delivered(self):
        """Paths of the delivered messages, oldest first."""
        new = os.path.join(self.maildir, "new")
        try:
            names = os.listdir(new)
        except FileNotFoundError:
            return []
        paths = [os.path.join(new, name) for name in names]
        return sorted(paths, key=lambda p: (os.stat(p).st_mtime_ns, p))

    def wait_delivered(self, count, timeout=60):
        """Waits until at least `count` messages are delivered; returns their paths."""
        try:
            return wait_for(lambda: len(self.delivered()) >= count and self.delivered(), timeout,
                            what="%d delivered messages" % count)
        except ServerError as e:
            raise ServerError("%s (have %d)\n%s" % (e, len(self.delivered()), self.log_tail())) from None

    def clear_delivered(self):
        for path in self.delivered():
            os.unlink(path)

    def queue_files(self):
        """Messages in Postfix's queue now (incoming, active, deferred, hold, maildrop), counted
        in the queue directory itself: cheap enough to poll."""
        count = 0
        for name in ("incoming", "active", "deferred", "hold", "maildrop"):
            for _, _, files in os.walk(os.path.join(self.queue_dir, name)):
                count += len(files)
        return count

    def queue_is_empty(self):
        result = subprocess.run(["postqueue", "-c", self.config_dir, "-j"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, timeout=30)
        return result.returncode == 0 and result.stdout.strip() == ""


class Milter:
    """The dkim-milter binary run as a user runs it: `dkim-milter -c FILE` in the foreground,
    logging to standard error (kept in a file). The configuration text gets its socket from
    here (inet on a free port unless `socket` is given)."""

    def __init__(self, binary, workdir, config_text, socket_spec=None, name="milter"):
        self.binary = binary
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = None
        if socket_spec is None:
            self.port = free_port()
            socket_spec = "inet:%d@%s" % (self.port, LOOPBACK)
        self.socket_spec = socket_spec
        self.config_path = os.path.join(self.dir, "dkim-milter.toml")
        self.spool_dir = os.path.join(self.dir, "spool")
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.process = None
        self.write_config(config_text)

    @property
    def postfix_spec(self):
        """The socket in Postfix's notation."""
        if self.port is not None:
            return "inet:%s:%d" % (LOOPBACK, self.port)
        return self.socket_spec

    def write_config(self, config_text):
        text = 'socket = "%s"\nspool_dir = "%s"\nlog = "stderr"\n' % (self.socket_spec, self.spool_dir)
        with open(self.config_path, "w") as f:
            f.write(text + config_text)

    def start(self, timeout=20):
        self._log = open(self.log_path, "ab")
        before = len(self.log())  # a restart appends to the log of the run before
        self.process = subprocess.Popen([self.binary, "-c", self.config_path], stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=self._log)
        try:
            wait_for(lambda: self.process.poll() is not None or "started on" in self.log()[before:], timeout,
                     what="dkim-milter to start")
        except ServerError:
            self.stop()
            raise
        if self.process.poll() is not None:
            raise ServerError("dkim-milter exited with %d:\n%s" % (self.process.returncode, self.log()))
        return self

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def signal(self, number):
        self.process.send_signal(number)

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, timeout=20):
        """SIGTERM; returns the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        status = self.process.returncode
        self.process = None
        self._log.close()
        return status

    def spool_files(self):
        try:
            return sorted(os.listdir(self.spool_dir))
        except FileNotFoundError:
            return []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def swaks(port, sender, recipient, data_path, local_interface=None, auth=None, timeout=120):
    """Submits the message file `data_path` with swaks; returns (exit status, transcript)."""
    command = ["swaks", "--server", LOOPBACK, "--port", str(port), "--from", sender, "--to", recipient,
               "--data", "@" + data_path, "--timeout", "60"]
    if local_interface:
        command += ["--local-interface", local_interface]
    if auth:
        command += ["--auth", "PLAIN", "--auth-user", auth[0], "--auth-password", auth[1]]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def queue_id_of(transcript):
    """The queue ID Postfix gave the message of a swaks transcript, or None."""
    match = re.search(r"queued as ([0-9A-F]+)", transcript)
    return match.group(1) if match else None


def make_workdir(prefix="dkim-milter-test-"):
    return tempfile.mkdtemp(prefix=prefix)
