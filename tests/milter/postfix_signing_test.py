"""dkim-milter in Postfix signing outgoing mail (run by test_postfix.py)."""

import subprocess

from postfix_env import AUTHSERV_ID, TOOL, EnvironmentTestCase, header_fields, message, tag
import mailserver  # noqa: E402 - on the path postfix_env sets
from mailserver import queue_id_of  # noqa: E402
import peers  # noqa: E402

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
