#!/usr/bin/python3
"""dkim-milter inside a real Postfix on loopback, as an operator runs it.

Each test class starts its own DNS server (dnsmasq with the test keys), the built dkim-milter
binary with a configuration file, and a private Postfix (tests/milter/mailserver.py), and stops
them all when it ends, also when a test fails. Mail is submitted with swaks (or smtplib where a
session must stop half-way) and read from the Maildir virtual(8) writes.

  test_postfix.py [unittest arguments, e.g. a class name]

Environment: DKIM_MILTER (the dkim-milter binary), DKIM_TOOL (the dkim command-line tool, for
`dkim verify`; optional), DKIM_TEST_SERVERS (the directory of dns_server.py). Needs root (Postfix
runs as root); without it, exits with status 77 (skipped).
"""

import os
import re
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("DKIM_TEST_SERVERS", os.path.join(HERE, "..", "servers")))

import dns_server  # noqa: E402
import mailserver  # noqa: E402
import milter_client  # noqa: E402
import peers  # noqa: E402

MILTER = os.environ.get("DKIM_MILTER", "")
TOOL = os.environ.get("DKIM_TOOL", "")
AUTHSERV_ID = "mx.example.net"


def message(test_id, sender="alice@example.com", to="bob@example.net", subject="Test", body=b"Hello.\r\n",
            extra=b""):
    """A message (CR LF) whose X-Test-Id field tells it apart in the Maildir."""
    head = ("From: Alice <%s>\r\nTo: %s\r\nSubject: %s\r\nDate: Tue, 22 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <%s@test.example>\r\nX-Test-Id: %s\r\n" % (sender, to, subject, test_id, test_id)).encode()
    return head + extra + b"\r\n" + body


def header_fields(data, name):
    """The values of every `name` field of a message (bytes), each fold made one space, in order."""
    head = peers.crlf(data).split(b"\r\n\r\n", 1)[0]
    fields = re.split(rb"\r\n(?![ \t])", head)
    wanted = name.lower().encode() + b":"
    return [re.sub(rb"\r\n[ \t]+", b" ", f.split(b":", 1)[1]).strip().decode("utf-8", "replace")
            for f in fields if f.lower().startswith(wanted)]


def tag(signature, name):
    match = re.search(r"(?:^|;)\s*%s\s*=\s*([^;]*)" % re.escape(name), signature)
    return re.sub(r"\s+", "", match.group(1)) if match else None


