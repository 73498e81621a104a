"""python3-dkim both ways, and keys published in DNS servers on loopback. Run through dkim_cli_test.py."""

import json
import os
import subprocess

from cli_support import (DOMAIN, MESSAGE, CliTest, dns_server, ed25519_seed_base64, python_sign,
                         python_verify, signature_fields, tags)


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
                   ("other._domainkey.example.com", ed_record),
                   ("spfonly._domainkey.example.com", "v=spf1 -all")]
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

            # No usable record, or no name at all: a missing key (permanent), never a temporary failure.
            for selector in ("spfonly", "missing"):
                with self.subTest(selector):
                    unusable = self.path("%s.eml" % selector)
                    self.assertExit(self.dkim("sign", "-k", ed, "-d", DOMAIN, "-s", selector, "-o", unusable,
                                              self.write("in.eml", MESSAGE)), 0)
                    result = self.dkim("verify", *dns, "--json", unusable)
                    self.assertExit(result, 1)
                    report = json.loads(result.text)
                    self.assertEqual((report["result"], report["signatures"][0]["result"]), ("fail", "permerror"))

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
                ("only a record that is no key", "spfonly", ed, 1, [], []),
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
