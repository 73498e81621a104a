"""dkim sign and dkim verify on files, keys given with --key-record, and write errors. Run
through dkim_cli_test.py."""

import json
import os
import subprocess
import sys
import time

from cli_support import DOMAIN, MESSAGE, CliTest, lf, message, python_verify, signature_fields, tags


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