class Environment:
    """DNS, dkim-milter and Postfix for one test class. `config` is the milter configuration
    after its socket/spool/log lines, with {dns} and {keys} filled in."""

    def __init__(self, config, socket_spec=None, records_extra=(), dns_extra_args=(), postfix_main=None,
                 with_postfix=True):
        self.workdir = mailserver.make_workdir()
        os.chmod(self.workdir, 0o755)
        self.keydir = os.path.join(self.workdir, "keys")
        os.makedirs(self.keydir)
        self.keys = {
            "com": peers.Key(self.keydir, "example.com", "rsa"),
            "org_rsa": peers.Key(self.keydir, "example.org", "rsa"),
            "org_ed": peers.Key(self.keydir, "example.org", "ed", kind="ed25519"),
            "net": peers.Key(self.keydir, "example.net", "ext"),
            "com2": peers.Key(self.keydir, "example.com", "rsa2"),
        }
        self.table = peers.KeyTable(self.keys.values())
        self.config_template = config
        self.socket_spec = socket_spec
        self.records_extra = list(records_extra)
        self.dns_extra_args = list(dns_extra_args)
        self.postfix_main = postfix_main
        self.with_postfix = with_postfix
        self.dns = self.milter = self.postfix = None
        self.counter = 0

    def config_text(self, template=None):
        return (template or self.config_template).format(dns=self.dns.server if self.dns else "", keys=self.keydir)

    def start(self):
        try:
            self.dns = dns_server.Dnsmasq(self.table.dns_records() + self.records_extra,
                                          ["example.com", "example.org", "example.net"],
                                          workdir=self.workdir, extra_args=self.dns_extra_args).start()
            self.milter = mailserver.Milter(MILTER, self.workdir, self.config_text(), socket_spec=self.socket_spec)
            self.milter.start()
            if self.with_postfix:
                self.postfix = mailserver.Postfix(self.workdir, milter=self.milter.postfix_spec, main=self.postfix_main)
                self.postfix.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for server in (self.postfix, self.milter, self.dns):
            if server is not None:
                try:
                    server.stop()
                except Exception as e:  # noqa: BLE001 - stop the others whatever happens
                    print("stopping %r: %s" % (server, e), file=sys.stderr)
        shutil.rmtree(self.workdir, ignore_errors=True)

    # ---- mail ----

    def next_id(self, prefix="m"):
        self.counter += 1
        return "%s-%d-%d" % (prefix, os.getpid(), self.counter)

    def submit(self, data, sender="alice@example.com", recipient="bob@example.net", local_interface=None,
               auth=None):
        """Submits `data` with swaks; returns (exit status, transcript)."""
        path = os.path.join(self.workdir, "submit-%d.eml" % self.counter)
        with open(path, "wb") as f:
            f.write(data)
        return mailserver.swaks(self.postfix.port, sender, recipient, path, local_interface=local_interface,
                                auth=auth)

    def delivered(self, test_id, timeout=30):
        """The one delivered message with this X-Test-Id (bytes), waiting for it."""
        needle = ("X-Test-Id: %s\n" % test_id).encode()

        def find():
            found = []
            for path in self.postfix.delivered():
                with open(path, "rb") as f:
                    data = f.read()
                if needle in data:
                    found.append((path, data))
            return found

        try:
            found = mailserver.wait_for(find, timeout, what="delivery of %s" % test_id)
        except mailserver.ServerError:
            raise AssertionError("%s was not delivered\nmaillog:\n%s\nmilter:\n%s" %
                                 (test_id, self.postfix.log_tail(), self.milter.log()[-3000:])) from None
        time.sleep(0.2)  # a second copy, if any, has had its chance to arrive
        found = find()
        if len(found) != 1:
            raise AssertionError("%s delivered %d times" % (test_id, len(found)))
        return found[0][1], found[0][0]

    def assert_not_delivered(self, test_id, wait=1.0):
        time.sleep(wait)
        needle = ("X-Test-Id: %s\n" % test_id).encode()
        for path in self.postfix.delivered():
            with open(path, "rb") as f:
                if needle in f.read():
                    raise AssertionError("%s was delivered" % test_id)

    def wait_spool_empty(self, timeout=10):
        try:
            mailserver.wait_for(lambda: not self.milter.spool_files(), timeout, what="an empty spool")
        except mailserver.ServerError:
            raise AssertionError("spool files left: %s" % self.milter.spool_files()) from None

    def milter_log_line(self, queue_id, timeout=10):
        pattern = re.compile(r"^dkim-milter: (?:warning: )?%s: (.*)$" % re.escape(queue_id), re.M)
        try:
            return mailserver.wait_for(lambda: pattern.search(self.milter.log()), timeout,
                                       what="the milter's log line of %s" % queue_id).group(1)
        except mailserver.ServerError:
            raise AssertionError("no log line for %s in:\n%s" % (queue_id, self.milter.log()[-3000:])) from None


def queue_id_of(transcript):
    match = re.search(r"queued as ([0-9A-F]+)", transcript)
    return match.group(1) if match else None


def open_session(port, sender, recipient, local_address="127.0.0.1"):
    """An SMTP session left in DATA: returns the smtplib connection after the 354 reply."""
    connection = smtplib.SMTP(mailserver.LOOPBACK, port, source_address=(local_address, 0), timeout=60)
    connection.ehlo("client.example")
    connection.mail(sender)
    connection.rcpt(recipient)
    code, _ = connection.docmd("DATA")
    if code != 354:
        raise AssertionError("DATA answered %d" % code)
    return connection


def finish_session(connection, rest):
    """Sends the rest of the message and the final dot; returns the reply (code, text)."""
    connection.send(rest + b"\r\n.\r\n")
    reply = connection.getreply()
    try:
        connection.quit()
    except smtplib.SMTPException:
        pass
    return reply


