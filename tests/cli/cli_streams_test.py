"""Standard input to standard output through pipes, and the progress line on a terminal. Run
through dkim_cli_test.py."""

import json
import os
import pty
import select
import subprocess
import sys
import time

from cli_support import DOMAIN, MESSAGE, CliTest, message, signature_fields


class FilterTest(CliTest):
    """No FILE or "-": standard input to standard output through a pipe."""

    def setUp(self):
        super().setUp()
        self.key, record = self.keygen("sel", "ed25519")
        self.key_record = "sel._domainkey.example.com=" + self.record_file("sel.rec", record)

    def test_sign_and_verify_on_pipes(self):
        for name, source in (("no FILE", []), ('"-"', ["-"])):
            with self.subTest(name):
                signer = subprocess.Popen([sys.modules["cli_support"].DKIM, "sign", "-k", self.key, "-d", DOMAIN,
                                           "-s", "sel"] + source, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmp))
                verifier = subprocess.Popen([sys.modules["cli_support"].DKIM, "verify", "--key-record",
                                             self.key_record, "--json"], stdin=signer.stdout,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=dict(os.environ, TMPDIR=self.tmp))
                signer.stdout.close()
                signer.stdin.write(MESSAGE)
                signer.stdin.close()
                out, err = verifier.communicate(timeout=60)
                self.assertEqual(signer.wait(timeout=60), 0, signer.stderr.read())
                signer.stderr.close()
                self.assertEqual(verifier.returncode, 0, err)
                self.assertEqual(json.loads(out)["file"], "-")
                self.assertEqual(json.loads(out)["result"], "pass")
                # The spool files are gone.
                self.assertEqual(os.listdir(self.tmp), [])

    def test_output_is_the_signed_message(self):
        result = self.dkim("sign", "-k", self.key, "-d", DOMAIN, "-s", "sel", input=MESSAGE)
        self.assertExit(result, 0)
        self.assertTrue(result.out.endswith(MESSAGE))
        self.assertEqual(len(signature_fields(result.out)), 1)
        into = self.path("out.eml")
        self.assertExit(self.dkim("sign", "-k", self.key, "-d", DOMAIN, "-s", "sel", "-o", into, input=MESSAGE), 0)
        self.assertEqual(self.read(into), result.out)  # Ed25519 signatures are deterministic
        # Appended to a file that standard output names: what it held stays.
        mbox = self.write("mbox", b"earlier content\n")
        with open(mbox, "ab") as out:
            appended = subprocess.run([sys.modules["cli_support"].DKIM, "sign", "-k", self.key, "-d", DOMAIN,
                                       "-s", "sel"], input=MESSAGE, stdout=out, env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(appended.returncode, 0)
        self.assertEqual(self.read(mbox), b"earlier content\n" + result.out)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_bad_input_on_standard_input(self):
        result = self.dkim("sign", "-k", self.key, "-d", DOMAIN, "-s", "sel", input=b"no header block at all\x00\r\n")
        self.assertExit(result, 65)
        self.assertIn("standard input", result.err)
        self.assertEqual(result.out, b"")
        self.assertEqual(os.listdir(self.tmp), [])
        verified = self.dkim("verify", "--key-record", self.key_record, input=MESSAGE)
        self.assertExit(verified, 1)
        self.assertEqual(verified.text, "- none\n")


class ProgressTest(CliTest):
    """The progress line: on a terminal only, never with -q."""

    def run_on_terminal(self, args):
        leader, follower = pty.openpty()
        process = subprocess.Popen([sys.modules["cli_support"].DKIM] + args, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=follower, env=dict(os.environ, TMPDIR=self.tmp))
        os.close(follower)
        seen = b""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 1)
            if ready:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal closed with the process
                    break
                if not chunk:
                    break
                seen += chunk
            elif process.poll() is not None:
                break
        os.close(leader)
        return process.wait(timeout=60), seen.decode(errors="replace")

    def test_progress_on_a_terminal_only(self):
        key, _ = self.keygen("sel", "ed25519")
        files = [self.write("m%02d.eml" % n, message(n)) for n in range(30)]
        sign = ["sign", "-k", key, "-d", DOMAIN, "-s", "sel", "--in-place", "-j", "4"]
        code, seen = self.run_on_terminal(sign + files)
        self.assertEqual(code, 0, seen)
        self.assertIn("30/30 files", seen)
        self.assertIn("0 failed", seen)
        code, seen = self.run_on_terminal(sign + ["-q"] + files)
        self.assertEqual(code, 0)
        self.assertEqual(seen, "")
        code, seen = self.run_on_terminal(["verify", "--key-record", "sel._domainkey.example.com=" +
                                           self.record_file("r", self.dkim("record", "-k", key).text)] + files)
        self.assertEqual(code, 0, seen)
        self.assertIn("30/30 files", seen)
