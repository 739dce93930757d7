#!/usr/bin/python3
"""Start-up cost of karv in request mode beside a reference build.

Runs `karv --vehicle examples/demo-vehicle/vehicle.json --request ...` (the
immediate requests of scripts/run-example.sh: OBD-II, a UDS VIN read and a
KWP2000 identification read, each with the tester's flow control) with the
karv under test and with a reference karv (for example a release build of an
older commit), alternately in the same run, and prints the median wall time
and the median peak resident memory of each and their ratios. Peak memory is
read by GNU time (/usr/bin/time), whose own small footprint stays below
karv's; wall time is taken around the program alone. Exit status 1 when a
ratio exceeds --limit.

    /usr/bin/python3 bench/karv-request-startup.py --reference OTHER/karv
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

REQUESTS = [
    "7DF#0201000000000000",
    "7E0#0322F19000000000",
    "7E0#3000000000000000",
    "7E1#021A970000000000",
    "7E1#3000000000000000",
]


def request_mode(karv):
    argv = [karv, "--vehicle", os.path.join(ROOT, "examples/demo-vehicle/vehicle.json")]
    for request in REQUESTS:
        argv += ["--request", request]
    return argv


def wall_time(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_memory(argv):
    """Peak resident memory in bytes as GNU time reports it."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True, text=True)
    return int(done.stderr.strip().splitlines()[-1]) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--karv", action="append",
                        help="a karv program to measure (repeatable; default build/release/karv/karv)")
    parser.add_argument("--reference", required=True, help="the karv program to compare with")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--limit", type=float, default=1.1)
    args = parser.parse_args()

    programs = {"reference": args.reference}
    for index, karv in enumerate(args.karv or [os.path.join(ROOT, "build/release/karv/karv")]):
        programs[f"karv {index + 1}"] = karv
    times = {name: [] for name in programs}
    memory = {name: [] for name in programs}
    for program in programs.values():
        wall_time(request_mode(program))  # warm the page cache
    for turn in range(args.runs):
        order = list(programs)[turn % len(programs):] + list(programs)[:turn % len(programs)]
        for name in order:
            times[name].append(wall_time(request_mode(programs[name])))
            memory[name].append(peak_memory(request_mode(programs[name])))

    failed = False
    for name in programs:
        print(f"{name:10} wall {statistics.median(times[name]) * 1e3:7.2f} ms   "
              f"peak RSS {statistics.median(memory[name]) / 1e6:6.2f} MB   ({programs[name]})")
    for name in list(programs)[1:]:
        for label, figures in (("wall time", times), ("peak RSS", memory)):
            ratio = statistics.median(figures[name]) / statistics.median(figures["reference"])
            verdict = "ok" if ratio <= args.limit else f"above {args.limit}"
            failed |= ratio > args.limit
            print(f"{name:10} {label:9} ratio {ratio:.3f} ({verdict})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