MAIN_CONFIG = """
[dns]
servers = ["{dns}"]
timeout_ms = 2000

[signing]
networks = ["127.0.0.1/32"]

[[signing.domain]]
name = "example.com"
[[signing.domain.key]]
selector = "rsa"
file = "{keys}/rsa.example.com.pem"

[[signing.domain]]
name = "example.org"
subdomains = true
[[signing.domain.key]]
selector = "rsa"
file = "{keys}/rsa.example.org.pem"
[[signing.domain.key]]
selector = "ed"
file = "{keys}/ed.example.org.pem"
algorithm = "ed25519-sha256"

[verifying]
authserv_id = "mx.example.net"
on_temporary = "tempfail"
"""


def require_root():
    if os.geteuid() != 0:
        print("skipped: Postfix needs root", file=sys.stderr)
        sys.exit(77)
    if not MILTER or not os.access(MILTER, os.X_OK):
        sys.exit("DKIM_MILTER must name the dkim-milter binary")


class EnvironmentTestCase(unittest.TestCase):
    CONFIG = MAIN_CONFIG
    SOCKET = None
    WITH_POSTFIX = True

    @classmethod
    def setUpClass(cls):
        cls.dead_dns = dns_server.SilentServer().start()
        cls.addClassCleanup(cls.dead_dns.stop)
        cls.env = Environment(cls.CONFIG, socket_spec=cls.SOCKET, with_postfix=cls.WITH_POSTFIX,
                              dns_extra_args=["--server=/dead.example/127.0.0.1#%d" % cls.dead_dns.port])
        cls.env.start()
        cls.addClassCleanup(cls.env.stop)

    def tearDown(self):
        self.env.wait_spool_empty()
        self.assertIsNone(self.env.milter.process.poll(), "the milter is still running")


