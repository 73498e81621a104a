"""The mail-server side of the milter protocol (version 6), for tests that must stop a message
half-way through (abort, a dropped connection, the daemon stopping) at a chosen point, which a
real Postfix, passing header and body only once the whole message is in, cannot be made to do.

Each packet is a 32-bit length (network order), a command byte and its data. The client offers
what Postfix offers and then keeps to the steps the milter chose: steps it declined are not sent,
steps it marked "no reply" are not waited for.
"""

import socket
import struct

# Commands (mail server to milter).
ABORT, BODY, CONNECT, MACRO, BODYEOB, HELO, HEADER, MAIL, EOH, OPTNEG, QUIT, RCPT, DATA = (
    b"A", b"B", b"C", b"D", b"E", b"H", b"L", b"M", b"N", b"O", b"Q", b"R", b"T")

# Actions the milter may take, and protocol steps (libmilter/mfdef.h).
SMFIF_ADDHDRS, SMFIF_CHGHDRS, SMFIF_SETSYMLIST = 0x01, 0x10, 0x100
SMFIP_NOHELO, SMFIP_NORCPT, SMFIP_NR_HDR, SMFIP_NOUNKNOWN, SMFIP_NODATA = 0x02, 0x08, 0x80, 0x100, 0x200
SMFIP_NR_CONN, SMFIP_NR_MAIL, SMFIP_NR_EOH, SMFIP_NR_BODY, SMFIP_HDR_LEADSPC = (
    0x1000, 0x4000, 0x40000, 0x80000, 0x100000)
ALL_STEPS = 0x1FFFFF  # every step and no-reply option Postfix 3.7 offers


class MilterClient:
    def __init__(self, port, host="127.0.0.1", timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.steps = 0
        self.actions = 0

    # ---- packets ----

    def send(self, command, data=b""):
        self.sock.sendall(struct.pack(">I", len(data) + 1) + command + data)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the milter closed the connection")
            data += chunk
        return data

    def reply(self):
        """The next reply packet: (command byte, data)."""
        (length,) = struct.unpack(">I", self._read(4))
        packet = self._read(length)
        return packet[:1], packet[1:]

    def replies_until_final(self):
        """At the end of a message: the modification packets, then the final reply."""
        edits = []
        while True:
            command, data = self.reply()
            if command in (b"h", b"i", b"m", b"y"):
                edits.append((command, data))
                continue
            return edits, command

    # ---- the steps ----

    def negotiate(self, actions=SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_SETSYMLIST, steps=ALL_STEPS):
        self.send(OPTNEG, struct.pack(">III", 6, actions, steps))
        command, data = self.reply()
        if command != OPTNEG:
            return command
        _, self.actions, self.steps = struct.unpack(">III", data[:12])
        return command

    def _step(self, command, data, no_reply):
        self.send(command, data)
        if self.steps & no_reply:
            return None
        return self.reply()[0]

    def connect(self, address="127.0.0.1", hostname="client.example"):
        return self._step(CONNECT, hostname.encode() + b"\0" + b"4" + struct.pack(">H", 25000) +
                          address.encode() + b"\0", SMFIP_NR_CONN)

    def mail(self, sender, macros=None):
        if macros:
            self.send(MACRO, MAIL + b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in macros.items()))
        return self._step(MAIL, b"<" + sender.encode() + b">\0", SMFIP_NR_MAIL)

    def rcpt(self, recipient):
        if self.steps & SMFIP_NORCPT:
            return None
        return self.reply_of(RCPT, b"<" + recipient.encode() + b">\0")

    def reply_of(self, command, data):
        self.send(command, data)
        return self.reply()[0]

    def header(self, name, value):
        """`value` as Postfix passes it: with its leading space, folded lines in bare LF."""
        return self._step(HEADER, name.encode() + b"\0" + value + b"\0", SMFIP_NR_HDR)

    def end_of_header(self):
        return self._step(EOH, b"", SMFIP_NR_EOH)

    def body(self, chunk):
        return self._step(BODY, chunk, SMFIP_NR_BODY)

    def end_of_message(self, queue_id="QID1"):
        self.send(MACRO, BODYEOB + b"i\0" + queue_id.encode() + b"\0")
        self.send(BODYEOB)
        return self.replies_until_final()

    def abort(self):
        self.send(ABORT)

    def close(self):
        try:
            self.send(QUIT)
        except OSError:
            pass
        self.sock.close()

    def drop(self):
        """The connection goes away without a word, as when the mail server dies."""
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


def inserted_fields(edits):
    """The header insertions of a message's edits: [(index, name, value)]."""
    fields = []
    for command, data in edits:
        if command == b"i":
            (index,) = struct.unpack(">I", data[:4])
            name, value = data[4:].rstrip(b"\0").split(b"\0", 1)
            fields.append((index, name.decode(), value))
    return fields
