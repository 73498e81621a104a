"""The files of the interoperability matrix: the keys and their key table, the tags of the
signatures in a signed message, the body hash computed here as a tie-breaker, and copies of a
signed message with one byte more. Used by run_interop.py.
"""

import base64
import hashlib
import os
import re
import subprocess

DOMAIN = "interop.example"
ED25519 = "ed25519"  # the name of the Ed25519 key beside the RSA key sizes


def run_openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, check=True, capture_output=True).stdout


def make_keys(directory, bit_sizes):
    """A traditional (PKCS#1) PEM private key per RSA size, a PKCS#8 Ed25519 key, and the key
    table with their records (for Ed25519 the raw 32-byte key, RFC 8463). Keys are named by size
    or "ed25519"; the selector is "s" and that name."""
    keys = {}
    table = []
    for bits in bit_sizes:
        path = os.path.join(directory, "key%d.pem" % bits)
        run_openssl(["genrsa", "-traditional", "-out", path, str(bits)])
        spki = run_openssl(["rsa", "-in", path, "-pubout", "-outform", "DER"])
        keys[str(bits)] = path
        table.append("s%d._domainkey.%s\tv=DKIM1; k=rsa; p=%s\n"
                     % (bits, DOMAIN, base64.b64encode(spki).decode()))
    path = os.path.join(directory, "key%s.pem" % ED25519)
    run_openssl(["genpkey", "-algorithm", "ED25519", "-out", path])
    spki = run_openssl(["pkey", "-in", path, "-pubout", "-outform", "DER"])
    keys[ED25519] = path
    table.append("s%s._domainkey.%s\tv=DKIM1; k=ed25519; p=%s\n"
                 % (ED25519, DOMAIN, base64.b64encode(spki[-32:]).decode()))
    table_path = os.path.join(directory, "keys.txt")
    with open(table_path, "w") as out:
        out.writelines(table)
    return keys, table_path


def reference_body_hash(data, body_canon, alg):
    """The body hash of RFC 6376 sections 3.4.3 and 3.4.4, computed here as a tie-breaker."""
    end = data.find(b"\r\n\r\n")
    body = data[end + 4:] if end >= 0 else b""
    if body_canon == "simple":
        while body.endswith(b"\r\n"):
            body = body[:-2]
        body += b"\r\n"
    else:
        lines = body.split(b"\r\n")
        if lines and lines[-1] == b"":
            lines.pop()  # the text behind the last CR LF is not a line
        lines = [re.sub(rb"[ \t]+", b" ", line).rstrip(b" ") for line in lines]
        while lines and lines[-1] == b"":
            lines.pop()
        body = b"".join(line + b"\r\n" for line in lines)
    digest = hashlib.sha1 if alg == "rsa-sha1" else hashlib.sha256  # ed25519-sha256 too
    return base64.b64encode(digest(body).digest()).decode()


def signature_tags(path):
    """The tags of every DKIM-Signature field of the message file, top first, white space
    removed."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    header = data.split(b"\r\n\r\n", 1)[0]
    fields = re.split(rb"\r\n(?![ \t])", header)
    found = []
    for f in fields:
        name, sep, value = f.partition(b":")
        if sep and name.rstrip(b" \t").lower() == b"dkim-signature":
            tags = {}
            for tag in value.split(b";"):
                key, sep, val = tag.partition(b"=")
                if sep:
                    tags[re.sub(rb"\s", b"", key).decode()] = re.sub(rb"\s", b"", val).decode()
            found.append(tags)
    return found


def write_tampered(path, what):
    """A copy of the signed message with one byte more: a line at the start of the body, or an
    "x" behind the "@" of the From field. Returns the copy's path."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.find(b"\r\n\r\n") + 2
    if what == "body":
        data = data[:end + 2] + b"tampered\r\n" + data[end + 2:]
    else:
        at = re.search(rb"(?im)^from[ \t]*:(?:[^\r\n]|\r\n[ \t])*?@", data[:end])
        data = data[:at.end()] + b"x" + data[at.end():]
    copy = path[:-len(".eml")] + ".%s-changed.eml" % what
    with open(copy, "wb") as out:
        out.write(data)
    return copy