class SigningTest(EnvironmentTestCase):
    """Outgoing mail: signed when it comes from the signing network, an authenticated session or
    the host itself, with the keys of its From domain; never for a client merely using the domain."""

    def test_outgoing_mail_is_signed_and_other_verifiers_accept_it(self):
        env = self.env
        test_id = env.next_id()
        # Awkward header whitespace and folding: the fields must reach the spool as they arrived.
        data = message(test_id, extra=b"X-Folded: first\r\n\tsecond line\r\nX-Tight:no-space\r\n")
        status, transcript = env.submit(data)
        self.assertEqual(status, 0, transcript)
        delivered, path = env.delivered(test_id)

        signatures = header_fields(delivered, "DKIM-Signature")
        self.assertEqual(len(signatures), 1, signatures)
        signature = signatures[0]
        self.assertEqual(tag(signature, "d"), "example.com")
        self.assertEqual(tag(signature, "s"), "rsa")
        self.assertEqual(tag(signature, "a"), "rsa-sha256")
        self.assertEqual(tag(signature, "c"), "relaxed/relaxed")
        self.assertIsNotNone(tag(signature, "t"))
        names = [n.lower() for n in tag(signature, "h").split(":")]
        self.assertEqual(names.count("from"), 2, "From is oversigned: %s" % names)
        for name in ("subject", "date", "to"):
            self.assertIn(name, names)
        self.assertEqual(header_fields(delivered, "Authentication-Results"), [], "outgoing mail is not verified")
        self.assertRegex(delivered, rb"(?m)^DKIM-Signature: v=1; ", "one space after the colon")
        self.assertNotIn(b"\r", delivered, "no stray CR from the inserted field")

        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])
        self.assertEqual(peers.mail_dkim([path], env.table, env.workdir)[path], [("example.com", "rsa", "pass")])
        if TOOL:
            result = subprocess.run([TOOL, "verify", "-q", "--dns-server", "%s:%d" % (mailserver.LOOPBACK, env.dns.port),
                                     path], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("pass", result.stdout)

        # Oversigning: a From field added on the way breaks the signature.
        forged = b"From: mallory@evil.example\n" + delivered
        self.assertEqual(peers.python_dkim(forged, env.table), [("example.com", "rsa", False)])

        queue_id = queue_id_of(transcript)
        self.assertEqual(env.milter_log_line(queue_id),
                         "client=127.0.0.1 action=accept signed d=example.com s=rsa/rsa-sha256")

    def test_dual_signing_gives_two_signatures(self):
        env = self.env
        test_id = env.next_id()
        status, transcript = env.submit(message(test_id, sender="carol@example.org"), sender="carol@example.org")
        self.assertEqual(status, 0, transcript)
        delivered, path = env.delivered(test_id)
        signatures = header_fields(delivered, "DKIM-Signature")
        self.assertEqual([(tag(s, "s"), tag(s, "a")) for s in signatures],
                         [("rsa", "rsa-sha256"), ("ed", "ed25519-sha256")])
        self.assertEqual(peers.python_dkim(delivered, env.table),
                         [("example.org", "rsa", True), ("example.org", "ed", True)])
        # Debian's Mail::DKIM (1.20230212) checks RSA only; it calls ed25519-sha256 unsupported.
        self.assertEqual(peers.mail_dkim([path], env.table, env.workdir)[path],
                         [("example.org", "rsa", "pass"), ("example.org", "ed", "invalid")])

    def test_subdomains_only_where_the_table_allows_them(self):
        env = self.env
        cases = [("dave@lists.example.org", "example.org"),  # example.org has subdomains = true
                 ("dave@sub.example.com", None),             # example.com has not
                 ("dave@example.net", None)]                 # not in the table
        for sender, domain in cases:
            with self.subTest(sender=sender):
                test_id = env.next_id()
                status, transcript = env.submit(message(test_id, sender=sender), sender=sender)
                self.assertEqual(status, 0, transcript)
                delivered, _ = env.delivered(test_id)
                signatures = header_fields(delivered, "DKIM-Signature")
                self.assertEqual([tag(s, "d") for s in signatures], [domain] * (2 if domain else 0))
                if domain is None:
                    # Not signed: verified like any other mail instead.
                    self.assertEqual(header_fields(delivered, "Authentication-Results"), [AUTHSERV_ID + "; dkim=none"])

    def test_only_clients_that_may_sign_get_signatures(self):
        env = self.env
        cases = [
            ("a client outside the signing network", dict(local_interface="127.0.0.2"), False),
            ("an authenticated session from outside", dict(local_interface="127.0.0.2", auth=("alice", "secret")),
             True),
        ]
        for what, options, signed in cases:
            with self.subTest(what):
                test_id = env.next_id()
                status, transcript = env.submit(message(test_id), **options)
                self.assertEqual(status, 0, transcript)
                delivered, _ = env.delivered(test_id)
                self.assertEqual(len(header_fields(delivered, "DKIM-Signature")), 1 if signed else 0)
                if signed:
                    self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])

    def test_mail_submitted_on_the_host_is_signed(self):
        env = self.env
        test_id = env.next_id()
        result = subprocess.run(["sendmail", "-C", env.postfix.config_dir, "-f", "alice@example.com",
                                 "bob@example.net"], input=message(test_id).replace(b"\r\n", b"\n"),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])


