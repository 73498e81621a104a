#!/usr/bin/python3
"""The dkim command as users run it: the built binary, real files, real exit statuses, real DNS
servers on loopback (tests/servers/dns_server.py), python3-dkim as the peer.

    dkim_cli_test.py --dkim PATH [TestClass ...]
"""

import json
import os
import pty
import select
import stat
import subprocess
import sys
import time

from cli_support import (MESSAGE, CliTest, dns_server, ed25519_seed_base64, lf, main, message,
                         python_sign, python_verify, signature_fields, tags, zone_strings)

DOMAIN = "example.com"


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


class SignVerifyTest(CliTest):
    """Signing and verifying files, keys given with --key-record."""

    def setUp(self):
        super().setUp()
        self.rsa, rsa_record = self.keygen("rsa")
        self.ed, ed_record = self.keygen("ed", "ed25519")
        self.records = {"rsa._domainkey.example.com": rsa_record, "ed._domainkey.example.com": ed_record}
        self.key_args = []
        for name, record in self.records.items():
            self.key_args += ["--key-record", "%s=%s" % (name, self.record_file(name + ".rec", record))]

    def sign(self, *args, key="rsa", **kwargs):
        return self.dkim("sign", "-k", self.rsa if key == "rsa" else self.ed, "-d", DOMAIN, "-s", key, *args, **kwargs)

    def verify(self, *args):
        return self.dkim("verify", *(self.key_args + list(args)))

    def test_sign_to_out_and_verify(self):
        cases = [
            ("rsa default", "rsa", [], {"a": "rsa-sha256", "c": "relaxed/relaxed"}),
            ("rsa-sha1 simple", "rsa", ["-a", "rsa-sha1", "-c", "simple/simple"], {"a": "rsa-sha1", "c": "simple/simple"}),
            ("ed25519", "ed", [], {"a": "ed25519-sha256"}),
            ("tags -l -x -i", "rsa", ["-l", "-x", "3600", "-i", "alice@mail.example.com"],
             {"i": "alice@mail.example.com"}),
            ("tag -t alone", "ed", ["-t"], {}),
            ("header selection", "ed", ["-H", "From:Subject:To"], {"h": "From:Subject:To"}),
        ]
        for name, key, extra, expected in cases:
            with self.subTest(name):
                msg = self.write("in.eml", MESSAGE)
                out = self.path("out-%s.eml" % name.replace(" ", "_"))
                self.assertExit(self.sign(*(extra + ["-o", out, msg]), key=key), 0)
                self.assertEqual(self.read(msg), MESSAGE)
                signed = self.read(out)
                self.assertTrue(signed.endswith(MESSAGE))
                fields = signature_fields(signed)
                self.assertEqual(len(fields), 1)
                found = tags(fields[0])
                for tag, value in expected.items():
                    self.assertEqual(found[tag], value)
                if "-x" in extra:
                    self.assertEqual(int(found["x"]) - int(found["t"]), 3600)
                    self.assertIn("l", found)
                elif "-t" in extra:
                    self.assertLess(abs(int(found["t"]) - time.time()), 600)
                    self.assertNotIn("x", found)
                else:
                    self.assertNotIn("t", found)
                    self.assertNotIn("x", found)
                    self.assertNotIn("l", found)
                result = self.verify(out)
                self.assertExit(result, 0)
                self.assertEqual(result.text, "%s pass d=example.com s=%s a=%s dnssec=none\n" % (out, key, found["a"]))

    def test_changed_body_fails(self):
        out = self.path("signed.eml")
        self.assertExit(self.sign("-o", out, self.write("in.eml", MESSAGE)), 0)
        changed = self.write("changed.eml", self.read(out).replace(b"figures", b"figurines"))
        result = self.verify("--json", changed)
        self.assertExit(result, 1)
        report = json.loads(result.text)
        self.assertEqual(report["result"], "fail")
        self.assertEqual(report["signatures"][0]["result"], "fail")
        self.assertIn("body hash", report["signatures"][0]["error"])
        plain = self.verify(changed)
        self.assertIn(' fail d=example.com s=rsa a=rsa-sha256 dnssec=none error="', plain.text)

    def test_existing_out_is_never_written(self):
        out = self.write("out.eml", b"precious")
        result = self.sign("-o", out, self.write("in.eml", MESSAGE))
        self.assertExit(result, 73)
        self.assertIn("out.eml", result.err)
        self.assertEqual(self.read(out), b"precious")
        # Standard input into an existing OUT: refused before standard input is read.
        piped = self.sign("-o", out, input=MESSAGE)
        self.assertExit(piped, 73)
        self.assertEqual(self.read(out), b"precious")

    def test_bad_input_is_reported_and_kept(self):
        good = self.write("good.eml", MESSAGE)
        broken_data = b"From: alice@example.com\r\nSubject: a NUL \x00 in the header\r\n\r\nbody\r\n"
        broken = self.write("broken.eml", broken_data)
        missing = self.path("missing.eml")
        directory = self.path("tmp")
        result = self.sign("--in-place", "-j", "2", good, broken, missing, directory)
        self.assertEqual(self.read(broken), broken_data)
        self.assertIn("broken.eml", result.err)
        self.assertIn("missing.eml", result.err)
        self.assertIn("tmp: is a directory", result.err)
        # Missing input outranks bad data; the good file is signed all the same.
        self.assertExit(result, 66)
        self.assertEqual(len(signature_fields(self.read(good))), 1)
        alone = self.sign("--in-place", broken)
        self.assertExit(alone, 65)
        self.assertIn("broken.eml", alone.err)
        key_missing = self.dkim("sign", "-k", self.path("nokey.pem"), "-d", DOMAIN, "-s", "x", good, "-o", self.path("x"))
        self.assertExit(key_missing, 66)
        self.assertIn("nokey.pem", key_missing.err)

    def test_in_place_many_files_and_ordered_results(self):
        names = []
        for n in range(200):
            names.append(self.write("many/m%03d.eml" % n, message(n)))
        result = self.sign("--in-place", "-j", "8", *names, key="ed")
        self.assertExit(result, 0)
        self.assertEqual(result.err, "")  # no progress line when standard error is no terminal
        for n, name in enumerate(names):
            data = self.read(name)
            self.assertTrue(data.endswith(message(n)), name)
            self.assertEqual(len(signature_fields(data)), 1, name)
        self.assertEqual([f for f in os.listdir(self.path("many")) if not f.endswith(".eml")], [])
        # One changed message among them: its line sits in its place, and the run exits 1.
        with open(names[57], "ab") as out:
            out.write(b"appended\r\n")
        verified = self.verify("-j", "8", *names)
        self.assertExit(verified, 1)
        lines = verified.text.splitlines()
        self.assertEqual([line.split(" ")[0] for line in lines], names)
        self.assertEqual([n for n, line in enumerate(lines) if " pass " not in line], [57])
        as_json = [json.loads(line) for line in self.verify("--json", "-j", "4", *names).text.splitlines()]
        self.assertEqual([m["file"] for m in as_json], names)

    def test_message_without_signature_and_several_signatures(self):
        plain = self.write("plain.eml", MESSAGE)
        result = self.verify("--json", plain)
        self.assertExit(result, 1)
        self.assertEqual(json.loads(result.text), {"file": plain, "result": "none", "signatures": []})
        self.assertExit(self.verify(plain), 1)
        self.assertEqual(self.verify(plain).text, plain + " none\n")
        # Ed25519 over RSA: both reported, top first; the message passes.
        both = self.write("both.eml", MESSAGE)
        self.assertExit(self.sign("--in-place", both), 0)
        self.assertExit(self.sign("--in-place", both, key="ed"), 0)
        report = json.loads(self.verify("--json", both).text)
        self.assertEqual(report["result"], "pass")
        self.assertEqual([s["a"] for s in report["signatures"]], ["ed25519-sha256", "rsa-sha256"])
        for s in report["signatures"]:
            self.assertEqual(set(s), {"result", "d", "s", "i", "a", "b", "dnssec"})
            self.assertEqual((s["result"], s["d"], s["i"], s["dnssec"]), ("pass", "example.com", "", "none"))
            self.assertGreaterEqual(len(s["b"]), 8)
        fields = signature_fields(self.read(both))
        self.assertTrue(tags(fields[0])["b"].startswith(report["signatures"][0]["b"]))
        field = self.verify("--auth-results", "mx.example.org", both)
        self.assertExit(field, 0)
        self.assertRegex(field.text, r"^Authentication-Results: mx\.example\.org; dkim=pass header\.d=example\.com"
                                     r".* dkim=pass .*\n$")
        self.assertEqual(field.text.count("\n"), 1)

    def test_json_replaces_bytes_that_are_not_utf8(self):
        signed = self.path("signed.eml")
        self.assertExit(self.sign("-o", signed, self.write("in.eml", MESSAGE), key="ed"), 0)
        # A selector the sender wrote in Latin-1: no such key, and the JSON stays valid UTF-8.
        data = self.read(signed).replace(b"s=ed;", b"s=\xe9d;", 1)
        result = self.verify("--json", self.write("latin1.eml", data))
        self.assertExit(result, 1)
        report = json.loads(result.out.decode("utf-8"))
        self.assertEqual(report["signatures"][0]["s"], "\ufffdd")
        self.assertEqual(report["signatures"][0]["result"], "permerror")

    def test_unix_line_endings(self):
        for key in ("rsa", "ed"):
            with self.subTest(key):
                crlf = self.write("crlf-%s.eml" % key, MESSAGE)
                unix = self.write("lf-%s.eml" % key, lf(MESSAGE))
                self.assertExit(self.sign("--in-place", crlf, key=key), 0)
                self.assertExit(self.sign("--in-place", unix, key=key), 0)
                signed_crlf, signed_lf = self.read(crlf), self.read(unix)
                self.assertNotIn(b"\r", signed_lf)  # the signature field too ends its lines in LF
                self.assertTrue(signed_lf.endswith(lf(MESSAGE)))
                b_crlf = tags(signature_fields(signed_crlf)[0])["b"]
                b_lf = tags(signature_fields(signed_lf)[0])["b"]
                self.assertEqual(b_crlf, b_lf)
                for path in (crlf, unix):
                    self.assertExit(self.verify(path), 0)
                    self.assertTrue(python_verify(self.read(path), self.records), path)


