"""Helpers for the tests of the dkim command: running the built binary as a user does, sample
messages, signature fields, and python3-dkim as the peer verifier and signer."""

import base64
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import dns_server  # noqa: E402,F401  (re-exported for the tests)

DOMAIN = "example.com"

# Set by the test script from --dkim.
DKIM = None

MESSAGE = (b"From: Alice Example <alice@example.com>\r\n"
           b"To: Bob <bob@example.org>\r\n"
           b"Subject: Quarterly report\r\n"
           b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
           b"Message-ID: <report-1@example.com>\r\n"
           b"\r\n"
           b"Hello Bob,\r\n"
           b"\r\n"
           b"the figures are attached.  Regards,\r\n"
           b"Alice\r\n")


def message(n=0, body_lines=3):
    """A distinct message: a Subject and body lines that carry `n`."""
    body = b"".join(b"line %d of message %d\r\n" % (i, n) for i in range(body_lines))
    return (b"From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n"
            b"Subject: message %d\r\nMessage-ID: <%d@example.com>\r\n\r\n" % (n, n)) + body


def lf(data):
    """The same message with LF line endings."""
    return data.replace(b"\r\n", b"\n")


def signature_fields(data):
    """The DKIM-Signature fields of a message, unfolded, top first."""
    header = re.split(b"\r?\n\r?\n", data, maxsplit=1)[0]
    fields = re.split(b"\r?\n(?![ \t])", header)
    return [re.sub(b"\r?\n", b"", f) for f in fields if f.lower().startswith(b"dkim-signature:")]


def tags(field):
    """The tags of a DKIM-Signature field, white space removed from their values."""
    value = field.split(b":", 1)[1]
    out = {}
    for item in value.split(b";"):
        if b"=" in item:
            name, tag_value = item.split(b"=", 1)
            out[name.strip().decode()] = re.sub(rb"\s+", b"", tag_value).decode()
    return out


def zone_strings(txt_line):
    """The record text of a keygen SELECTOR.txt line: its quoted strings joined."""
    return "".join(re.findall(r'"([^"]*)"', txt_line))


def python_verify(data, records):
    """python3-dkim's verdict on the first signature, keys from `records` {name: text}."""
    import dkim

    def dnsfunc(name, timeout=5):
        key = name.decode() if isinstance(name, bytes) else name
        text = records.get(key.rstrip(".").lower())
        return text.encode() if text is not None else None

    return dkim.verify(data, dnsfunc=dnsfunc)


def python_sign(data, selector, domain, private_key, algorithm=b"rsa-sha256"):
    """python3-dkim's signed copy of `data`. An Ed25519 key goes in as its raw 32-byte seed in
    base64 (its PEM form yields no signature at all)."""
    import dkim
    field = dkim.sign(data, selector.encode(), domain.encode(), private_key,
                      canonicalize=(b"relaxed", b"relaxed"), signature_algorithm=algorithm,
                      include_headers=[b"from", b"to", b"subject"])
    if not field.lower().startswith(b"dkim-signature:"):
        raise AssertionError("python3-dkim made no signature")
    return field + data


def ed25519_seed_base64(pem_path):
    """The raw seed of an Ed25519 PEM key (the last 32 bytes of its PKCS#8 DER form)."""
    der = subprocess.run(["openssl", "pkey", "-in", pem_path, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return base64.b64encode(der[-32:])


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr.decode(errors="replace")

    @property
    def text(self):
        return self.out.decode(errors="replace")

    def __repr__(self):
        return "exit %d, stdout %r, stderr %r" % (self.code, self.out[:2000], self.err[:2000])


class CliTest(unittest.TestCase):
    """A test with its own temporary directory (also TMPDIR of the command) and a runner."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="dkim-cli-")
        self.dir = self._dir.name
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.addCleanup(self._dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode=None):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name) if not os.path.isabs(name) else name, "rb") as src:
            return src.read()

    def dkim(self, *args, input=None, stdin=None, env=None, timeout=120):
        environment = dict(os.environ, TMPDIR=self.tmp)
        environment.update(env or {})
        completed = subprocess.run([DKIM] + [str(a) for a in args], input=input, stdin=stdin,
                                   capture_output=True, env=environment, timeout=timeout, cwd=self.dir)
        return Result(completed)

    def assertExit(self, result, code):
        self.assertEqual(result.code, code, repr(result))

    def keygen(self, selector, key_type="rsa", bits=None, domain="example.com"):
        """Makes a key with dkim keygen; returns (key path, record text)."""
        args = ["keygen", "-d", domain, "-s", selector, "-t", key_type, "-D", self.dir]
        if bits:
            args += ["-b", bits]
        self.assertExit(self.dkim(*args), 0)
        with open(self.path(selector + ".txt")) as txt:
            return self.path(selector + ".private"), zone_strings(txt.read())

    def record_file(self, name, record):
        return self.write(name, record + "\n")


def main(argv):
    """Runs the tests named in argv (unittest arguments) with --dkim PATH."""
    global DKIM
    args = list(argv[1:])
    if "--dkim" not in args:
        print("usage: %s --dkim PATH [unittest arguments]" % argv[0], file=sys.stderr)
        return 64
    at = args.index("--dkim")
    DKIM = os.path.abspath(args[at + 1])
    del args[at:at + 2]
    program = unittest.main(module="__main__", argv=[argv[0]] + args, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1