class VerifyingTest(EnvironmentTestCase):
    """Incoming mail: every signature checked, the verdict in one Authentication-Results field
    with our authserv-id, and fields that claim that id removed first."""

    def incoming(self, test_id, data):
        status, transcript = self.env.submit(data, sender="erin@example.net", recipient="bob@example.com",
                                             local_interface="127.0.0.2")
        return status, transcript

    def our_results(self, delivered):
        return [v for v in header_fields(delivered, "Authentication-Results")
                if v.lower().startswith(AUTHSERV_ID)]

    def test_signatures_are_checked(self):
        env = self.env
        key = env.keys["net"]
        simple_fields = b"X-Folded:  two\r\n\t  spaces\r\nX-Tight:none\r\nSubject:\tTabbed\r\n"
        cases = [
            ("relaxed signature", lambda d: peers.python_sign(d, key), "pass"),
            # simple/simple: any whitespace the spool did not keep would break it.
            ("simple signature over awkward whitespace",
             lambda d: self.sign_simple(d + b"", key), "pass"),
            ("tampered body", lambda d: peers.python_sign(d, key).replace(b"Hello.", b"Hello!"), "fail"),
            ("tampered signed field", lambda d: peers.python_sign(d, key).replace(b"Subject: Test", b"Subject: Tost"),
             "fail"),
            ("key not published", lambda d: peers.python_sign(d, peers.Key(env.keydir, "example.net", "gone")),
             "permerror"),
            ("no signature", lambda d: d, "none"),
        ]
        for what, make, word in cases:
            with self.subTest(what):
                test_id = env.next_id()
                data = message(test_id, sender="erin@example.net", extra=simple_fields if "simple" in what else b"")
                status, transcript = self.incoming(test_id, make(data))
                self.assertEqual(status, 0, transcript)
                delivered, _ = env.delivered(test_id)
                results = self.our_results(delivered)
                self.assertEqual(len(results), 1, results)
                self.assertRegex(results[0], r"^%s; dkim=" % re.escape(AUTHSERV_ID))
                if word == "none":
                    self.assertEqual(results[0], AUTHSERV_ID + "; dkim=none")
                else:
                    self.assertIn("dkim=%s" % word, results[0])
                    self.assertIn("header.d=example.net", results[0])
                queue_id = queue_id_of(transcript)
                self.assertRegex(env.milter_log_line(queue_id),
                                 r"^client=127\.0\.0\.2 action=accept verified %s; dkim=" % re.escape(AUTHSERV_ID))

    @staticmethod
    def sign_simple(data, key):
        import dkim
        field = dkim.sign(data, key.selector.encode(), key.domain.encode(), key.private_pem(),
                          canonicalize=(b"simple", b"simple"),
                          include_headers=[b"From", b"To", b"Subject", b"X-Folded", b"X-Tight"])
        return field + data

    def test_every_signature_gets_its_result(self):
        env = self.env
        test_id = env.next_id()
        # A forwarder's signature (its key not published) on top of the author's.
        data = peers.python_sign(message(test_id, sender="erin@example.net"), env.keys["net"])
        data = peers.python_sign(data, peers.Key(env.keydir, "example.net", "fwd"))
        status, transcript = self.incoming(test_id, data)
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        results = self.our_results(delivered)
        self.assertEqual(len(results), 1, results)
        self.assertRegex(results[0], r"^%s; dkim=permerror .*header\.s=fwd .*; dkim=pass .*header\.s=ext "
                         % re.escape(AUTHSERV_ID))

    def test_results_claiming_our_id_are_removed(self):
        env = self.env
        test_id = env.next_id()
        forged = (b"Authentication-Results: mx.example.net; dkim=pass header.d=bank.example\r\n"
                  b"Authentication-Results: (sneaky)\r\n MX.Example.NET; spf=pass\r\n"
                  b"Authentication-Results: other.example; dkim=pass header.d=example.net\r\n")
        status, transcript = self.incoming(test_id, message(test_id, sender="erin@example.net", extra=forged))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(header_fields(delivered, "Authentication-Results"),
                         [AUTHSERV_ID + "; dkim=none", "other.example; dkim=pass header.d=example.net"])

    def test_dns_outage_tempfails_and_the_daemon_carries_on(self):
        env = self.env
        dead = peers.Key(env.keydir, "dead.example", "k")
        test_id = env.next_id()
        status, transcript = self.incoming(test_id, peers.python_sign(message(test_id, sender="erin@dead.example"),
                                                                       dead))
        self.assertNotEqual(status, 0)
        self.assertRegex(transcript, r"<\*\* +451 4\.7\.5 ")
        env.assert_not_delivered(test_id)
        self.assertRegex(env.milter.log(), r"action=tempfail verified %s; dkim=temperror" % re.escape(AUTHSERV_ID))
        # The daemon serves the next message as usual.
        test_id = env.next_id()
        status, transcript = self.incoming(test_id, message(test_id, sender="erin@example.net"))
        self.assertEqual(status, 0, transcript)
        env.delivered(test_id)


DAEMON_CONFIG = """
user = "nobody"
socket_mode = "0660"
socket_group = "postfix"
pid_file = "{workdir}/run/dkim-milter.pid"
""" + MAIN_CONFIG