class WriteErrorTest(CliTest):
    """A standard output that takes no bytes (/dev/full) is an I/O error, 74, named on standard error."""

    def test_full_standard_output(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        key, record = self.keygen("sel", "ed25519")
        msg = self.write("in.eml", MESSAGE)
        signed = self.path("signed.eml")
        self.assertExit(self.dkim("sign", "-k", key, "-d", DOMAIN, "-s", "sel", "-o", signed, msg), 0)
        key_record = "sel._domainkey.example.com=" + self.record_file("sel.rec", record)
        cases = [
            ("record", ["record", "-k", key], None),
            ("sign as a filter", ["sign", "-k", key, "-d", DOMAIN, "-s", "sel"], msg),
            ("verify", ["verify", "--key-record", key_record, signed], None),
            ("verify --json", ["verify", "--key-record", key_record, "--json", signed], None),
        ]
        for name, args, stdin_path in cases:
            with self.subTest(name):
                with open("/dev/full", "wb") as full, open(stdin_path or os.devnull, "rb") as source:
                    completed = subprocess.run([sys.modules["cli_support"].DKIM] + args, stdin=source, stdout=full,
                                               stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmp),
                                               timeout=60)
                self.assertEqual(completed.returncode, 74, completed.stderr)
                self.assertIn(b"standard output", completed.stderr)
        self.assertEqual(self.read(msg), MESSAGE)
        self.assertEqual(os.listdir(self.tmp), [])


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


