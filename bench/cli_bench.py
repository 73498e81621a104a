#!/usr/bin/python3
"""What the dkim command costs over the library: `dkim sign --in-place -j 15` and `dkim verify
-j 15 --key-record ...` over 2000 messages of 4 KiB, each beside dkim_cli_floor, which makes the
same library calls on the same files from as many threads. Target: the command takes at most
1.1 x the library's time. Not a test; run it by hand:

    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_BENCH=ON -DDKIM_BUILD_TESTS=OFF
    cmake --build build-bench -j --target dkim_tool dkim_cli_floor
    bench/cli_bench.py --dkim build-bench/apps/dkim/dkim --floor build-bench/bench/dkim_cli_floor

Each round copies the messages afresh for both, then times the command and the floor in turn (the
order alternating from round to round, so neither always meets a warm or a cold cache); the
figures are the medians of the rounds: messages per second of wall-clock time, and CPU time per
message (user and system time of the process, all its threads), which a busy machine disturbs
less. The files go to $TMPDIR (else /tmp).
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def message(n, size):
    header = ("From: Alice <alice@example.com>\r\nTo: Bob <bob@example.org>\r\nSubject: message %d\r\n"
              "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <%d@example.com>\r\n\r\n" % (n, n)).encode()
    body = b""
    line = 0
    while len(header) + len(body) < size:
        body += b"line %05d of message %05d, filled with words to a usual length.\r\n" % (line, n)
        line += 1
    return header + body[:size - len(header) - 2] + b"\r\n"


def timed(args):
    """(wall seconds, CPU seconds: user + system of the process and its threads) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    completed = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if completed.returncode != 0:
        sys.exit("%s failed (%d): %s" % (args[0], completed.returncode, completed.stderr.decode()[-500:]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def copies(pristine, target):
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(pristine, target)
    return [os.path.join(target, name) for name in sorted(os.listdir(target))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dkim", required=True, help="the built dkim command")
    parser.add_argument("--floor", required=True, help="the built dkim_cli_floor")
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--jobs", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--type", default="rsa", choices=["rsa", "ed25519"])
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dkim-cli-bench-")
    try:
        subprocess.run([args.dkim, "keygen", "-d", "example.com", "-s", "bench", "-t", args.type, "-D", work],
                       check=True)
        key = os.path.join(work, "bench.private")
        record_file = os.path.join(work, "bench.record")
        with open(record_file, "wb") as out:
            out.write(subprocess.run([args.dkim, "record", "-k", key], check=True, capture_output=True).stdout)
        pristine = os.path.join(work, "pristine")
        os.mkdir(pristine)
        for n in range(args.messages):
            with open(os.path.join(pristine, "m%05d.eml" % n), "wb") as out:
                out.write(message(n, args.size))

        jobs = str(args.jobs)
        figures = {"sign": ([], []), "verify": ([], [])}
        for round_number in range(args.rounds):
            tool_files = copies(pristine, os.path.join(work, "tool"))
            floor_files = copies(pristine, os.path.join(work, "floor"))
            runs = {
                "sign": ([args.dkim, "sign", "-k", key, "-d", "example.com", "-s", "bench", "--in-place", "-j", jobs,
                          "-q"] + tool_files,
                         [args.floor, "sign", key, "example.com", "bench", jobs] + floor_files),
                "verify": ([args.dkim, "verify", "-j", jobs, "-q", "--key-record",
                            "bench._domainkey.example.com=" + record_file] + tool_files,
                           [args.floor, "verify", record_file, jobs] + floor_files),
            }
            for work_name in ("sign", "verify"):
                tool_args, floor_args = runs[work_name]
                if round_number % 2 == 0:
                    tool_time, floor_time = timed(tool_args), timed(floor_args)
                else:
                    floor_time, tool_time = timed(floor_args), timed(tool_args)
                figures[work_name][0].append(tool_time)
                figures[work_name][1].append(floor_time)

        print("%d messages of %d bytes, %s key, -j %d, median of %d rounds" %
              (args.messages, args.size, args.type, args.jobs, args.rounds))
        for work_name, (tool_times, floor_times) in figures.items():
            tool = statistics.median(t[0] for t in tool_times)
            floor = statistics.median(t[0] for t in floor_times)
            tool_cpu = statistics.median(t[1] for t in tool_times)
            floor_cpu = statistics.median(t[1] for t in floor_times)
            # The ratio of each round's pair (run one after the other) follows a load that drifts
            # during the run less than the ratio of the medians does.
            paired = statistics.median(t[0] / f[0] for t, f in zip(tool_times, floor_times))
            paired_cpu = statistics.median(t[1] / f[1] for t, f in zip(tool_times, floor_times))
            print("%-6s dkim %8.0f msg/s      library %8.0f msg/s      ratio %.3f, paired %.3f (target <= 1.1)" %
                  (work_name, args.messages / tool, args.messages / floor, tool / floor, paired))
            # On a busy machine the wall clock also measures the other load; CPU time less so.
            print("%-6s dkim %8.1f CPU-us/msg library %8.1f CPU-us/msg ratio %.3f, paired %.3f" %
                  ("", 1e6 * tool_cpu / args.messages, 1e6 * floor_cpu / args.messages, tool_cpu / floor_cpu,
                   paired_cpu))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
