"""Keys and other DKIM implementations for the milter tests: test keys made with the openssl
command line, their key records, and verification of delivered mail by python3-dkim and
Mail::DKIM (both test oracles, each looking keys up in the test's key table only).

Run with /usr/bin/python3 (Debian's python3-dkim belongs to it).
"""

import base64
import logging
import os
import re
import subprocess

import dkim

HERE = os.path.dirname(os.path.abspath(__file__))


def crlf(data):
    """`data` with every LF that has no CR before it made CR LF (Maildir files end lines in LF)."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


class Key:
    """A private key file made by openssl, with its DNS name and key record."""

    def __init__(self, directory, domain, selector, kind="rsa", bits=2048):
        self.domain = domain
        self.selector = selector
        self.kind = kind
        self.path = os.path.join(directory, "%s.%s.pem" % (selector, domain))
        if kind == "rsa":
            command = ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits]
        else:
            command = ["openssl", "genpkey", "-algorithm", "ED25519"]
        subprocess.run(command + ["-out", self.path], check=True, capture_output=True)
        os.chmod(self.path, 0o600)
        der = subprocess.run(["openssl", "pkey", "-in", self.path, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        if kind == "rsa":
            self.record = "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()
        else:
            # RFC 8463: the raw 32-byte public key, the end of its SubjectPublicKeyInfo.
            self.record = "v=DKIM1; k=ed25519; p=" + base64.b64encode(der[-32:]).decode()

    @property
    def name(self):
        return "%s._domainkey.%s" % (self.selector, self.domain)

    def private_pem(self):
        with open(self.path, "rb") as f:
            return f.read()


class KeyTable:
    """Key records by DNS name, for the peers' offline lookups and for the DNS server."""

    def __init__(self, keys=()):
        self.records = {}
        for key in keys:
            self.add(key.name, key.record)

    def add(self, name, record):
        self.records[name.lower()] = record

    def write(self, path):
        with open(path, "w") as f:
            for name, record in self.records.items():
                f.write("%s\t%s\n" % (name, record))
        return path

    def dnsfunc(self, name, timeout=5):
        if isinstance(name, bytes):
            name = name.decode()
        record = self.records.get(name.rstrip(".").lower())
        return record.encode() if record is not None else None

    def dns_records(self):
        return list(self.records.items())


def signature_count(message):
    return len(re.findall(rb"(?im)^dkim-signature:", message.split(b"\r\n\r\n", 1)[0]))


def python_dkim(message, table):
    """python3-dkim's verdict on every DKIM-Signature of `message` (bytes, CR LF or LF), top
    first: a list of (domain, selector, passed)."""
    message = crlf(message)
    logger = logging.getLogger("peers.python_dkim")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    verdicts = []
    for index in range(signature_count(message)):
        checker = dkim.DKIM(message, logger=logger)
        try:
            passed = bool(checker.verify(idx=index, dnsfunc=table.dnsfunc))
        except dkim.DKIMException:
            passed = False
        domain = checker.domain.decode() if checker.domain else ""
        selector = checker.selector.decode() if checker.selector else ""
        verdicts.append((domain, selector, passed))
    return verdicts


def mail_dkim(paths, table, workdir):
    """Mail::DKIM's verdict on every DKIM-Signature of each message file: {path: [(domain,
    selector, result word)]}, top first."""
    table_path = table.write(os.path.join(workdir, "keytable.txt"))
    output = subprocess.run(["perl", os.path.join(HERE, "peer_verify.pl"), table_path] + list(paths),
                            check=True, capture_output=True, text=True).stdout
    verdicts = {path: [] for path in paths}
    for line in output.splitlines():
        path, domain, selector, result, _detail = line.split("\t", 4)
        if result != "none":
            verdicts[path].append((domain, selector, result))
    return verdicts


def python_sign(message, key, headers=(b"From", b"To", b"Subject", b"Date")):
    """`message` (CR LF) with a DKIM-Signature field made by python3-dkim on top."""
    field = dkim.sign(message, key.selector.encode(), key.domain.encode(), key.private_pem(),
                      canonicalize=(b"relaxed", b"relaxed"), include_headers=list(headers))
    return field + message
