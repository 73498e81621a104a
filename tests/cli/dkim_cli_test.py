#!/usr/bin/python3
"""The dkim command as users run it: the built binary, real files, real exit statuses, real DNS
servers on loopback (tests/servers/dns_server.py), python3-dkim as the peer.

    dkim_cli_test.py --dkim PATH [TestClass ...]
"""

import sys

from cli_support import main
from cli_peer_dns_test import DnsTest, PeerTest  # noqa: F401
from cli_readme_test import ReadmeTest  # noqa: F401
from cli_sign_verify_test import SignVerifyTest, WriteErrorTest  # noqa: F401
from cli_streams_test import FilterTest, ProgressTest  # noqa: F401
from cli_usage_test import KeygenTest, UsageTest  # noqa: F401

if __name__ == "__main__":
    sys.exit(main(sys.argv))
