#!/usr/bin/python3
"""Runs the interoperability matrix: every signer signs every corpus message in every
canonicalization pair, with rsa-sha256 and rsa-sha1 and with 1024- and 2048-bit keys, and with
ed25519-sha256 (simple/simple and relaxed/relaxed); every verifier then checks every signed
message, and the bh= values of the signers are compared with each other and with a body hash
computed here. Copies of some signed messages with one byte more in the body or in the From field
must fail every verifier. Some messages are also signed twice at once (an RSA and an Ed25519
key), and every verifier checks both signatures of those.

Each signer and verifier is a driver program with the same command line:

  DRIVER sign BATCH
  DRIVER verify KEYTABLE BATCH
  DRIVER verifyall KEYTABLE BATCH

(batch, key-table and result-line formats: README.md). A driver handles a whole batch in one
process. The drivers of different peers run at the same time.

Every case prints one line "RESULT<TAB>key=value..." with status pass, fail, known (a recorded
peer fault, see KNOWN_FAULTS and README.md), xpass (a recorded fault that no longer fails: the
record is stale), unsupported (a peer refused an algorithm it does not implement, as recorded in
UNSUPPORTED) or skip (the message could not be signed). The run fails when any case is fail or
xpass, or when a driver exits with a nonzero status.
"""

import argparse
import base64
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

DOMAIN = "interop.example"
CANONS = ["simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"]
RSA_ALGS = ["rsa-sha256", "rsa-sha1"]
# The signature algorithm is the only thing Ed25519 changes; two canonicalizations cover it.
ED25519_CANONS = ["simple/simple", "relaxed/relaxed"]
ED25519 = "ed25519"  # the name of the Ed25519 key beside the RSA key sizes
# The signed messages of which changed copies must fail verification: (canonicalization, alg, key).
TAMPERED = [("relaxed/relaxed", "rsa-sha256", "2048"), ("simple/simple", "rsa-sha1", "1024"),
            ("relaxed/relaxed", "ed25519-sha256", ED25519)]
# Messages signed with two keys at once (an Ed25519 and an RSA signature, as RFC 8463 asks of
# signers), in both orders: (canonicalization, [(alg, key), ...] top first). Every verifier checks
# every signature of these; the body-changed copy of the first kind must fail every signature.
DUAL_MESSAGES = ("basic", "folded_headers", "repeated_fields", "utf8_8bit", "mime_base64",
                 "existing_signature", "lowercase_from", "long_body_lines")
DUAL = [("relaxed/relaxed", [("ed25519-sha256", ED25519), ("rsa-sha256", "2048")]),
        ("simple/simple", [("rsa-sha256", "1024"), ("ed25519-sha256", ED25519)])]

# Recorded peer faults. Each entry excludes exactly the cases it matches from the check. `phase`
# is "sign", "verify" or "bh"; the other keys are signer, verifier, message, header (header
# canonicalization), body (body canonicalization), alg and bits. A key left out matches every
# value, a tuple matches any of its values, and "!name" matches everything but name. README.md
# explains each entry with its RFC 6376 section. The keys are those of KNOWN_FAULTS; `key` is the
# key size or "ed25519".
KNOWN_FAULTS = [
    # Fields with white space before the colon: python3-dkim refuses the message.
    dict(phase="sign", signer="python", message=("space_before_colon", "tab_before_colon"),
         reason="python3-dkim refuses white space before the colon (RFC 5322 4.5, RFC 6376 3.4.2)"),
    dict(phase="verify", verifier="python", message=("space_before_colon", "tab_before_colon"),
         reason="python3-dkim refuses white space before the colon (RFC 5322 4.5, RFC 6376 3.4.2)"),
    # A tab before the colon: OpenDKIM calls the header a syntax error.
    dict(phase="sign", signer="opendkim", message="tab_before_colon",
         reason="OpenDKIM refuses a tab before the colon (RFC 5322 4.5, RFC 6376 3.4.2)"),
    dict(phase="verify", verifier="opendkim", message="tab_before_colon",
         reason="OpenDKIM refuses a tab before the colon (RFC 5322 4.5, RFC 6376 3.4.2)"),
    # A body without a final CR LF, simple body canonicalization: Mail::DKIM adds no CR LF.
    dict(phase="bh", signer="perl", message="no_final_crlf", body="simple",
         reason="Mail::DKIM adds no CR LF to a body that lacks one (RFC 6376 3.4.3)"),
    dict(phase="verify", signer="perl", verifier="!perl", message="no_final_crlf", body="simple",
         reason="Mail::DKIM signed without the CR LF that RFC 6376 3.4.3 adds"),
    dict(phase="verify", signer="!perl", verifier="perl", message="no_final_crlf", body="simple",
         reason="Mail::DKIM verifies without the CR LF that RFC 6376 3.4.3 adds"),
    # The same body, relaxed body canonicalization: OpenDKIM calls it a syntax error.
    dict(phase="sign", signer="opendkim", message="no_final_crlf", body="relaxed",
         reason="OpenDKIM refuses a body without a final CR LF (RFC 6376 3.4.4)"),
    dict(phase="verify", verifier="opendkim", message="no_final_crlf", body="relaxed",
         reason="OpenDKIM refuses a body without a final CR LF (RFC 6376 3.4.4)"),
    # Ed25519 with simple header canonicalization: OpenDKIM hashes its DKIM-Signature field folded
    # otherwise than it writes it, so no verifier (OpenDKIM included) accepts the signature.
    dict(phase="verify", signer="opendkim", alg="ed25519-sha256", header="simple",
         reason="OpenDKIM writes its ed25519-sha256 field folded otherwise than it hashed it "
                "(RFC 6376 3.4.1, 3.7)"),
    dict(phase="dual", signer="opendkim", alg="ed25519-sha256", header="simple",
         reason="OpenDKIM writes its ed25519-sha256 field folded otherwise than it hashed it "
                "(RFC 6376 3.4.1, 3.7)"),
]


