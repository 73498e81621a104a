"""What each case of the interoperability matrix is expected to give, and its verdict: the cases,
the recorded peer faults (KNOWN_FAULTS) and the algorithms a peer does not implement
(UNSUPPORTED), both explained in README.md, and judge(), which turns a driver's pass, fail or
error into pass, fail, known, unsupported or xpass. Used by run_interop.py.
"""

import re
from dataclasses import dataclass, field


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
