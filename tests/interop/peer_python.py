#!/usr/bin/python3
"""Interop driver for Debian's python3-dkim (run it with /usr/bin/python3).

  peer_python.py sign BATCH
  peer_python.py verify KEYTABLE BATCH

The batch and key-table formats and the result lines are those of every interop driver; see
README.md in this directory. Signing prepends the DKIM-Signature field that dkim.sign() returns to
the unchanged message. Verification checks the first DKIM-Signature field and looks keys up in the
key table only (dnsfunc), never in DNS.
"""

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


def sign(batch_path):
    keys = {}
    for fields in read_batch(batch_path):
        case_id = fields[0]
        try:
            msg_path, out_path, key_path, domain, selector, canon, alg, headers = fields[1:9]
            if key_path not in keys:
                keys[key_path] = read_file(key_path)
            header_canon, body_canon = canon.split("/")
            message = read_file(msg_path)
            field = dkim.sign(
                message, selector.encode(), domain.encode(), keys[key_path],
                canonicalize=(header_canon.encode(), body_canon.encode()),
                signature_algorithm=alg.encode(),
                include_headers=[name.encode() for name in headers.split(":") if name])
            with open(out_path, "wb") as out:
                out.write(field + message)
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


def verify(table_path, batch_path):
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
            last.text = ""
            if dkim.verify(read_file(fields[1]), logger=logger, dnsfunc=dnsfunc):
                result(case_id, "pass")
            else:
                result(case_id, "fail", last.text or "signature did not verify")
        except Exception as e:  # noqa: BLE001
            result(case_id, "error", "%s: %s" % (type(e).__name__, e))


def main(argv):
    if len(argv) == 3 and argv[1] == "sign":
        sign(argv[2])
    elif len(argv) == 4 and argv[1] == "verify":
        verify(argv[2], argv[3])
    else:
        sys.exit("usage: peer_python.py sign BATCH | verify KEYTABLE BATCH")


if __name__ == "__main__":
    main(sys.argv)
