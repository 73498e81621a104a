#!/usr/bin/python3
"""The interoperability corpus: messages that break DKIM implementations in practice.

Every message is built here from literals with explicit CR LF line ends, so the committed tree holds
no binary mail files and the 5 MB body is made at run time. `write_corpus(directory)` writes one
file per message and returns the list of `Message` records; run as a script it writes the corpus
into the directory given.

Each message has a From field. `sign` is the header list handed to every signer, colon-separated
like an h= value: a name appears once per field that should be signed, so repeated fields are
listed as often as they occur. By default it names every field of the message apart from the
trace fields and earlier signatures (UNSIGNED_FIELDS).
"""

import base64
import os
import sys
from dataclasses import dataclass

CRLF = b"\r\n"


@dataclass
class Message:
    name: str
    path: str
    sign: str
    size: int


def _message(fields, body):
    """The header fields (each a complete field, folded lines joined by CR LF, without its final
    CR LF), the empty line and the body bytes exactly as given."""
    return b"".join(f + CRLF for f in fields) + CRLF + body


def _field_names(data):
    """Field names in file order, one per field, as the header block spells them (white space
    before the colon dropped)."""
    names = []
    header = data.split(CRLF + CRLF, 1)[0]
    for line in header.split(CRLF):
        if not line or line[:1] in (b" ", b"\t"):
            continue
        name = line.split(b":", 1)[0].rstrip(b" \t")
        if name.lower() in UNSIGNED_FIELDS:
            continue
        names.append(name.decode("ascii"))
    return ":".join(names)


# Trace fields are left unsigned, as RFC 6376 section 5.4.1 advises (python3-dkim refuses to sign
# them), and so is any earlier signature.
UNSIGNED_FIELDS = (b"dkim-signature", b"return-path", b"received")


def _lines(*lines):
    return b"".join(line + CRLF for line in lines)


BASIC_FIELDS = [
    b"From: Alice Example <alice@example.com>",
    b"To: Bob Example <bob@example.net>",
    b"Subject: Interoperability check",
    b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    b"Message-ID: <basic.1@example.com>",
]


def _large_body(size):
    """About `size` bytes of text: ordinary lines, some with trailing white space or runs of
    blanks, an occasional long line and blank line, made deterministically."""
    pieces = []
    total = 0
    n = 0
    while total < size:
        n += 1
        if n % 997 == 0:
            line = b"L" * 2500 + b" \t end"
        elif n % 101 == 0:
            line = b""
        elif n % 37 == 0:
            line = b"line %d with\t\ttabs  and   runs of   blanks   \t " % n
        else:
            line = b"line %d of the large body, plain text for hashing" % n
        pieces.append(line + CRLF)
        total += len(line) + 2
    return b"".join(pieces)


def _long_lines_body():
    """Lines of 2045 to 10000 bytes. White space straddles the places where line readers commonly
    cut a long line (2046/2047, 4095/4096, 8191/8192 bytes), and trailing white space stands
    beyond them, so a relaxed canonicalization that handles each piece as a line shows."""
    def with_runs(length):
        line = bytearray(b"x" * length)
        for cut in (2046, 4095, 8191):
            if cut + 3 < length:
                line[cut - 2:cut + 3] = b" \t  \t"
        return bytes(line)

    return _lines(
        b"short first line",
        # Around 2046 bytes a reader that splits long lines may split a CR LF, or a run of
        # trailing white space from its CR LF.
        b"a" * 2045,
        b"b" * 2046,
        b"c" * 2047,
        b"d" * 2048,
        b"e" * 2044 + b"  ",
        b"f" * 2043 + b" \t \t",
        b"g" * 2044 + b"  " + b"g" * 10,
        with_runs(3000),
        b"y" * 4096,
        with_runs(8192) + b"   \t",
        b"z" * 2046 + b"   " + b"z" * 2000,
        with_runs(10000),
        b"short last line",
    )