class DaemonTest(EnvironmentTestCase):
    """The daemon as a service: a unix socket with its mode and group, another user, a PID file;
    SIGUSR1 reloads without dropping sessions; SIGTERM stops it with nothing lost; a session that
    goes away leaves nothing behind."""

    @classmethod
    def setUpClass(cls):
        cls.dead_dns = dns_server.SilentServer().start()
        cls.addClassCleanup(cls.dead_dns.stop)
        env = Environment(DAEMON_CONFIG)
        cls.addClassCleanup(env.stop)
        # The daemon runs as nobody: its keys and its run directory are nobody's.
        nobody = mailserver.pwd.getpwnam("nobody")
        run = os.path.join(env.workdir, "run")
        os.makedirs(run)
        for path in [run] + [k.path for k in env.keys.values()]:
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        env.socket_spec = "unix:%s/milter.sock" % run
        env.config_template = DAEMON_CONFIG.replace("{workdir}", env.workdir)
        cls.env = env.start()
        cls.original = env.config_template

    def tearDown(self):
        # Each test leaves the daemon running with the original configuration.
        env = self.env
        if env.milter.process is None or env.milter.process.poll() is not None:
            env.milter.stop()
            env.milter.write_config(env.config_text(self.original))
            env.milter.start()
        super().tearDown()

    def pid_file(self):
        return os.path.join(self.env.workdir, "run", "dkim-milter.pid")

    def test_runs_as_its_user_behind_a_private_socket(self):
        env = self.env
        info = os.stat(env.milter.socket_spec[len("unix:"):])
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual(info.st_gid, mailserver.grp.getgrnam("postfix").gr_gid)
        with open("/proc/%d/status" % env.milter.process.pid) as f:
            uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)", f.read(), re.M).groups()
        self.assertEqual(set(uids), {str(mailserver.pwd.getpwnam("nobody").pw_uid)})
        with open(self.pid_file()) as f:
            self.assertEqual(int(f.read()), env.milter.process.pid)
        spool = os.stat(env.milter.spool_dir)
        self.assertEqual(stat.S_IMODE(spool.st_mode), 0o700)
        self.assertEqual(spool.st_uid, mailserver.pwd.getpwnam("nobody").pw_uid)
        # Mail flows through the unix socket.
        test_id = env.next_id()
        status, transcript = env.submit(message(test_id))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])

    def test_reload_keeps_sessions_and_a_bad_file_keeps_the_running_configuration(self):
        env = self.env
        # A message under way when the reload comes is finished with the configuration it began under.
        first = env.next_id()
        data = message(first)
        connection = open_session(env.postfix.port, "alice@example.com", "bob@example.net")
        try:
            connection.send(data[:40])
            env.milter.write_config(env.config_text(self.original.replace('"rsa"', '"rsa2"').replace(
                "rsa.example.com.pem", "rsa2.example.com.pem")))
            env.milter.signal(signal.SIGUSR1)
            mailserver.wait_for(lambda: "configuration reloaded" in env.milter.log(), 10, what="the reload")
            code, text = finish_session(connection, data[40:])
        finally:
            connection.close()
        self.assertEqual(code, 250, text)
        delivered, _ = env.delivered(first)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])

        second = env.next_id()
        status, transcript = env.submit(message(second))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(second)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa2", True)])

        # A file with mistakes: each is logged with its place, and the loaded configuration stays.
        env.milter.write_config(env.config_text(self.original) + '[signing.bogus]\n')
        log_size = len(env.milter.log())
        env.milter.signal(signal.SIGUSR1)
        mailserver.wait_for(lambda: "stays in force" in env.milter.log()[log_size:], 10, what="the failed reload")
        log = env.milter.log()[log_size:]
        self.assertRegex(log, r"error: %s:\d+:\d+: signing\.bogus: unknown key" % re.escape(env.milter.config_path))
        self.assertIn("error: reload of %s failed: the configuration loaded before stays in force"
                      % env.milter.config_path, log)
        third = env.next_id()
        status, transcript = env.submit(message(third))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(third)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa2", True)])

        env.milter.write_config(env.config_text(self.original))
        log_size = len(env.milter.log())
        env.milter.signal(signal.SIGUSR1)
        mailserver.wait_for(lambda: "configuration reloaded" in env.milter.log()[log_size:], 10, what="the reload")

    def test_stopped_milter_tempfails_and_nothing_is_lost(self):
        env = self.env
        self.assertEqual(env.milter.stop(), 0, "SIGTERM stops the daemon cleanly")
        self.assertFalse(os.path.exists(self.pid_file()), "the PID file goes with it")
        test_id = env.next_id()
        status, transcript = env.submit(message(test_id))
        self.assertNotEqual(status, 0)
        self.assertRegex(transcript, r"<\*\* +451 4\.\d\.\d ", "milter_default_action = tempfail")
        env.assert_not_delivered(test_id)
        self.assertTrue(env.postfix.queue_is_empty(), "Postfix kept nothing it did not accept")

        # The client still holds its mail and sends it again once the milter is back.
        env.milter.start()
        status, transcript = env.submit(message(test_id))
        self.assertEqual(status, 0, transcript)
        delivered, _ = env.delivered(test_id)
        self.assertEqual(peers.python_dkim(delivered, env.table), [("example.com", "rsa", True)])


