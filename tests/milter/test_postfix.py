#!/usr/bin/python3
"""dkim-milter inside a real Postfix on loopback, as an operator runs it.

Each test class starts its own DNS server (dnsmasq with the test keys), the built dkim-milter
binary with a configuration file, and a private Postfix (tests/milter/mailserver.py), and stops
them all when it ends, also when a test fails. Mail is submitted with swaks (or smtplib where a
session must stop half-way) and read from the Maildir virtual(8) writes.

  test_postfix.py [unittest arguments, e.g. a class name]

Environment: DKIM_MILTER (the dkim-milter binary), DKIM_TOOL (the dkim command-line tool, for
`dkim verify`; optional), DKIM_TEST_SERVERS (the directory of dns_server.py). Needs root (Postfix
runs as root); without it, exits with status 77 (skipped).

The test classes are in postfix_*_test.py (signing, verifying, daemon, protocol, load), the
environment they share in postfix_env.py.
"""

import unittest

from postfix_env import require_root
from postfix_daemon_test import DaemonTest  # noqa: F401
from postfix_load_test import LoadTest  # noqa: F401
from postfix_protocol_test import ProtocolTest  # noqa: F401
from postfix_signing_test import SigningTest  # noqa: F401
from postfix_verifying_test import VerifyingTest  # noqa: F401

if __name__ == "__main__":
    require_root()
    unittest.main()