class PeerTest(CliTest):
    """python3-dkim accepts what dkim sign writes, and dkim verify what python3-dkim signs."""

    def test_python_dkim_both_ways(self):
        for key_type, algorithm in (("rsa", b"rsa-sha256"), ("ed25519", b"ed25519-sha256")):
            with self.subTest(key_type):
                key, record = self.keygen("peer" + key_type, key_type)
                name = "peer%s._domainkey.example.com" % key_type
                records = {name: record}
                ours = self.path("ours-%s.eml" % key_type)
                self.assertExit(self.dkim("sign", "-k", key, "-d", DOMAIN, "-s", "peer" + key_type, "-o", ours,
                                          self.write("in.eml", MESSAGE)), 0)
                self.assertTrue(python_verify(self.read(ours), records))
                self.assertFalse(python_verify(self.read(ours).replace(b"Alice\r\n", b"Eve\r\n"), records))

                private = self.read(key) if key_type == "rsa" else ed25519_seed_base64(key)
                theirs = self.write("theirs-%s.eml" % key_type,
                                    python_sign(MESSAGE, "peer" + key_type, DOMAIN, private, algorithm))
                self.assertEqual(tags(signature_fields(self.read(theirs))[0])["a"], algorithm.decode())
                result = self.dkim("verify", "--key-record", "%s=%s" % (name, self.record_file("r", record)),
                                   "--json", theirs)
                self.assertExit(result, 0)
                self.assertEqual(json.loads(result.text)["signatures"][0]["result"], "pass")

    def test_python_dkimsign_command(self):
        """Its dkimsign command, as a user runs it: an RSA key as PEM, an Ed25519 key as the base64
        of its raw seed. Given an Ed25519 PEM it exits 0 with the message unsigned, so every output
        is checked for a signature before it counts."""
        dkimsign = "/usr/bin/dkimsign"
        if not os.path.exists(dkimsign):
            self.skipTest("no dkimsign (python3-dkim)")
        for key_type, algorithm in (("rsa", "rsa-sha256"), ("ed25519", "ed25519-sha256")):
            with self.subTest(key_type):
                selector = "cmd" + key_type
                key, record = self.keygen(selector, key_type)
                key_file = key if key_type == "rsa" else self.write(selector + ".seed", ed25519_seed_base64(key))
                key_record = "%s._domainkey.example.com=%s" % (selector, self.record_file(selector + ".rec", record))
                for canon in ("simple", "relaxed"):
                    run = subprocess.run([dkimsign, "--hcanon", canon, "--bcanon", canon, "--signalg", algorithm,
                                          selector, DOMAIN, key_file], input=MESSAGE, capture_output=True, timeout=60)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    fields = signature_fields(run.stdout)
                    self.assertEqual(len(fields), 1, "dkimsign wrote no signature: %r" % run.stderr)
                    self.assertEqual(tags(fields[0])["a"], algorithm)
                    theirs = self.write("cmd-%s-%s.eml" % (key_type, canon), run.stdout)
                    result = self.dkim("verify", "--key-record", key_record, theirs)
                    self.assertExit(result, 0)
                    self.assertEqual(result.text, "%s pass d=example.com s=%s a=%s dnssec=none\n" %
                                     (theirs, selector, algorithm))
                # What a user meets when dkimsign was handed the PEM form of an Ed25519 key.
                if key_type == "ed25519":
                    run = subprocess.run([dkimsign, "--signalg", algorithm, selector, DOMAIN, key], input=MESSAGE,
                                         capture_output=True, timeout=60)
                    unsigned = self.write("cmd-pem.eml", run.stdout)
                    result = self.dkim("verify", "--key-record", key_record, unsigned)
                    if signature_fields(run.stdout):
                        self.assertExit(result, 0)
                    else:
                        self.assertExit(result, 1)
                        self.assertEqual(result.text, unsigned + " none\n")


