"""The worked example of the README's "Command line" section, run as written: its key directory
moved into the test's own, and verify and testkey pointed at a DNS server on loopback that
publishes the record step 1 made. Run through dkim_cli_test.py."""

import os
import re
import subprocess
import sys

from cli_support import DOMAIN, MESSAGE, CliTest, dns_server, zone_strings

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def example_script():
    """The first sh block after the "## Command line" heading."""
    with open(README) as readme:
        text = readme.read()
    section = text[text.index("\n## Command line\n"):]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class ReadmeTest(CliTest):
    def test_command_line_example_runs_as_written(self):
        script = example_script().replace("/etc/dkim", self.path("etc-dkim"))
        # Step 1 makes the key; the rest needs its record published.
        keygen, rest = re.split(r"(?m)^(?=# 2\.)", script, maxsplit=1)
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        os.symlink(sys.modules["cli_support"].DKIM, os.path.join(bin_dir, "dkim"))
        self.write("message.eml", MESSAGE)
        for n in range(3):
            self.write("outgoing/m%d.eml" % n, MESSAGE)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], TMPDIR=self.tmp)

        def run(text):
            return subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.dir, env=env,
                                  capture_output=True, timeout=120)

        first = run(keygen)
        self.assertEqual(first.returncode, 0, first.stderr)
        with open(self.path("etc-dkim/mail2024.txt")) as txt:
            record = zone_strings(txt.read())
        with dns_server.Dnsmasq([("mail2024._domainkey." + DOMAIN, record)], [DOMAIN], workdir=self.dir) as server:
            point = ('dkim() { case "$1" in verify|testkey) c=$1; shift; command dkim "$c" '
                     '--dns-server 127.0.0.1:%d "$@";; *) command dkim "$@";; esac; }\n' % server.port)
            second = run(point + rest)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stderr, b"")
        output = (first.stdout + second.stdout).decode()
        # Each output line the example shows ("#   text", "..." for what varies) is printed.
        shown = re.findall(r"(?m)^#   (.*)$", script)
        self.assertGreaterEqual(len(shown), 6)
        for line in shown:
            pattern = "^" + ".*".join(re.escape(part) for part in line.split("...")) + "$"
            self.assertRegex(output, re.compile(pattern, re.M))
        for n in range(3):
            self.assertTrue(self.read("outgoing/m%d.eml" % n).startswith(b"DKIM-Signature: "))
