#!/usr/bin/python3
"""Messages per second through Postfix with dkim-milter, with Debian's OpenDKIM milter, and with
no milter at all, in one run (a benchmark, not a test; needs root).

One private Postfix on loopback (tests/milter/mailserver.py) listens on three smtpd ports: one
without a milter, one with dkim-milter, one with opendkim (same RSA key, same relaxed/relaxed
canonicalization, From oversigned by both; OpenDKIM signs with one key only, so dkim-milter does
too here). Postfix's own smtp-source sends the messages over parallel sessions, and a run ends
when Postfix's queue is empty again: the accepted mail is handed to the discard transport
(--delivery maildir: delivered into a Maildir by virtual(8), as a mail server would). For each message size and direction ("sign": From the signing domain;
"verify": a message signed elsewhere, whose signature each milter checks against the loopback
DNS server) the three ports are measured in turn, several rounds, and the median reported,
with the CPU time per message of the whole machine and of each milter process.

Targets: dkim-milter ahead of OpenDKIM, and at least 0.8 of the throughput with no milter.

  bench/milter/milter_bench.py --milter build/apps/milter/dkim-milter [--rounds 3]
      [--sessions 8] [--messages-4k 2000] [--messages-1m 200] [--delivery discard|maildir]
  (on 2 cores: taskset -c 0,1 bench/milter/milter_bench.py ...)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "milter"))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))

import dns_server  # noqa: E402
import mailserver  # noqa: E402
import peers  # noqa: E402

AUTHSERV_ID = "mx.example.net"


def cpu_seconds(pid):
    """User + system CPU time of a process and its threads, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def system_cpu_seconds():
    """Busy time (user, nice, system, irq, softirq) of the CPUs this process may run on, in
    seconds: with taskset, the cores Postfix and the milters share (other work on them counts)."""
    cpus = {"cpu%d" % n for n in os.sched_getaffinity(0)}
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] in cpus:
                user, nice, system, _idle, _iowait, irq, softirq = (int(x) for x in fields[1:8])
                busy += user + nice + system + irq + softirq
    return busy / os.sysconf("SC_CLK_TCK")


def message_text(sender, size, signed_by=None):
    """A message of about `size` bytes, LF line endings (smtp-source adds CR LF)."""
    head = ("From: %s\r\nTo: bench@example.net\r\nSubject: benchmark\r\n"
            "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench@example.net>\r\n" % sender).encode()
    line = b"benchmark text of a typical line length, nothing special about it at all, ok.\r\n"
    body = line * max(1, (size - len(head)) // len(line))
    data = head + b"\r\n" + body
    if signed_by is not None:
        data = peers.python_sign(data, signed_by)
    return data.replace(b"\r\n", b"\n")


class OpenDkim:
    """Debian's opendkim milter on a free port, signing example.com and verifying the rest."""

    def __init__(self, workdir, key, dns):
        self.dir = os.path.join(workdir, "opendkim")
        os.makedirs(self.dir, exist_ok=True)
        self.port = mailserver.free_port()
        self.config = os.path.join(self.dir, "opendkim.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "Syslog no", "Mode sv", "Canonicalization relaxed/relaxed", "Domain example.com",
                "KeyFile %s" % key.path, "Selector %s" % key.selector, "InternalHosts 127.0.0.1",
                "Socket inet:%d@127.0.0.1" % self.port, "PidFile %s/opendkim.pid" % self.dir,
                # Keys under a temporary directory are not "safe" by its rules.
                "RequireSafeKeys no",
                # The loopback DNS server; its ResolverConfiguration file crashes it under load.
                "Nameservers %s" % dns.server, "AuthservID %s" % AUTHSERV_ID, "OversignHeaders From",
                "SignatureAlgorithm rsa-sha256", "DNSTimeout 5", ""]))
        self.process = None

    @property
    def postfix_spec(self):
        return "inet:127.0.0.1:%d" % self.port

    def start(self):
        self.log = open(os.path.join(self.dir, "opendkim.log"), "ab")
        self.process = subprocess.Popen(["opendkim", "-f", "-x", self.config], stdout=self.log, stderr=self.log)
        mailserver.wait_for(lambda: self.process.poll() is not None or mailserver.port_open(self.port), 20,
                            what="opendkim to listen")
        if self.process.poll() is not None:
            raise mailserver.ServerError("opendkim exited with %d" % self.process.returncode)
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def send(postfix, port, path, sender, count, sessions):
    """Sends `count` copies of the message file with smtp-source and waits until Postfix has
    delivered (or discarded) them all; returns the seconds taken."""
    start = time.monotonic()
    subprocess.run(["smtp-source", "-d", "-s", str(sessions), "-m", str(count), "-f", sender,
                    "-t", "bench@example.net", "-F", path, "127.0.0.1:%d" % port],
                   check=True, stdout=subprocess.DEVNULL, timeout=3600)
    mailserver.wait_for(lambda: postfix.queue_files() == 0, 3600, interval=0.01, what="an empty queue")
    return time.monotonic() - start