@dataclass
class Case:
    phase: str           # "sign", "verify" or "dual"
    signer: str
    message: str
    canon: str
    alg: str             # a comma-separated list for a message signed with several keys
    key: str             # "1024", "2048" or "ed25519"; a list like alg
    verifier: str = ""
    path: str = ""       # sign: the signed output; verify: the message checked
    status: str = ""
    detail: str = ""
    size: int = 0
    tampered: str = ""      # verify: "body" or "header" for a changed copy that must fail
    dual: bool = False      # sign: signed with several keys at once (alg and key are lists)
    message_path: str = ""  # sign: the corpus message, its header list and the key
    sign_headers: str = ""
    key_path: str = ""
    tags: dict = field(default_factory=dict)  # sign: the tags of the signature written
    all_tags: list = field(default_factory=list)  # sign: the tags of every signature, top first

    @property
    def header(self):
        return self.canon.split("/")[0]

    @property
    def body(self):
        return self.canon.split("/")[1]


@dataclass
class Driver:
    name: str
    command: list
    timings: dict = field(default_factory=dict)


def log(text):
    print(text, flush=True)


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


def value_matches(wanted, value):
    if wanted is None:
        return True
    if isinstance(wanted, tuple):
        return value in wanted
    if isinstance(wanted, str) and wanted.startswith("!"):
        return value != wanted[1:]
    return value == wanted


# Algorithms a peer does not implement, with the refusal it must give: a case that matches ends
# "unsupported" when the driver refused it with a detail matching `detail`, "xpass" when it passed
# (the record is stale), "fail" otherwise. Phase "dual" judges one signature of a message signed
# with several keys (`alg` is that signature's). Matched like KNOWN_FAULTS; README.md explains.
UNSUPPORTED = [
    dict(phase="sign", signer="perl", alg=("ed25519-sha256", "ed25519-sha256,rsa-sha256",
                                           "rsa-sha256,ed25519-sha256"),
         detail=r"unsupported algorithm ed25519-sha256",
         reason="Mail::DKIM as Debian 12 ships it has no Ed25519"),
    dict(phase="verify", verifier="perl", alg="ed25519-sha256",
         detail=r"unsupported algorithm ed25519-sha256",
         reason="Mail::DKIM as Debian 12 ships it has no Ed25519"),
    dict(phase="dual", verifier="perl", alg="ed25519-sha256", detail=r"^unsupported$",
         reason="Mail::DKIM as Debian 12 ships it has no Ed25519"),
]


def matches_entry(entries, case, phase):
    for entry in entries:
        if entry["phase"] == phase and all(
                value_matches(entry.get(k), getattr(case, k))
                for k in ("signer", "verifier", "message", "header", "body", "alg", "key")):
            return entry
    return None


