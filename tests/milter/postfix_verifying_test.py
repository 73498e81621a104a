"""dkim-milter in Postfix verifying incoming mail (run by test_postfix.py)."""

import re

from postfix_env import AUTHSERV_ID, EnvironmentTestCase, header_fields, message
from mailserver import queue_id_of  # noqa: E402 - on the path postfix_env sets
import peers  # noqa: E402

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