class ProtocolTest(EnvironmentTestCase):
    """The daemon against the mail-server side of the milter protocol (milter_client.py), for
    what Postfix cannot be made to do at a chosen moment (it passes header and body only once the
    whole message is in): a message stopped half-way by an abort, a dropped connection or the
    daemon's stop leaves no spool file, and the session carries on. Also the mail servers the
    milter must decline."""

    WITH_POSTFIX = False

    def tearDown(self):
        env = self.env
        if env.milter.process is None or env.milter.process.poll() is not None:
            env.milter.stop()
            env.milter.start()
        super().tearDown()

    def client(self):
        client = milter_client.MilterClient(self.env.milter.port)
        self.addCleanup(client.close)
        self.assertEqual(client.negotiate(), milter_client.OPTNEG)
        self.assertTrue(client.steps & milter_client.SMFIP_HDR_LEADSPC)
        client.connect("127.0.0.1")
        return client

    HEAD = [("From", b" Alice <alice@example.com>"), ("To", b" bob@example.net"), ("Subject", b" folded\n\tsubject")]

    def start_message(self, client, test_id):
        client.mail("alice@example.com")
        client.rcpt("bob@example.net")
        for name, value in self.HEAD + [("X-Test-Id", b" " + test_id.encode())]:
            client.header(name, value)
        client.end_of_header()
        client.body(b"Hello.\r")
        files = mailserver.wait_for(self.env.milter.spool_files, 10, what="a spool file")
        self.assertEqual(len(files), 1)
        info = os.stat(os.path.join(self.env.milter.spool_dir, files[0]))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.env.milter.spool_dir).st_mode), 0o700)

    def test_message_stopped_half_way_leaves_no_spool_file(self):
        env = self.env
        for how in ("abort", "dropped connection"):
            with self.subTest(how):
                client = self.client()
                self.start_message(client, env.next_id())
                if how == "abort":
                    client.abort()
                else:
                    client.drop()
                env.wait_spool_empty()
                if how != "abort":
                    continue
                # The session goes on: its next message is signed.
                test_id = env.next_id()
                self.start_message(client, test_id)
                client.body(b"\n")  # the LF of the CR that ended the last chunk
                edits, final = client.end_of_message()
                self.assertEqual(final, b"c")
                fields = milter_client.inserted_fields(edits)
                self.assertEqual([(i, n) for i, n, _ in fields], [(0, "DKIM-Signature")])
                value = fields[0][2]
                self.assertTrue(value.startswith(b" v=1;"), "the inserted value carries its leading space")
                self.assertRegex(value, rb"\n[ \t]", "folded with bare LF, as the mail server takes it")
                self.assertNotIn(b"\r", value)
                # The message as the mail server then stores it.
                head = self.HEAD + [("X-Test-Id", b" " + test_id.encode())]
                stored = (b"DKIM-Signature:" + value + b"\n" +
                          b"".join(n.encode() + b":" + v + b"\n" for n, v in head) + b"\nHello.\n")
                self.assertEqual(peers.python_dkim(stored, env.table), [("example.com", "rsa", True)])
                self.assertEqual(env.milter_log_line("QID1"),
                                 "client=127.0.0.1 action=accept signed d=example.com s=rsa/rsa-sha256")
                env.wait_spool_empty()

    def test_daemon_stopped_half_way_leaves_no_spool_file(self):
        env = self.env
        client = self.client()
        self.start_message(client, env.next_id())
        self.assertEqual(env.milter.stop(), 0)
        self.assertEqual(env.milter.spool_files(), [])
        with self.assertRaises(OSError):
            client.body(b"more")
            client.end_of_message()

    def test_mail_servers_without_what_it_needs_are_declined(self):
        env = self.env
        cases = [
            ("no leading space in header values",
             dict(steps=milter_client.ALL_STEPS & ~milter_client.SMFIP_HDR_LEADSPC),
             "the mail server cannot pass header fields as received (SMFIP_HDR_LEADSPC): not used"),
            ("no header changes", dict(actions=milter_client.SMFIF_ADDHDRS),
             "the mail server does not let the milter add and change header fields: not used"),
        ]
        for what, offer, logged in cases:
            with self.subTest(what):
                client = milter_client.MilterClient(env.milter.port)
                self.addCleanup(client.close)
                try:
                    answer = client.negotiate(**offer)
                except ConnectionError:
                    answer = None
                self.assertNotEqual(answer, milter_client.OPTNEG)
                mailserver.wait_for(lambda: logged in env.milter.log(), 5, what="the log line")