def matches_known(case, phase):
    return matches_entry(KNOWN_FAULTS, case, phase)


def judge(case, phase):
    """Turns a driver's pass/fail/error into pass, fail, known, unsupported or xpass."""
    if case.tampered:
        # Any refusal is right for a changed message.
        accepted = case.status == "pass"
        case.status = "fail" if accepted else "pass"
        case.detail = "accepted a message with a changed %s" % case.tampered if accepted else ""
        return
    unsupported = matches_entry(UNSUPPORTED, case, phase)
    if unsupported:
        if case.status == "pass":
            case.status, case.detail = "xpass", "recorded as unsupported: " + unsupported["reason"]
        elif re.search(unsupported["detail"], case.detail):
            case.status, case.detail = "unsupported", unsupported["reason"] + " (" + case.detail + ")"
        else:
            case.status = "fail"
            case.detail = "expected the refusal /%s/, got: %s" % (unsupported["detail"], case.detail)
        return
    known = matches_known(case, phase)
    if case.status == "pass":
        if known:
            case.status, case.detail = "xpass", "recorded as a fault: " + known["reason"]
        return
    if known:
        case.status, case.detail = "known", known["reason"] + " (" + case.detail + ")"
    else:
        case.status = "fail"


def shards(cases, count):
    """Splits the cases into `count` batches of about equal work (largest messages first)."""
    ordered = sorted(cases, key=lambda c: -c.size)
    out = [[] for _ in range(max(1, count))]
    for i, c in enumerate(ordered):
        out[i % len(out)].append(c)
    return [s for s in out if s]


def run_driver(driver, phase, cases, batch_path, key_table):
    lines = []
    for i, c in enumerate(cases):
        if phase == "sign":
            selectors = ",".join("s" + key for key in c.key.split(","))
            lines.append("\t".join([str(i), c.message_path, c.path, c.key_path, DOMAIN,
                                    selectors, c.canon, c.alg, c.sign_headers]))
        else:
            lines.append("\t".join([str(i), c.path]))
    with open(batch_path, "w") as out:
        out.write("\n".join(lines) + "\n")
    args = driver.command + ([phase, batch_path] if phase == "sign" else [phase, key_table, batch_path])
    start = time.monotonic()
    proc = subprocess.run(args, capture_output=True)
    elapsed = time.monotonic() - start
    seen = set()
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split("\t")
        if len(parts) < 2 or not parts[0].isdigit() or int(parts[0]) >= len(cases):
            continue
        c = cases[int(parts[0])]
        c.status = parts[1]
        c.detail = parts[2] if len(parts) > 2 else ""
        seen.add(int(parts[0]))
    stderr = " ".join(proc.stderr.decode("utf-8", "replace").split())[-500:]
    for i, c in enumerate(cases):
        if i not in seen:
            c.status = "error"
            c.detail = "no result from the driver (exit status %d): %s" % (proc.returncode, stderr)
    return elapsed, proc.returncode, stderr


