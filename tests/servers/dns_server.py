#!/usr/bin/python3
"""DNS servers on loopback for tests, started and stopped by the tests themselves.

- Dnsmasq: serves TXT records (several character-strings each, several records at a name) for
  the domains given, each of them answered locally (a missing name is NXDOMAIN, not SERVFAIL).
- SignedZone + Nsd: a zone signed with ldnsutils (ldns-keygen, ldns-signzone) and served by nsd;
  SignedZone.trust_anchor is the DS file to validate it with. A zone made with `broken=` names
  has the signature of those names' TXT records spoilt: a validating resolver calls it bogus.
- SilentServer: a UDP and TCP port that takes queries and never answers.

Every server is a context manager and is stopped when its block ends, whatever happens in it;
each picks a free port on 127.0.0.1 (`.port`, `.server` = "127.0.0.1@PORT" as libunbound writes
it). Used as a module (tests import it) or as a program that other languages' tests start:

    dns_server.py serve CONFIG.json

starts the servers CONFIG describes, prints one JSON line describing them, then runs until its
standard input ends (the test closes it, or dies) or a "stop NAME" line stops one server early
(answered by "stopped NAME"). CONFIG:

    {"servers": [
       {"name": "plain", "type": "dnsmasq", "domains": ["example.com"], "ttl": 300,
        "records": [["sel._domainkey.example.com", ["string1", "string2"]], ...],
        "hosts": [["name.example.com", "192.0.2.1"]]},
       {"name": "secure", "type": "nsd", "zone": "sec.example", "records": [[name, [strings]], ...],
        "broken": ["sel._domainkey.sec.example"], "algorithm": "ED25519"},
       {"name": "dead", "type": "silent"}]}

The printed line maps each name to {"server": "127.0.0.1@PORT", "port": PORT} plus, for nsd,
"trust_anchor": the DS file. Servers of type nsd with the same zone share one signing key and the
records of the zone's first entry, so one trust anchor serves a zone and its broken twin.

Names under "test." and "invalid." do not suit: validating resolvers such as libunbound answer
those reserved domains themselves (NXDOMAIN) without asking any server.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
READY_TIMEOUT = 20.0


class ServerError(RuntimeError):
    """A server could not be started."""


def txt_strings(text, size=255):
    """Splits a record text into character-strings of at most `size` bytes (a DNS limit)."""
    data = text.encode() if isinstance(text, str) else bytes(text)
    if not data:
        return [""]
    return [data[i:i + size].decode("latin-1") for i in range(0, len(data), size)]


def free_port():
    """A port free for UDP and TCP on the loopback address at the time of the call."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind((LOOPBACK, 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind((LOOPBACK, port))
                except OSError:
                    continue
                return port
    raise ServerError("no free port on the loopback address")


def _wire_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(port, name, qtype=16, timeout=1.0):
    """Sends one UDP query to 127.0.0.1:port; returns (rcode, answer count) or None on no answer."""
    ident = os.getpid() & 0xFFFF
    packet = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + _wire_name(name) + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        try:
            sock.sendto(packet, (LOOPBACK, port))
            reply, _ = sock.recvfrom(65535)
        except (socket.timeout, ConnectionRefusedError):
            return None
    if len(reply) < 12 or struct.unpack(">H", reply[:2])[0] != ident:
        return None
    flags, _, ancount = struct.unpack(">HHH", reply[2:8])
    return flags & 0xF, ancount


class _Process:
    """A server process: started with arguments (no shell), stopped on exit of the block."""

    def __init__(self):
        self.port = None
        self.process = None
        self.log = None

    @property
    def server(self):
        return "%s@%d" % (LOOPBACK, self.port)

    def _spawn(self, args, probe_name, logfile):
        self.log = logfile
        with open(logfile, "ab") as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise ServerError("%s exited with status %d at start: %s" %
                                  (args[0], self.process.returncode, self._log_tail()))
            if query(self.port, probe_name, timeout=0.2) is not None:
                return
            time.sleep(0.05)
        self.stop()
        raise ServerError("%s did not answer within %.0f s: %s" % (args[0], READY_TIMEOUT, self._log_tail()))

    def _log_tail(self):
        try:
            with open(self.log, "rb") as log:
                return log.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def __del__(self):
        self.stop()


