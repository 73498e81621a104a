"""Usage errors, --help, and dkim keygen / dkim record. Run through dkim_cli_test.py."""

import os
import stat
import subprocess

from cli_support import DOMAIN, MESSAGE, CliTest, zone_strings


class UsageTest(CliTest):
    """Every argument error exits 64 with a reason on standard error, and touches nothing."""

    def setUp(self):
        super().setUp()
        self.msg = self.write("msg.eml", MESSAGE)
        self.rsa, _ = self.keygen("rsa")
        self.ed, _ = self.keygen("ed", "ed25519")

    def test_usage_errors(self):
        sign = ["sign", "-k", self.rsa, "-d", DOMAIN, "-s", "rsa"]
        cases = [
            ("no subcommand", [], ""),
            ("unknown subcommand", ["frobnicate"], "frobnicate"),
            ("unknown option", ["sign", "--frobnicate"], "frobnicate"),
            ("-b with -t ed25519", ["keygen", "-d", DOMAIN, "-s", "x", "-t", "ed25519", "-b", "2048"], "-b"),
            ("-b not one of the four sizes", ["keygen", "-d", DOMAIN, "-s", "x", "-b", "1536"], "1536"),
            ("-b not a number", ["keygen", "-d", DOMAIN, "-s", "x", "-b", "big"], "-b"),
            ("-b 0", ["keygen", "-d", DOMAIN, "-s", "x", "-b", "0"], "-b"),
            ("unknown -t", ["keygen", "-d", DOMAIN, "-s", "x", "-t", "dsa"], "dsa"),
            ("keygen without -s", ["keygen", "-d", DOMAIN], "-s"),
            ("keygen with a bad domain", ["keygen", "-d", "exa mple.com", "-s", "x"], "-d"),
            ("record without -k", ["record"], "-k"),
            ("Ed25519 key with -a rsa-sha1", ["sign", "-k", self.ed, "-d", DOMAIN, "-s", "ed", "-a", "rsa-sha1",
                                              self.msg, "-o", self.path("out.eml")], "rsa-sha1"),
            ("RSA key with -a ed25519-sha256", sign + ["-a", "ed25519-sha256", self.msg, "-o", self.path("o")],
             "ed25519-sha256"),
            ("unknown -a", sign + ["-a", "rsa-md5", self.msg], "rsa-md5"),
            ("several files without --in-place", sign + [self.msg, self.msg], "--in-place"),
            ("one file without -o or --in-place", sign + [self.msg], "-o OUT"),
            ("-o with --in-place", sign + ["--in-place", "-o", self.path("o"), self.msg], "--in-place"),
            ("--in-place without files", sign + ["--in-place"], "--in-place"),
            ("--in-place on standard input", sign + ["--in-place", "-"], "standard input"),
            ("-c unknown", sign + ["-c", "loose/simple", self.msg, "-o", self.path("o")], "-c"),
            ("-i outside the domain", sign + ["-i", "a@example.org", self.msg, "-o", self.path("o")], "-i"),
            ("-x 0", sign + ["-x", "0", self.msg, "-o", self.path("o")], "-x"),
            ("-j 0", sign + ["-j", "0", "--in-place", self.msg], "-j"),
            ("sign without -k", ["sign", "-d", DOMAIN, "-s", "rsa", self.msg], "-k"),
            ("--json with --auth-results", ["verify", "--json", "--auth-results", "mx", self.msg], "--json"),
            ("--dns-server a host name", ["verify", "--dns-server", "ns.example.com", self.msg], "ns.example.com"),
            ("--dns-server bad port", ["verify", "--dns-server", "127.0.0.1:port", self.msg], "127.0.0.1:port"),
            ("--dns-server IPv6 unbracketed with port", ["verify", "--dns-server", "[::1", self.msg], "[::1"),
            ("--timeout 0", ["verify", "--timeout", "0", self.msg], "--timeout"),
            ("--key-record without =", ["verify", "--key-record", "a._domainkey.example.com", self.msg],
             "NAME=FILE"),
            ("--key-record bad name", ["verify", "--key-record", "example.com=" + self.msg, self.msg], "NAME"),
            ("standard input twice", ["verify", "-", "-"], "once"),
            ("testkey without -k", ["testkey", "-d", DOMAIN, "-s", "rsa"], "-k"),
        ]
        before = sorted(os.listdir(self.dir))
        for name, args, needle in cases:
            with self.subTest(name):
                result = self.dkim(*args, input=b"")
                self.assertExit(result, 64)
                self.assertIn("dkim: ", result.err)
                self.assertIn(needle, result.err)
                self.assertEqual(result.out, b"")
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual(self.read("msg.eml"), MESSAGE)

    def test_help_for_every_subcommand(self):
        for command in [[], ["keygen"], ["record"], ["sign"], ["verify"], ["testkey"]]:
            with self.subTest(command=command):
                result = self.dkim(*(command + ["--help"]))
                self.assertExit(result, 0)
                self.assertIn("Usage", result.text)
                self.assertIn("Exit status", result.text)
        self.assertIn("--in-place", self.dkim("sign", "--help").text)
        self.assertIn("--key-record", self.dkim("verify", "--help").text)


