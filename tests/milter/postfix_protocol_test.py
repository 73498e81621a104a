"""dkim-milter against the mail-server side of the milter protocol (run by test_postfix.py)."""

import os
import stat

from postfix_env import EnvironmentTestCase
import mailserver  # noqa: E402 - on the path postfix_env sets
import milter_client  # noqa: E402
import peers  # noqa: E402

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