class Dnsmasq(_Process):
    """dnsmasq answering TXT records of `records` [(name, [strings]) or (name, text)] and address
    records of `hosts` [(name, address)] for `domains`, with answers valid for `ttl` seconds."""

    def __init__(self, records, domains, ttl=300, workdir=None, hosts=(), extra_args=()):
        super().__init__()
        self.records = records
        self.hosts = list(hosts)
        self.domains = list(domains)
        self.ttl = ttl
        self.workdir = workdir
        self.extra_args = list(extra_args)
        self._own_dir = None

    def start(self):
        if self.workdir is None:
            self._own_dir = tempfile.mkdtemp(prefix="dkim-dnsmasq-")
            self.workdir = self._own_dir
        args = ["dnsmasq", "--no-daemon", "--listen-address=" + LOOPBACK, "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                "--local-ttl=%d" % self.ttl]
        for domain in self.domains:
            args.append("--local=/%s/" % domain)
        for name, strings in self.records:
            if isinstance(strings, str):
                strings = txt_strings(strings)
            for string in strings:
                if "," in string:
                    raise ServerError("dnsmasq cannot serve a comma in a TXT string: %r" % string)
            args.append("--txt-record=%s,%s" % (name, ",".join(strings)))
        for name, address in self.hosts:
            args.append("--host-record=%s,%s" % (name, address))
        args += self.extra_args
        probe = "probe.%s" % self.domains[0] if self.domains else "probe.invalid"
        for _ in range(5):
            self.port = free_port()
            try:
                self._spawn(args + ["--port=%d" % self.port], probe, os.path.join(self.workdir, "dnsmasq.log"))
                return self
            except ServerError:
                if "Address already in use" not in self._log_tail():
                    raise
        raise ServerError("dnsmasq found no free port")

    def stop(self):
        super().stop()
        if self._own_dir:
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None


class SignedZone:
    """A zone signed with ldnsutils: `records` [(name, [strings]) or (name, text)] of TXT data
    (names absolute or relative to the zone), a SOA and an NS. zone_file(broken=()) writes the
    signed zone file, with the TXT signatures of the `broken` names spoilt."""

    def __init__(self, zone, records, workdir, algorithm="ED25519"):
        self.zone = zone.rstrip(".")
        self.records = records
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        keybase = subprocess.run(["ldns-keygen", "-a", algorithm, "-k", self.zone], cwd=workdir,
                                 check=True, capture_output=True, text=True).stdout.strip()
        self.keybase = os.path.join(workdir, keybase)
        self.trust_anchor = self.keybase + ".ds"

    def _absolute(self, name):
        return name if name.endswith(".") else name + "."

    def zone_file(self, broken=()):
        suffix = "-broken" if broken else ""
        plain = os.path.join(self.workdir, "%s%s.zone" % (self.zone, suffix))
        lines = ["$ORIGIN %s." % self.zone, "$TTL 300",
                 "@ IN SOA ns.%s. hostmaster.%s. 1 3600 600 86400 300" % (self.zone, self.zone),
                 "@ IN NS ns.%s." % self.zone, "ns IN A %s" % LOOPBACK]
        for name, strings in self.records:
            if isinstance(strings, str):
                strings = txt_strings(strings)
            quoted = " ".join('"%s"' % s.replace("\\", "\\\\").replace('"', '\\"') for s in strings)
            lines.append("%s IN TXT %s" % (self._absolute(name), quoted))
        with open(plain, "w") as out:
            out.write("\n".join(lines) + "\n")
        subprocess.run(["ldns-signzone", "-n", plain, self.keybase], check=True, capture_output=True)
        signed = plain + ".signed"
        if broken:
            targets = {self._absolute(n).lower() for n in broken}
            with open(signed) as zone_in:
                rows = zone_in.read().split("\n")
            spoilt = 0
            for i, row in enumerate(rows):
                fields = row.split()
                if len(fields) > 5 and fields[3] == "RRSIG" and fields[4] == "TXT" and fields[0].lower() in targets:
                    signature = fields[-1]
                    flipped = "A" if signature[8] != "A" else "B"
                    fields[-1] = signature[:8] + flipped + signature[9:]
                    rows[i] = "\t".join(fields)
                    spoilt += 1
            if spoilt != len(targets):
                raise ServerError("found %d of %d TXT signatures to spoil" % (spoilt, len(targets)))
            with open(signed, "w") as zone_out:
                zone_out.write("\n".join(rows))
        return signed


class Nsd(_Process):
    """nsd serving one zone file (for example SignedZone.zone_file()) of `zone`."""

    def __init__(self, zone, zone_file, workdir):
        super().__init__()
        self.zone = zone.rstrip(".")
        self.zone_file = zone_file
        self.workdir = workdir

    def start(self):
        for _ in range(5):
            self.port = free_port()
            rundir = tempfile.mkdtemp(prefix="nsd-", dir=self.workdir)
            conf = os.path.join(rundir, "nsd.conf")
            with open(conf, "w") as out:
                out.write("\n".join([
                    "server:",
                    "  ip-address: %s" % LOOPBACK,
                    "  port: %d" % self.port,
                    '  username: ""',
                    '  chroot: ""',
                    '  zonesdir: "%s"' % rundir,
                    '  pidfile: ""',
                    '  database: ""',
                    '  zonelistfile: "%s/zone.list"' % rundir,
                    '  xfrdfile: "%s/xfrd.state"' % rundir,
                    '  xfrdir: "%s"' % rundir,
                    '  logfile: "%s/nsd.log"' % rundir,
                    "  server-count: 1",
                    "  verbosity: 1",
                    "remote-control:",
                    "  control-enable: no",
                    "zone:",
                    "  name: %s" % self.zone,
                    '  zonefile: "%s"' % self.zone_file, ""]))
            try:
                self._spawn(["nsd", "-d", "-c", conf], self.zone, os.path.join(rundir, "nsd.log"))
                return self
            except ServerError:
                if "already in use" not in self._log_tail():
                    raise
        raise ServerError("nsd found no free port")


class SilentServer:
    """Takes UDP queries and TCP connections on a port and never answers."""

    def __init__(self):
        self.port = None
        self.udp = None
        self.tcp = None

    @property
    def server(self):
        return "%s@%d" % (LOOPBACK, self.port)

    def start(self):
        for _ in range(100):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((LOOPBACK, 0))
            port = udp.getsockname()[1]
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                tcp.bind((LOOPBACK, port))
            except OSError:
                udp.close()
                tcp.close()
                continue
            tcp.listen(64)
            self.udp, self.tcp, self.port = udp, tcp, port
            return self
        raise ServerError("no free port for the silent server")

    def stop(self):
        for sock in (self.udp, self.tcp):
            if sock is not None:
                sock.close()
        self.udp = self.tcp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def start_from_config(config, workdir):
    """Starts the servers of a "serve" configuration; returns ({name: server}, {name: description}).
    On failure stops the servers already started and raises."""
    servers, described, zones = {}, {}, {}
    try:
        for entry in config["servers"]:
            name, kind = entry["name"], entry["type"]
            records = [(r[0], r[1]) for r in entry.get("records", [])]
            if kind == "dnsmasq":
                server = Dnsmasq(records, entry.get("domains", []), ttl=entry.get("ttl", 300),
                                 workdir=tempfile.mkdtemp(prefix="dnsmasq-", dir=workdir),
                                 hosts=[(h[0], h[1]) for h in entry.get("hosts", [])]).start()
                described[name] = {}
            elif kind == "nsd":
                zone_name = entry["zone"]
                if zone_name not in zones:
                    zones[zone_name] = SignedZone(zone_name, records, os.path.join(workdir, "zone-" + zone_name),
                                                  algorithm=entry.get("algorithm", "ED25519"))
                zone = zones[zone_name]
                server = Nsd(zone_name, zone.zone_file(broken=entry.get("broken", [])), workdir).start()
                described[name] = {"trust_anchor": zone.trust_anchor}
            elif kind == "silent":
                server = SilentServer().start()
                described[name] = {}
            else:
                raise ServerError("unknown server type %r" % kind)
            servers[name] = server
            described[name].update(server=server.server, port=server.port)
    except BaseException:
        for server in servers.values():
            server.stop()
        raise
    return servers, described


def serve(config_path):
    with open(config_path) as config_file:
        config = json.load(config_file)
    workdir = tempfile.mkdtemp(prefix="dkim-dns-servers-")
    servers = {}
    stopping = threading.Event()

    def on_signal(signum, frame):
        stopping.set()
        raise KeyboardInterrupt

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        try:
            servers, described = start_from_config(config, workdir)
        except (ServerError, subprocess.CalledProcessError, OSError, KeyError) as error:
            print(json.dumps({"error": str(error)}), flush=True)
            return 1
        print(json.dumps(described), flush=True)
        for line in sys.stdin:
            words = line.split()
            if len(words) == 2 and words[0] == "stop" and words[1] in servers:
                servers[words[1]].stop()
                print("stopped " + words[1], flush=True)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        print("usage: dns_server.py serve CONFIG.json", file=sys.stderr)
        sys.exit(64)
    sys.exit(serve(sys.argv[2]))