def sanity_check(postfix, ports, files, env_table):
    """One message of each kind through each milter into the Maildir: signed or verified as meant."""
    for mode, port in ports.items():
        if mode == "none":
            continue
        for direction, (path, sender) in files.items():
            # The envelope recipient in example.org is delivered to the Maildir; the fields stay.
            postfix.clear_delivered()
            subprocess.run(["smtp-source", "-m", "1", "-f", sender, "-t", "check@example.org", "-F", path,
                            "127.0.0.1:%d" % port], check=True, stdout=subprocess.DEVNULL)
            delivered = open(postfix.wait_delivered(1, 60)[0], "rb").read()
            if direction == "sign":
                ok = peers.python_dkim(delivered, env_table)[-1:] == [("example.com", "rsa", True)]
            else:
                ok = b"dkim=pass" in delivered
            if not ok:
                raise SystemExit("%s did not %s the check message:\n%s" % (mode, direction, delivered[:2000]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--milter", required=True, help="the dkim-milter binary")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--messages-4k", type=int, default=2000)
    parser.add_argument("--messages-1m", type=int, default=200)
    parser.add_argument("--delivery", choices=("discard", "maildir"), default="discard",
                        help="discard: the SMTP side alone; maildir: delivered by virtual(8) too")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the benchmark runs Postfix: it needs root")

    workdir = mailserver.make_workdir("dkim-milter-bench-")
    os.chmod(workdir, 0o755)
    servers = []
    try:
        keys = os.path.join(workdir, "keys")
        os.makedirs(keys)
        ours_key = peers.Key(keys, "example.com", "rsa")
        outside_key = peers.Key(keys, "example.net", "ext")
        table = peers.KeyTable([ours_key, outside_key])
        dns = dns_server.Dnsmasq(table.dns_records(), ["example.com", "example.net", "example.org"],
                                 workdir=workdir).start()
        servers.append(dns)

        milter = mailserver.Milter(args.milter, workdir, """
[dns]
servers = ["%s"]
[signing]
networks = ["127.0.0.1/32"]
[[signing.domain]]
name = "example.com"
[[signing.domain.key]]
selector = "rsa"
file = "%s"
[verifying]
authserv_id = "%s"
""" % (dns.server, ours_key.path, AUTHSERV_ID))
        milter.start()
        servers.append(milter)
        opendkim = OpenDkim(workdir, ours_key, dns).start()
        servers.append(opendkim)

        ports = {"none": mailserver.free_port(), "dkim-milter": mailserver.free_port(),
                 "opendkim": mailserver.free_port()}
        main = {"transport_maps": "inline:{ example.net=discard: }"} if args.delivery == "discard" else {}
        postfix = mailserver.Postfix(workdir, main=main,
                                     extra_smtpd=[(ports["none"], None), (ports["dkim-milter"], milter.postfix_spec),
                                                  (ports["opendkim"], opendkim.postfix_spec)])
        postfix.start()
        servers.append(postfix)

        results = []
        for size, count in ((4096, args.messages_4k), (1024 * 1024, args.messages_1m)):
            files = {}
            for direction, sender, signer in (("sign", "alice@example.com", None),
                                              ("verify", "erin@example.net", outside_key)):
                path = os.path.join(workdir, "%s-%d.eml" % (direction, size))
                with open(path, "wb") as f:
                    f.write(message_text(sender, size, signer))
                files[direction] = (path, sender)
            sanity_check(postfix, ports, files, table)
            for direction, (path, sender) in files.items():
                rates = {mode: [] for mode in ports}
                cpu = {mode: [] for mode in ports}
                total = {mode: [] for mode in ports}
                for round_number in range(args.rounds):
                    order = list(ports) if round_number % 2 == 0 else list(reversed(list(ports)))
                    for mode in order:
                        process = {"dkim-milter": milter.process, "opendkim": opendkim.process}.get(mode)
                        before = cpu_seconds(process.pid) if process else 0
                        machine = system_cpu_seconds()
                        seconds = send(postfix, ports[mode], path, sender, count, args.sessions)
                        total[mode].append((system_cpu_seconds() - machine) / count * 1000)
                        after = cpu_seconds(process.pid) if process else 0
                        rates[mode].append(count / seconds)
                        cpu[mode].append((after - before) / count * 1000)
                        if args.delivery == "maildir":
                            postfix.clear_delivered()
                row = {mode: statistics.median(rates[mode]) for mode in ports}
                cpu_row = {mode: statistics.median(cpu[mode]) for mode in ports}
                total_row = {mode: statistics.median(total[mode]) for mode in ports}
                results.append((size, direction, row, cpu_row))
                print("%-8s %-6s  none %7.1f/s [%.2f ms]   dkim-milter %7.1f/s (%.2f of none) [%.2f ms, own %.2f]   "
                      "opendkim %7.1f/s [%.2f ms, own %.2f]   dkim-milter/opendkim %.2f" % (
                          "%dKiB" % (size // 1024), direction, row["none"], total_row["none"], row["dkim-milter"],
                          row["dkim-milter"] / row["none"], total_row["dkim-milter"], cpu_row["dkim-milter"],
                          row["opendkim"], total_row["opendkim"], cpu_row["opendkim"],
                          row["dkim-milter"] / row["opendkim"]), flush=True)
        if "error" in milter.log():
            print("dkim-milter logged errors:\n" + milter.log()[-2000:], file=sys.stderr)
        print("\n[CPU time per message: of the cores the run may use; own: of the milter process]")
        print("sessions %d, rounds %d (median), %d cores, delivery %s" % (
            args.sessions, args.rounds, len(os.sched_getaffinity(0)), args.delivery))
        worst = min(r["dkim-milter"] / r["none"] for _, _, r, _ in results)
        behind = [(s, d) for s, d, r, _ in results if r["dkim-milter"] <= r["opendkim"]]
        print("dkim-milter: at least %.2f of Postfix without a milter (target 0.8); %s" % (
            worst, "ahead of opendkim in every case" if not behind else "NOT ahead of opendkim in %s" % behind))
    finally:
        for server in reversed(servers):
            try:
                server.stop()
            except Exception as e:  # noqa: BLE001
                print("stopping: %s" % e, file=sys.stderr)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
