#!/usr/bin/python3
"""Interop driver for Debian's python3-dkim (run it with /usr/bin/python3).

  peer_python.py sign BATCH
  peer_python.py verify KEYTABLE BATCH
  peer_python.py verifyall KEYTABLE BATCH

The batch and key-table formats and the result lines are those of every interop driver; see
README.md in this directory. Signing prepends the DKIM-Signature fields that dkim.sign() returns to
the unchanged message (one per key of the case; an Ed25519 key is handed over as the base64 of its
seed, which python3-dkim signs with through python3-nacl). Verification checks the first
DKIM-Signature field (verify) or every one (verifyall) and looks keys up in the key table only
(dnsfunc), never in DNS.
"""

import base64
import logging
import sys

import dkim


def result(case_id, status, detail=""):
    print("%s\t%s\t%s" % (case_id, status, " ".join(str(detail).split())), flush=True)


def read_batch(path):
    with open(path, "rb") as batch:
        for line in batch:
            line = line.rstrip(b"\r\n").decode("utf-8")
            if line:
                yield line.split("\t")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# The DER of an Ed25519 private key in PKCS#8 (RFC 8410) up to the 32-byte seed that follows.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def signing_key(pem):
    """The key as dkim.sign() takes it: the PEM text of an RSA key, or the base64 of an Ed25519
    key's 32-byte seed (taken from its PKCS#8 PEM file)."""
    if b"-----BEGIN PRIVATE KEY-----" in pem:
        lines = [l for l in pem.splitlines() if l and not l.startswith(b"-----")]
        der = base64.b64decode(b"".join(lines))
        if der.startswith(ED25519_PKCS8_PREFIX) and len(der) == len(ED25519_PKCS8_PREFIX) + 32:
            return base64.b64encode(der[len(ED25519_PKCS8_PREFIX):])
    return pem


def sign(batch_path):
    keys = {}
    for fields in read_batch(batch_path):
        case_id = fields[0]
        try:
            msg_path, out_path, key_paths, domain, selectors, canon, algs, headers = fields[1:9]
            key_paths, selectors, algs = key_paths.split(","), selectors.split(","), algs.split(",")
            if not len(key_paths) == len(selectors) == len(algs):
                raise ValueError("the key, selector and algorithm lists differ in length")
            header_canon, body_canon = canon.split("/")
            message = read_file(msg_path)
            # One field per key, computed over the message as it came; the first on top.
            signature_fields = []
            for key_path, selector, alg in zip(key_paths, selectors, algs):
                if key_path not in keys:
                    keys[key_path] = signing_key(read_file(key_path))
                signature_fields.append(dkim.sign(
                    message, selector.encode(), domain.encode(), keys[key_path],
                    canonicalize=(header_canon.encode(), body_canon.encode()),
                    signature_algorithm=alg.encode(),
                    include_headers=[name.encode() for name in headers.split(":") if name]))
            with open(out_path, "wb") as out:
                out.write(b"".join(signature_fields) + message)
            result(case_id, "pass")
        except Exception as e:  # noqa: BLE001 - every failure is one result line
            result(case_id, "error", "%s: %s" % (type(e).__name__, e))


class LastMessage(logging.Handler):
    """Keeps the last log record: python3-dkim logs why a verification failed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.text = ""

    def emit(self, record):
        self.text = record.getMessage()


def verify(table_path, batch_path, every):
    records = {}
    with open(table_path, "rb") as table:
        for line in table:
            line = line.rstrip(b"\r\n")
            if line:
                name, record = line.split(b"\t", 1)
                records[name.lower()] = record

    def dnsfunc(name, timeout=5):
        if isinstance(name, str):
            name = name.encode()
        return records.get(name.rstrip(b".").lower())

    logger = logging.getLogger("peer_python")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    last = LastMessage()
    logger.addHandler(last)
    for fields in read_batch(batch_path):
        case_id = fields[0]
        try:
            message = read_file(fields[1])
            if not every:
                last.text = ""
                if dkim.verify(message, logger=logger, dnsfunc=dnsfunc):
                    result(case_id, "pass")
                else:
                    result(case_id, "fail", last.text or "signature did not verify")
                continue
            # Every signature, top first: dkim.verify() checks only the first one, DKIM.verify(idx)
            # the one at that place.
            checker = dkim.DKIM(message, logger=logger)
            count = sum(1 for name, _ in checker.headers if name.lower() == b"dkim-signature")
            verdicts, reasons = [], []
            for idx in range(count):
                last.text = ""
                try:
                    passed = checker.verify(idx=idx, dnsfunc=dnsfunc)
                except Exception as e:  # noqa: BLE001 - one signature's failure, not the case's
                    passed, last.text = False, "%s: %s" % (type(e).__name__, e)
                verdicts.append("pass" if passed else "fail")
                if not passed:
                    reasons.append("%d: %s" % (idx + 1, last.text or "signature did not verify"))
            result(case_id, ",".join(verdicts) or "error", "; ".join(reasons) or
                   ("" if verdicts else "no DKIM-Signature found"))
        except Exception as e:  # noqa: BLE001
            result(case_id, "error", "%s: %s" % (type(e).__name__, e))


def main(argv):
    if len(argv) == 3 and argv[1] == "sign":
        sign(argv[2])
    elif len(argv) == 4 and argv[1] in ("verify", "verifyall"):
        verify(argv[2], argv[3], argv[1] == "verifyall")
    else:
        sys.exit("usage: peer_python.py sign BATCH | verify KEYTABLE BATCH | verifyall KEYTABLE BATCH")


if __name__ == "__main__":
    main(sys.argv)