class KeygenTest(CliTest):
    def test_rsa_and_ed25519_keys_and_their_records(self):
        cases = [("rsa", [], "rsa", 2048), ("rsa1024", ["-b", "1024"], "rsa", 1024),
                 ("rsa3072", ["-b", "3072"], "rsa", 3072), ("ed", ["-t", "ed25519"], "ed25519", 256)]
        for selector, extra, kind, bits in cases:
            with self.subTest(selector):
                self.assertExit(self.dkim("keygen", "-d", DOMAIN, "-s", selector, "-D", self.dir, *extra), 0)
                key = self.path(selector + ".private")
                self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                self.assertTrue(self.read(key).startswith(b"-----BEGIN PRIVATE KEY-----\n"))
                text = subprocess.run(["openssl", "pkey", "-in", key, "-noout", "-text"], capture_output=True,
                                      check=True).stdout.decode()
                self.assertIn("ED25519 Private-Key" if kind == "ed25519" else "(%d bit" % bits, text)
                with open(self.path(selector + ".txt")) as txt:
                    line = txt.read()
                self.assertRegex(line, r'^%s\._domainkey IN TXT \( "[^"]{1,255}"( "[^"]{1,255}")* \)\n$' % selector)
                record = self.dkim("record", "-k", key)
                self.assertExit(record, 0)
                self.assertEqual(record.text, zone_strings(line) + "\n")
                self.assertTrue(record.text.startswith("v=DKIM1; k=%s; p=" % kind))
        # A 2048-bit key's record does not fit one string.
        with open(self.path("rsa.txt")) as txt:
            self.assertGreaterEqual(txt.read().count('"'), 4)

    def test_existing_files_are_kept_unless_forced(self):
        self.assertExit(self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-t", "ed25519", "-D", self.dir), 0)
        key, txt = self.read("k.private"), self.read("k.txt")
        again = self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-t", "ed25519", "-D", self.dir)
        self.assertExit(again, 73)
        self.assertIn("k.private", again.err)
        self.assertEqual((self.read("k.private"), self.read("k.txt")), (key, txt))
        # The record file alone also counts: the pair is never split.
        os.remove(self.path("k.private"))
        self.assertExit(self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-D", self.dir), 73)
        self.assertFalse(os.path.exists(self.path("k.private")))
        self.write("k.private", key, 0o600)
        forced = self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-t", "ed25519", "-D", self.dir, "--force")
        self.assertExit(forced, 0)
        self.assertNotEqual(self.read("k.private"), key)
        self.assertEqual(self.dkim("record", "-k", self.path("k.private")).text, zone_strings(self.read("k.txt").decode()) + "\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["k.private", "k.txt", "tmp"])

    def test_output_directory_errors(self):
        missing = self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-D", self.path("nowhere"))
        self.assertExit(missing, 73)
        self.assertIn("nowhere", missing.err)
        self.write("afile", b"x")
        self.assertExit(self.dkim("keygen", "-d", DOMAIN, "-s", "k", "-D", self.path("afile")), 73)

    def test_record_errors(self):
        missing = self.dkim("record", "-k", self.path("none.pem"))
        self.assertExit(missing, 66)
        self.assertIn("none.pem", missing.err)
        garbage = self.write("garbage.pem", b"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n")
        bad = self.dkim("record", "-k", garbage)
        self.assertExit(bad, 65)
        self.assertIn("garbage.pem", bad.err)
        # The public half alone makes the same record.
        key, record = self.keygen("pub")
        public = self.write("pub.pem", subprocess.run(["openssl", "pkey", "-in", key, "-pubout"], check=True,
                                                      capture_output=True).stdout)
        self.assertEqual(self.dkim("record", "-k", public).text, record + "\n")
