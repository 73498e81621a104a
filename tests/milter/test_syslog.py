#!/usr/bin/python3
"""dkim-milter logging to syslog, as systemd runs it: one line per message at the mail facility.

The daemon runs in a private mount namespace whose /dev is a small tmpfs (null, zero, random and
urandom bound from the real one) with /dev/log a link to a datagram socket of this test, so its
syslog(3) lines reach the test and nothing outside the namespace changes. A message goes in over
the milter protocol (milter_client.py); no mail server is needed.

  test_syslog.py [unittest arguments]

Environment: DKIM_MILTER (the dkim-milter binary). Needs root (a mount namespace); without it,
exits with status 77 (skipped).
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mailserver  # noqa: E402
import milter_client  # noqa: E402
import peers  # noqa: E402

MILTER = os.environ.get("DKIM_MILTER", "")

# Runs the daemon ("$@") with /dev/log leading to $W/log.sock.
NAMESPACE_SCRIPT = """set -e
mkdir -p "$W/realdev"
mount --bind /dev "$W/realdev"
mount -t tmpfs -o mode=0755 dkim-milter-test-dev /dev
for name in null zero random urandom; do
  touch "/dev/$name"
  mount --bind "$W/realdev/$name" "/dev/$name"
done
umount "$W/realdev"
ln -s "$W/log.sock" /dev/log
exec "$@"
"""


class SyslogTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="dkim-milter-syslog-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.log.close)
        self.log.bind(os.path.join(self.workdir, "log.sock"))
        key = peers.Key(self.workdir, "example.com", "rsa")
        self.port = mailserver.free_port()
        config = os.path.join(self.workdir, "dkim-milter.toml")
        with open(config, "w") as f:
            f.write('socket = "inet:%d@127.0.0.1"\nspool_dir = "%s/spool"\nlog = "syslog"\n'
                    'log_facility = "local5"\n'
                    '[[signing.domain]]\nname = "example.com"\nkey = [{selector = "rsa", file = "%s"}]\n'
                    '[verifying]\nauthserv_id = "mx.example.net"\n' % (self.port, self.workdir, key.path))
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh", MILTER,
             "-c", config], env=dict(os.environ, W=self.workdir), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def lines(self, until, timeout=20):
        """Syslog datagrams received until one contains `until`."""
        received = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.log.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                received.append(self.log.recv(65536).decode("utf-8", "replace"))
            except socket.timeout:
                break
            if until in received[-1]:
                return received
        self.fail("no syslog line with %r; got %r; daemon output: %r" % (
            until, received, self.process.stdout.read() if self.process.poll() is not None else ""))

    def test_each_message_is_one_line_at_the_configured_facility(self):
        started = self.lines("started on")
        # <PRI> = facility * 8 + severity: local5 (21), info (6).
        self.assertRegex(started[-1], r"^<174>.* dkim-milter\[\d+\]: started on inet:%d@127\.0\.0\.1 with " % self.port)

        client = milter_client.MilterClient(self.port)
        self.addCleanup(client.close)
        self.assertEqual(client.negotiate(), milter_client.OPTNEG)
        client.connect("127.0.0.1")
        client.mail("alice@example.com")
        client.rcpt("bob@example.net")
        client.header("From", b" Alice <alice@example.com>")
        client.header("Subject", b" folded\n\tsubject")
        client.end_of_header()
        client.body(b"Hello.\r\n")
        _, final = client.end_of_message("4ABC")
        self.assertEqual(final, b"c")
        line = self.lines("4ABC:")[-1]
        self.assertRegex(line, r"^<174>.* dkim-milter\[\d+\]: 4ABC: client=127\.0\.0\.1 action=accept signed "
                               r"d=example\.com s=rsa/rsa-sha256$")

        client.mail("mallory@evil.example")
        client.rcpt("bob@example.net")
        client.header("From", b" mallory@evil.example")
        client.end_of_header()
        client.body(b"Hello.\r\n")
        client.end_of_message("4ABD")
        line = self.lines("4ABD:")[-1]
        self.assertRegex(line, r"^<174>.* 4ABD: client=127\.0\.0\.1 action=accept verified mx\.example\.net; "
                               r"dkim=none \(not signed: no key for From domain evil\.example\)$")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: a mount namespace needs root", file=sys.stderr)
        sys.exit(77)
    if not MILTER or not os.access(MILTER, os.X_OK):
        sys.exit("DKIM_MILTER must name the dkim-milter binary")
    unittest.main()