class DnsTest(CliTest):
    """Keys published in a DNS server on loopback."""

    def test_keygen_publish_sign_verify(self):
        key, record = self.keygen("mail")
        ed, ed_record = self.keygen("ed", "ed25519")
        testing, testing_record = self.keygen("testing", "ed25519")
        weak, weak_record = self.keygen("weak", "rsa", "1024")
        records = [("mail._domainkey.example.com", record), ("ed._domainkey.example.com", ed_record),
                   ("ed._domainkey.example.com", "v=spf1 -all"),
                   ("testing._domainkey.example.com", "v=DKIM1; t=y; " + testing_record[len("v=DKIM1; "):]),
                   ("weak._domainkey.example.com", weak_record),
                   ("sha1only._domainkey.example.com", "v=DKIM1; h=sha1; " + record[len("v=DKIM1; "):]),
                   ("other._domainkey.example.com", ed_record)]
        with dns_server.Dnsmasq(records, [DOMAIN], workdir=self.dir) as server, dns_server.SilentServer() as dead:
            dns = ["--dns-server", "127.0.0.1:%d" % server.port]
            signed = self.path("signed.eml")
            self.assertExit(self.dkim("sign", "-k", key, "-d", DOMAIN, "-s", "mail", "-o", signed,
                                      self.write("in.eml", MESSAGE)), 0)
            passed = self.dkim("verify", *dns, signed)
            self.assertExit(passed, 0)
            self.assertEqual(passed.text, signed + " pass d=example.com s=mail a=rsa-sha256 dnssec=insecure\n")

            changed = self.write("changed.eml", self.read(signed).replace(b"Regards", b"Cheers"))
            self.assertExit(self.dkim("verify", *dns, changed), 1)

            # A server that never answers: temporary, and 2 outranks the failed message beside it.
            slow = self.dkim("verify", "--dns-server", "127.0.0.1:%d" % dead.port, "--timeout", "0.5", "--json",
                             signed, timeout=60)
            self.assertExit(slow, 2)
            report = json.loads(slow.text)
            self.assertEqual((report["result"], report["signatures"][0]["result"]), ("temperror", "temperror"))
            # The changed body fails before any lookup (1); the other message cannot be checked (2).
            both = self.dkim("verify", "--dns-server", "127.0.0.1:%d" % dead.port, "--timeout", "0.5",
                             changed, signed, timeout=60)
            self.assertExit(both, 2)
            self.assertEqual([line.split(" ")[1] for line in both.text.splitlines()], ["fail", "temperror"])

            # --key-record answers its name; other names still come from DNS.
            ed_signed = self.path("ed.eml")
            self.assertExit(self.dkim("sign", "-k", ed, "-d", DOMAIN, "-s", "ed", "-o", ed_signed, signed), 0)
            mixed = self.dkim("verify", *dns, "--key-record", "MAIL._domainkey.example.com=" +
                              self.record_file("m2", record), "--json", ed_signed)
            self.assertExit(mixed, 0)
            self.assertEqual([(s["s"], s["dnssec"]) for s in json.loads(mixed.text)["signatures"]],
                             [("ed", "insecure"), ("mail", "none")])

            # testkey: the published record against the key file.
            cases = [
                ("match", "mail", key, 0, ["holds the public half"], ["warning"]),
                ("Ed25519 among SPF", "ed", ed, 0, ["holds the public half"], ["warning"]),
                ("t=y", "testing", testing, 0, ["warning: the record says t=y"], []),
                ("1024-bit key", "weak", weak, 0, ["warning: a 1024-bit RSA key"], []),
                ("h=sha1 only", "sha1only", key, 0, ["holds the public half", "warning: the record allows sha1 only"],
                 ["t=y", "RSA key"]),
                ("another key published", "other", key, 1, [], []),
                ("no record", "missing", ed, 1, [], []),
            ]
            for name, selector, key_file, code, says, never in cases:
                with self.subTest(name):
                    result = self.dkim("testkey", "-d", DOMAIN, "-s", selector, "-k", key_file, *dns)
                    self.assertExit(result, code)
                    self.assertIn("%s._domainkey.example.com: dnssec insecure" % selector, result.text)
                    for text in says:
                        self.assertIn(text, result.text)
                    for text in never:
                        self.assertNotIn(text, result.text)
                    if code:
                        self.assertIn("%s._domainkey.example.com" % selector, result.err)
            dead_key = self.dkim("testkey", "-d", DOMAIN, "-s", "mail", "-k", key, "--dns-server",
                                 "127.0.0.1:%d" % dead.port, "--timeout", "0.5", timeout=60)
            self.assertExit(dead_key, 2)

    def test_dnssec(self):
        key, record = self.keygen("sec", "ed25519")
        zone = dns_server.SignedZone("sec.example", [("sec._domainkey.sec.example", record)], self.path("zone"))
        with dns_server.Nsd("sec.example", zone.zone_file(), self.dir) as good, \
                dns_server.Nsd("sec.example", zone.zone_file(broken=["sec._domainkey.sec.example"]), self.dir) as bad:
            signed = self.path("signed.eml")
            self.assertExit(self.dkim("sign", "-k", key, "-d", "sec.example", "-s", "sec", "-o", signed,
                                      self.write("in.eml", MESSAGE)), 0)
            anchor = ["--trust-anchor", zone.trust_anchor]
            secure = self.dkim("verify", "--dns-server", "127.0.0.1:%d" % good.port, *anchor, "--json", signed)
            self.assertExit(secure, 0)
            self.assertEqual(json.loads(secure.text)["signatures"][0]["dnssec"], "secure")
            bogus = self.dkim("verify", "--dns-server", "127.0.0.1:%d" % bad.port, *anchor, "--json", signed)
            self.assertExit(bogus, 2)
            signature = json.loads(bogus.text)["signatures"][0]
            self.assertEqual((signature["result"], signature["dnssec"]), ("temperror", "bogus"))
            tested = self.dkim("testkey", "-d", "sec.example", "-s", "sec", "-k", key, "--dns-server",
                               "127.0.0.1:%d" % good.port, *anchor)
            self.assertExit(tested, 0)
            self.assertIn("dnssec secure", tested.text)
            tested_bad = self.dkim("testkey", "-d", "sec.example", "-s", "sec", "-k", key, "--dns-server",
                                   "127.0.0.1:%d" % bad.port, *anchor)
            self.assertExit(tested_bad, 2)
            self.assertIn("dnssec bogus", tested_bad.text)
            # A trust anchor file that holds none: refused before any lookup.
            empty = self.dkim("verify", "--dns-server", "127.0.0.1:%d" % good.port, "--trust-anchor",
                              self.write("empty.ds", b"; nothing\n"), signed)
            self.assertExit(empty, 65)
            self.assertIn("empty.ds", empty.err)
            self.assertExit(self.dkim("verify", "--trust-anchor", self.path("none.ds"), signed), 66)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