def _long_header_line(length):
    """One unfolded field of exactly `length` bytes (without its CR LF)."""
    field = (b"X-Long: " + b"".join(b"word%04d " % i for i in range(length // 9 + 1)))[:length - 1]
    return field + b"x"


def _mime_base64_body():
    payload = bytes(range(256)) * 24  # 6144 bytes of binary data
    encoded = base64.b64encode(payload)
    lines = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    return (
        _lines(
            b"This is a multi-part message in MIME format.",
            b"",
            b"--=_boundary_42",
            b"Content-Type: text/plain; charset=us-ascii",
            b"Content-Transfer-Encoding: 7bit",
            b"",
            b"See the attachment.",
            b"",
            b"--=_boundary_42",
            b"Content-Type: application/octet-stream; name=\"data.bin\"",
            b"Content-Transfer-Encoding: base64",
            b"Content-Disposition: attachment; filename=\"data.bin\"",
            b"",
        )
        + _lines(*lines)
        + _lines(
            b"",
            b"--=_boundary_42",
            b"Content-Type: text/plain; charset=utf-8",
            b"Content-Transfer-Encoding: base64",
            b"",
            base64.b64encode("Grüße aus Köln, ça va?\r\n".encode("utf-8")),
            b"",
            b"--=_boundary_42--",
        )
    )


def _definitions():
    """(name, message bytes, header list or None for every field present)."""
    yield "basic", _message(BASIC_FIELDS, _lines(b"Hello Bob,", b"", b"a plain message.", b"Alice")), None

    yield "folded_headers", _message([
        b"From: Alice Example\r\n <alice@example.com>",
        b"To: Bob Example <bob@example.net>,\r\n\tCarol Example <carol@example.net>,\r\n  Dave <dave@example.net>",
        b"Subject: a subject folded\r\n over three\r\n\tlines with SP and TAB",
        b"Date: Tue, 22 Dec 2026\r\n 10:00:00 +0000",
        b"Message-ID:\r\n <folded.1@example.com>",
        b"X-Folded-Empty: first\r\n \r\n\tafter a blank continuation",
    ], _lines(b"Folded header fields above.")), None

    # RFC 5322 section 4.5: "any amount of whitespace is allowed before the ':'". Spaces and tabs
    # are kept apart because peers treat them differently.
    yield "space_before_colon", _message([
        b"From: Alice Example <alice@example.com>",
        b"To : Bob Example <bob@example.net>",
        b"Subject   : spaces before the colon",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(b"Spaces between field names and colons.")), None

    yield "tab_before_colon", _message([
        b"From: Alice Example <alice@example.com>",
        b"To: Bob Example <bob@example.net>",
        b"Subject\t: a tab before the colon",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
        b"X-Spacey \t : value",
    ], _lines(b"Tabs between field names and colons.")), None

    yield "repeated_fields", _message([
        b"Received: from c.example.net by d.example.net; Tue, 22 Dec 2026 10:00:03 +0000",
        b"Received: from b.example.net by c.example.net; Tue, 22 Dec 2026 10:00:02 +0000",
        b"Received: from a.example.com by b.example.net; Tue, 22 Dec 2026 10:00:01 +0000",
        b"From: Alice Example <alice@example.com>",
        b"To: Bob Example <bob@example.net>",
        b"Subject: three Received and two To fields",
        b"To: Carol Example <carol@example.net>",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(b"Repeated fields are signed bottom-up.")), None

    yield "utf8_8bit", _message([
        "From: Jürgen Müller <juergen@example.com>".encode("utf-8"),
        "To: Zoë Ωmega <zoe@example.net>".encode("utf-8"),
        "Subject: Grüße, ça va? 日本語の件名".encode("utf-8"),
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
        b"MIME-Version: 1.0",
        b"Content-Type: text/plain; charset=utf-8",
        b"Content-Transfer-Encoding: 8bit",
    ], _lines(
        "Schöne Grüße aus Köln.".encode("utf-8"),
        "Ελληνικά, русский, 中文, emoji 😀.".encode("utf-8"),
        b"\xe2\x80\x83em space\xc2\xa0and no-break space are not WSP",
    )), None

    yield "whitespace_runs", _message([
        b"From: Alice Example <alice@example.com>   ",
        b"To:   Bob   Example\t\t<bob@example.net>\t",
        b"Subject:  runs   of \t white \t\t space  ",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(
        b"trailing spaces   ",
        b"trailing tabs\t\t",
        b"runs  of   spaces and\t\ttabs \t inside",
        b"   leading spaces",
        b"\tleading tab",
        b"mixed trailing \t \t",
    )), None

    yield "whitespace_only_lines", _message(BASIC_FIELDS, _lines(
        b"text",
        b"   ",
        b"\t",
        b"more text",
        b" \t ",
        b"",
        b"  ",
        b"\t\t",
    )), None

    yield "empty_body", _message(BASIC_FIELDS, b""), None

    yield "only_empty_lines", _message(BASIC_FIELDS, CRLF * 5), None

    yield "many_trailing_empty_lines", _message(BASIC_FIELDS, _lines(b"text", b"more") + CRLF * 200), None

    yield "no_final_crlf", _message(BASIC_FIELDS, _lines(b"first line", b"") + b"last line without line end"), None

    yield "long_body_lines", _message(BASIC_FIELDS, _long_lines_body()), None

    # A line longer than any read buffer in common use; runs of blanks every few bytes, so a
    # split lands in or beside one.
    yield "huge_body_line", _message(BASIC_FIELDS, _lines(
        b"before",
        b"".join(b"w%05d \t  " % i for i in range(10000)),
        b"after",
    )), None

    # The body ends with a line of exactly 2046 bytes: a reader that cuts lines there sees a lone
    # CR LF last, which looks like a trailing empty line.
    yield "body_last_line_2046", _message(BASIC_FIELDS, _lines(b"text", b"h" * 2046)), None

    yield "long_header_line", _message(BASIC_FIELDS + [
        _long_header_line(3000),
    ], _lines(b"A 3000-byte header line above.")), None

    # A 3000-byte field whose value holds colons behind byte 2046, where a reader that cuts long
    # lines might take the rest for a field of its own.
    yield "long_header_colons", _message(BASIC_FIELDS + [
        (b"X-Long-Colons: " + b"".join(b"k%03d:v " % i for i in range(600)))[:3000],
    ], _lines(b"A 3000-byte header line with colons above.")), None

    # A field line of exactly 2046 bytes before its CR LF, with more fields behind it: a lone
    # CR LF after the cut must not end the header block.
    yield "header_line_2046", _message([
        b"From: Alice Example <alice@example.com>",
        _long_header_line(2046),
        b"To: Bob Example <bob@example.net>",
        b"Subject: a 2046-byte field above",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(b"body")), None

    yield "leading_dots", _message(BASIC_FIELDS, _lines(
        b".",
        b"..",
        b". a line starting with a dot",
        b"..two dots",
        b"not a dot",
        b".",
        b"",
        b".",
    )), None

    yield "mime_base64", _message([
        b"From: Alice Example <alice@example.com>",
        b"To: Bob Example <bob@example.net>",
        b"Subject: MIME with base64 parts",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
        b"MIME-Version: 1.0",
        b"Content-Type: multipart/mixed;\r\n boundary=\"=_boundary_42\"",
    ], _mime_base64_body()), None

    yield "existing_signature", _message([
        b"Return-Path: <alice@example.com>",
        b"Received: from a.example.com by b.example.net; Tue, 22 Dec 2026 10:00:01 +0000",
        b"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=earlier.example;\r\n"
        b" s=old; h=From:To:Subject; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
        b" b=dGhpcyBpcyBub3QgYSB2YWxpZCBzaWduYXR1cmUgYnV0IGl0IGxvb2tzIGxpa2Ugb25l",
        b"From: Alice Example <alice@example.com>",
        b"To: Bob Example <bob@example.net>",
        b"Subject: already signed once",
        b"Date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(b"A message that already carries a DKIM-Signature and a Return-Path.")), None

    yield "lowercase_from", _message([
        b"from: alice@example.com",
        b"to: bob@example.net",
        b"subject: lower-case field names",
        b"date: Tue, 22 Dec 2026 10:00:00 +0000",
    ], _lines(b"Field names in lower case; the signers are asked for From, To, Subject, Date.")), \
        "From:To:Subject:Date"

    yield "large_5mb", _message(BASIC_FIELDS + [
        b"MIME-Version: 1.0",
        b"Content-Type: text/plain; charset=us-ascii",
    ], _large_body(5 * 1024 * 1024)), None


def write_corpus(directory):
    os.makedirs(directory, exist_ok=True)
    messages = []
    for name, data, sign in _definitions():
        path = os.path.join(directory, name + ".eml")
        with open(path, "wb") as out:
            out.write(data)
        messages.append(Message(name, path, sign or _field_names(data), len(data)))
    return messages


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: corpus.py DIRECTORY")
    for m in write_corpus(sys.argv[1]):
        print("%s\t%d\t%s" % (m.name, m.size, m.sign))
