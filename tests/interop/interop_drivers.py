"""The drivers of the interoperability matrix: one batch of cases per driver process, the
drivers of different peers side by side, their result lines read back into the cases. Used by
run_interop.py.
"""

import concurrent.futures
import os
import subprocess
import time
from dataclasses import dataclass, field

from interop_files import DOMAIN


@dataclass
class Driver:
    name: str
    command: list
    timings: dict = field(default_factory=dict)


def log(text):
    print(text, flush=True)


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