class LoadTest(EnvironmentTestCase):
    """20 SMTP clients at once, 50 messages each over one session, from 2 KiB to 5 MiB: each
    delivered once, signed and verifiable, no spool file left, the daemon's memory steady."""

    CLIENTS = 20
    MESSAGES = 50
    FIRST_ROUND = 10

    @staticmethod
    def size_of(client, index):
        big_at = 5 if client % 2 == 0 else 45  # a large message in each round
        if index == big_at:
            return 256 * 1024 + client * (5 * 1024 * 1024 - 256 * 1024) // (LoadTest.CLIENTS - 1)
        return 2048 + ((client * LoadTest.MESSAGES + index) * 7919 % 63) * 1024

    @staticmethod
    def body_of(size, seed):
        line = (b"%08d the quick brown fox jumps over the lazy dog, again and again and again. " % seed)[:76]
        count = max(1, size // 78)
        return (line + b"\r\n") * count

    def send_range(self, client, indexes, errors):
        env = self.env
        try:
            connection = smtplib.SMTP(mailserver.LOOPBACK, env.postfix.port, timeout=120)
            connection.ehlo("client%d.example" % client)
            for index in indexes:
                test_id = "load-%d-%d" % (client, index)
                data = message(test_id, body=self.body_of(self.size_of(client, index), client * 1000 + index))
                connection.sendmail("alice@example.com", ["bob@example.net"], data)
            connection.quit()
        except Exception as e:  # noqa: BLE001 - reported by the test thread
            errors.append("client %d: %s" % (client, e))

    def run_round(self, indexes):
        errors = []
        threads = [threading.Thread(target=self.send_range, args=(c, indexes, errors)) for c in range(self.CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])

    def test_parallel_clients(self):
        env = self.env
        env.postfix.clear_delivered()
        self.run_round(range(self.FIRST_ROUND))
        env.postfix.wait_delivered(self.CLIENTS * self.FIRST_ROUND, timeout=300)
        env.wait_spool_empty()
        time.sleep(0.5)
        warm = env.milter.rss_kib()
        self.run_round(range(self.FIRST_ROUND, self.MESSAGES))
        total = self.CLIENTS * self.MESSAGES
        paths = env.postfix.wait_delivered(total, timeout=600)
        env.wait_spool_empty()
        time.sleep(0.5)
        end = env.milter.rss_kib()

        seen = {}
        failures = []
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            test_id = header_fields(data, "X-Test-Id")[0]
            seen[test_id] = seen.get(test_id, 0) + 1
            verdicts = peers.python_dkim(data, env.table)
            if verdicts != [("example.com", "rsa", True)]:
                failures.append((test_id, verdicts))
        expected = {"load-%d-%d" % (c, i) for c in range(self.CLIENTS) for i in range(self.MESSAGES)}
        self.assertEqual(set(seen), expected)
        self.assertEqual([k for k, n in seen.items() if n != 1], [], "each message delivered exactly once")
        self.assertEqual(failures, [])
        # After the first round every thread, buffer and key is in place: four times as many
        # messages again must not make the daemon grow (a leak of even a few hundred bytes per
        # message would show).
        self.assertLess(end - warm, 8 * 1024, "RSS %d KiB after the first round, %d KiB at the end" % (warm, end))
        self.assertNotIn("error", env.milter.log())


if __name__ == "__main__":
    require_root()
    unittest.main()