def run_phase(drivers, phase, cases_by_driver, workdir, key_table, jobs):
    """Runs every driver's batch of the phase, the drivers side by side. Returns the number of
    driver runs that ended with a nonzero exit status (a crash, a sanitizer report)."""
    per_driver = max(1, jobs // max(1, len(drivers)))
    tasks = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for d in drivers:
            for n, batch in enumerate(shards(cases_by_driver.get(d.name, []), per_driver)):
                path = os.path.join(workdir, "batch-%s-%s-%d.txt" % (phase, d.name, n))
                tasks.append((d, pool.submit(run_driver, d, phase, batch, path, key_table)))
        failed = 0
        for d, future in tasks:
            elapsed, status, stderr = future.result()
            d.timings[phase] = d.timings.get(phase, 0.0) + elapsed
            if status != 0:
                failed += 1
                log("DRIVER\t%s\t%s\tstatus=fail\texit status %d: %s" % (d.name, phase, status, stderr))
    return failed


def result_line(**fields):
    detail = fields.pop("detail", "")
    text = "\t".join("%s=%s" % (k, v) for k, v in fields.items())
    return "RESULT\t" + text + ("\tdetail=" + detail if detail else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--opendkim", help="the OpenDKIM driver (interop_opendkim)")
    parser.add_argument("--ours", help="this library's driver (dkim_interop_driver)")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="the Python that has python3-dkim (default /usr/bin/python3)")
    parser.add_argument("--perl", default="perl", help="the Perl that has Mail::DKIM")
    parser.add_argument("--peers", help="comma-separated drivers to use (default: all available)")
    parser.add_argument("--messages", help="comma-separated corpus messages (default: all)")
    parser.add_argument("--bits", default="1024,2048", help="key sizes (default 1024,2048)")
    parser.add_argument("--jobs", type=int, default=4, help="driver processes at once (default 4)")
    parser.add_argument("--workdir", help="keep keys, corpus, batches and signed messages here")
    args = parser.parse_args()

    drivers = [Driver("python", [args.python, os.path.join(HERE, "peer_python.py")]),
               Driver("perl", [args.perl, os.path.join(HERE, "peer_perl.pl")])]
    if args.opendkim:
        drivers.append(Driver("opendkim", [args.opendkim]))
    else:
        log("NOTE\tno OpenDKIM driver given (--opendkim): running without OpenDKIM")
    if args.ours:
        drivers.append(Driver("ours", [args.ours]))
    if args.peers:
        wanted = args.peers.split(",")
        drivers = [d for d in drivers if d.name in wanted]
    bit_sizes = [int(b) for b in args.bits.split(",")]

    started = time.monotonic()
    workdir = args.workdir or tempfile.mkdtemp(prefix="dkim-interop-")
    os.makedirs(workdir, exist_ok=True)
    try:
        keys, key_table = make_keys(workdir, bit_sizes)
        messages = corpus.write_corpus(os.path.join(workdir, "corpus"))
        if args.messages:
            wanted = args.messages.split(",")
            messages = [m for m in messages if m.name in wanted]
        failures = run_matrix(drivers, messages, keys, key_table, bit_sizes, workdir, args.jobs)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    for d in drivers:
        log("TIME\t%s\tsign=%.1fs\tverify=%.1fs" % (d.name, d.timings.get("sign", 0),
                                                   d.timings.get("verify", 0)))
    log("TIME\ttotal\t%.1fs" % (time.monotonic() - started))
    if failures:
        log("FAILED\t%d unexpected results (status fail or xpass above)" % failures)
        return 1
    log("PASSED")
    return 0


def single_combinations(bit_sizes):
    """(canonicalization, alg, key) of the messages signed with one key."""
    for canon in CANONS:
        for alg in RSA_ALGS:
            for bits in bit_sizes:
                yield canon, alg, str(bits)
    for canon in ED25519_CANONS:
        yield canon, "ed25519-sha256", ED25519


def signature_ok(tags, canon, alg, selector):
    """The field says what was asked for; c= "simple" alone means simple/simple."""
    got_c = tags.get("c", "simple/simple")
    got_c = got_c if "/" in got_c else got_c + "/simple"
    return got_c == canon and tags.get("a") == alg and tags.get("s") == selector and "bh" in tags


def check_signed(c):
    """After signing: the signatures in the copy are those asked for, in the order asked for."""
    c.all_tags = signature_tags(c.path)
    wanted = list(zip(c.alg.split(","), ["s" + key for key in c.key.split(",")]))
    if c.dual:
        selectors = {s for _, s in wanted}
        got = [t for t in c.all_tags if t.get("s") in selectors]
    else:
        got = c.all_tags[:1]
    c.tags = got[0] if got else {}
    if len(got) != len(wanted) or not all(signature_ok(t, c.canon, alg, sel)
                                          for t, (alg, sel) in zip(got, wanted)):
        c.status = "error"
        c.detail = "signatures written: " + "; ".join(
            "c=%s a=%s s=%s" % (t.get("c"), t.get("a"), t.get("s")) for t in got)


def judge_dual(c, selectors):
    """Judges each signature of a copy signed with several keys from the verifier's verdicts
    (top first). Gives the per-signature cases; a signature that is not one of ours (an earlier
    one in the corpus message) must not pass."""
    verdicts = c.status.split(",") if c.status not in ("error", "") else []
    fields = signature_tags(c.path)
    results = []
    if len(verdicts) != len(fields):
        one = Case("dual", c.signer, c.message, c.canon, c.alg, c.key, verifier=c.verifier,
                   tampered=c.tampered)
        one.status = "fail"
        one.detail = "%d verdicts for %d signatures (%s): %s" % (len(verdicts), len(fields),
                                                                c.status, c.detail)
        return [one]
    for number, (tags, verdict) in enumerate(zip(fields, verdicts), 1):
        ours = tags.get("s") in selectors
        one = Case("dual", c.signer, c.message, c.canon, tags.get("a", ""),
                   tags.get("s", "")[1:] if ours else "", verifier=c.verifier,
                   tampered=c.tampered or ("" if ours else "signature"))
        one.status, one.detail = verdict, verdict
        one.number = number
        judge(one, "dual")
        if one.tampered == "signature" and one.status == "fail":
            one.detail = "accepted a signature that is not valid"
        results.append(one)
    return results


def run_matrix(drivers, messages, keys, key_table, bit_sizes, workdir, jobs):
    # Signing: every driver signs every message in every combination, and some with two keys.
    sign_cases = {}
    for d in drivers:
        out_dir = os.path.join(workdir, "signed", d.name)
        os.makedirs(out_dir, exist_ok=True)
        cases = []
        for m in messages:
            for canon, alg, key in single_combinations(bit_sizes):
                c = Case("sign", d.name, m.name, canon, alg, key, size=m.size)
                c.path = os.path.join(out_dir, "%s.%s.%s.%s.eml"
                                      % (m.name, canon.replace("/", "-"), alg, key))
                c.message_path, c.key_path, c.sign_headers = m.path, keys[key], m.sign
                cases.append(c)
            if m.name not in DUAL_MESSAGES:
                continue
            for canon, pairs in DUAL:
                if any(key not in keys for _, key in pairs):
                    continue
                c = Case("sign", d.name, m.name, canon, ",".join(a for a, _ in pairs),
                         ",".join(k for _, k in pairs), size=m.size, dual=True)
                c.path = os.path.join(out_dir, "%s.%s.dual-%s.eml"
                                      % (m.name, canon.replace("/", "-"), "-".join(k for _, k in pairs)))
                c.message_path, c.sign_headers = m.path, m.sign
                c.key_path = ",".join(keys[k] for _, k in pairs)
                cases.append(c)
        sign_cases[d.name] = cases
    failures = run_phase(drivers, "sign", sign_cases, workdir, key_table, jobs)
    signed = []
    for d in drivers:
        for c in sign_cases[d.name]:
            if c.status == "pass":
                check_signed(c)
            judge(c, "sign")
            failures += c.status in ("fail", "xpass")
            log(result_line(phase="sign", signer=c.signer, message=c.message, canon=c.canon,
                            alg=c.alg, key=c.key, status=c.status, detail=c.detail))
            if c.status == "pass":
                signed.append(c)

    # Body hashes: for the same body, canonicalization and digest every signer must agree, and
    # agree with the hash computed here.
    by_message = {m.name: m for m in messages}
    groups = {}
    for c in signed:
        if c.dual:
            continue
        body_canon = c.canon.split("/")[1]
        groups.setdefault((c.message, body_canon, c.alg), {}).setdefault(c.signer, set()).add(c.tags["bh"])
    for (message, body_canon, alg), values in sorted(groups.items()):
        with open(by_message[message].path, "rb") as f:
            ref = reference_body_hash(f.read(), body_canon, alg)
        for signer, hashes in sorted(values.items()):
            c = Case("bh", signer, message, "*/" + body_canon, alg, "")
            c.status = "pass" if hashes == {ref} else "fail"
            c.detail = "" if c.status == "pass" else "bh=%s expected %s" % (",".join(sorted(hashes)), ref)
            judge(c, "bh")
            failures += c.status in ("fail", "xpass")
            log(result_line(phase="bh", signer=signer, message=message, body=body_canon, alg=alg,
                            status=c.status, detail=c.detail))

    # Verification: every driver checks the first signature of every copy signed once and the
    # changed copies of those, and every signature of the copies signed with several keys.
    single = [s for s in signed if not s.dual]
    dual = [s for s in signed if s.dual]
    changed = [(s, what, write_tampered(s.path, what)) for s in single
               if (s.canon, s.alg, s.key) in TAMPERED for what in ("body", "header")]
    changed_dual = [(s, "body", write_tampered(s.path, "body")) for s in dual
                    if s.canon == DUAL[0][0]]
    verify_cases = {}
    dual_cases = {}
    for d in drivers:
        verify_cases[d.name] = [
            Case("verify", s.signer, s.message, s.canon, s.alg, s.key, verifier=d.name,
                 path=s.path, size=s.size) for s in single] + [
            Case("verify", s.signer, s.message, s.canon, s.alg, s.key, verifier=d.name,
                 path=path, size=s.size, tampered=what) for s, what, path in changed]
        dual_cases[d.name] = [
            Case("verifyall", s.signer, s.message, s.canon, s.alg, s.key, verifier=d.name,
                 path=path, size=s.size, tampered=what)
            for s, what, path in [(s, "", s.path) for s in dual] + changed_dual]
    failures += run_phase(drivers, "verify", verify_cases, workdir, key_table, jobs)
    failures += run_phase(drivers, "verifyall", dual_cases, workdir, key_table, jobs)

    matrix = {}
    for d in drivers:
        rejected = 0
        for c in [c for c in verify_cases[d.name] if c.tampered]:
            judge(c, "verify")
            failures += c.status == "fail"
            rejected += c.status == "pass"
            log(result_line(phase="changed", signer=c.signer, verifier=c.verifier,
                            message=c.message, canon=c.canon, alg=c.alg, key=c.key,
                            changed=c.tampered, status=c.status, detail=c.detail))
        log("CHANGED\t%s\trejected %d of %d changed messages"
            % (d.name, rejected, len(changed)))
        for c in [c for c in verify_cases[d.name] if not c.tampered]:
            judge(c, "verify")
            failures += c.status in ("fail", "xpass")
            log(result_line(phase="verify", signer=c.signer, verifier=c.verifier, message=c.message,
                            canon=c.canon, alg=c.alg, key=c.key, status=c.status, detail=c.detail))
            cell = matrix.setdefault((c.message, c.signer, c.verifier), {})
            cell[c.status] = cell.get(c.status, 0) + 1
    for d in drivers:
        for c in sign_cases[d.name]:
            if c.status != "pass" and not c.dual:
                for v in drivers:
                    cell = matrix.setdefault((c.message, c.signer, v.name), {})
                    cell["skip"] = cell.get("skip", 0) + 1

    # Every signature of the copies signed with several keys.
    selectors = {"s" + key for key in keys}
    dual_summary = {}
    for d in drivers:
        for c in dual_cases[d.name]:
            for one in judge_dual(c, selectors):
                failures += one.status in ("fail", "xpass")
                log(result_line(phase="dual", signer=one.signer, verifier=one.verifier,
                                message=one.message, canon=one.canon, signature=getattr(one, "number", 0),
                                alg=one.alg, key=one.key, changed=one.tampered or "no",
                                status=one.status, detail=one.detail))
                cell = dual_summary.setdefault((one.signer, one.verifier), {})
                cell[one.status] = cell.get(one.status, 0) + 1
    for (signer, verifier), cell in sorted(dual_summary.items()):
        log("DUAL\t%s>%s\t%s" % (signer, verifier, " ".join(
            "%s=%d" % item for item in sorted(cell.items()))))

    print_matrix(drivers, messages, matrix)
    return failures


def print_matrix(drivers, messages, matrix):
    """One row per message, one column per signer>verifier pair: passes/cases, with the number
    of known (k), unsupported (u), failing (F), stale (X) and unsigned (s) cases behind."""
    pairs = [(s.name, v.name) for s in drivers for v in drivers]
    names = [m.name for m in messages]
    width = max(len(n) for n in names) if names else 8
    cols = ["%s>%s" % p for p in pairs]
    colw = max(max(len(c) for c in cols), 7) if cols else 7
    log("MATRIX\tsigner>verifier, passes/cases per message (k known, u unsupported, F fail, X xpass, "
        "s not signed)")
    log("MATRIX\t" + " " * width + " " + " ".join(c.rjust(colw) for c in cols))
    for n in names:
        row = []
        for p in pairs:
            cell = matrix.get((n,) + p, {})
            total = sum(cell.values())
            text = "%d/%d" % (cell.get("pass", 0), total)
            for key, mark in (("known", "k"), ("unsupported", "u"), ("fail", "F"), ("error", "F"),
                              ("xpass", "X"), ("skip", "s")):
                if cell.get(key):
                    text += "%s%d" % (mark, cell[key])
            row.append(text.rjust(colw))
        log("MATRIX\t" + n.ljust(width) + " " + " ".join(row))


if __name__ == "__main__":
    sys.exit(main())
