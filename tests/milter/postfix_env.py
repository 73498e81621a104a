"""The environment of the Postfix tests of dkim-milter (test_postfix.py runs them): per test class
a DNS server (dnsmasq with the test keys), the built dkim-milter binary with a configuration file,
and a private Postfix (mailserver.py), all stopped when the class ends, also when a test fails;
messages told apart by their X-Test-Id field, SMTP sessions left in DATA, and the configuration
the classes share.

Run with /usr/bin/python3.
"""

import os
import re
import shutil
import smtplib
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("DKIM_TEST_SERVERS", os.path.join(HERE, "..", "servers")))

import dns_server  # noqa: E402
import mailserver  # noqa: E402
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
