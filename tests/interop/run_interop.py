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

The cases and their verdicts are in interop_verdicts.py, the keys and message files in
interop_files.py, the running of the drivers in interop_drivers.py.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
from interop_drivers import Driver, log, run_phase  # noqa: E402
from interop_files import (ED25519, make_keys, reference_body_hash, signature_tags,  # noqa: E402
                           write_tampered)
from interop_verdicts import Case, judge  # noqa: E402

CANONS = ["simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"]
RSA_ALGS = ["rsa-sha256", "rsa-sha1"]
# The signature algorithm is the only thing Ed25519 changes; two canonicalizations cover it.
ED25519_CANONS = ["simple/simple", "relaxed/relaxed"]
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
