#!/usr/bin/python3
"""Reading speed of buslog-import beside two independent candump log readers.

Generates candump -L logs of busy workshop traffic (100 000 and 1 000 000
frames by default) and times, in the same run and on the same files:
  - buslog-import FILE (the whole import: parsing, reassembly, conversation
    analysis, report; report to /dev/null), with its peak memory;
  - log2asc -I FILE -O /dev/null can0 (can-utils: conversion only);
  - python-can's CanutilsLogReader reading every frame.
Each figure is the best of --repeat runs, since other work on the machine
only ever makes a run slower. Prints frames per second of each reader,
buslog-import's peak memory beside the file size and its time per frame at
every size, then checks that buslog-import beats python-can's reader and that
its time per frame stays flat (at most --flat-limit times the smallest
size's). Exit status 1 when a check fails.

Run with /usr/bin/python3 (Debian's python3-can).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run_timed(argv):
    """Wall time in seconds and peak resident memory in bytes of one run."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        process = subprocess.Popen(argv, stdout=sink, stderr=subprocess.PIPE)
        # wait4 gives the usage of this child alone.
        _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {err.strip()}")
    return elapsed, usage.ru_maxrss * 1024


def time_python_can(path, frames):
    import can

    start = time.perf_counter()
    count = 0
    for _ in can.CanutilsLogReader(path):
        count += 1
    elapsed = time.perf_counter() - start
    if count != frames:
        raise SystemExit(f"python-can read {count} frames of {frames}")
    return elapsed


def best(runs, measure):
    results = [measure() for _ in range(runs)]
    return min(results, key=lambda r: r[0] if isinstance(r, tuple) else r)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("BUILD_DIR", os.path.join(root, "build", "release"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--importer", default=os.path.join(build, "buslog-import", "buslog-import"))
    parser.add_argument("--generator", default=os.path.join(build, "bench", "candump-traffic-log"))
    parser.add_argument("--frames", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--flat-limit", type=float, default=1.5)
    args = parser.parse_args()

    log2asc = shutil.which("log2asc")
    if log2asc is None:
        raise SystemExit("log2asc not found (can-utils)")
    for program in (args.importer, args.generator):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is not built")

    rows = []
    with tempfile.TemporaryDirectory(prefix="buslog-bench-") as directory:
        for frames in args.frames:
            path = os.path.join(directory, f"traffic-{frames}.log")
            subprocess.run([args.generator, str(frames), path], check=True)
            size = os.path.getsize(path)
            importer = best(args.repeat, lambda: run_timed([args.importer, path]))
            converter = best(args.repeat, lambda: run_timed([log2asc, "-I", path, "-O", os.devnull, "can0"]))
            reader = best(args.repeat, lambda: time_python_can(path, frames))
            rows.append((frames, size, importer[0], importer[1], converter[0], reader))
            os.remove(path)

    print(f"{'frames':>10} {'file MB':>8} | {'buslog-import':>14} {'peak MB':>8} {'x file':>6} {'us/frame':>9}"
          f" | {'log2asc':>12} | {'python-can':>12} | {'vs log2asc':>10} {'vs python-can':>13}")
    for frames, size, t_import, peak, t_convert, t_reader in rows:
        print(f"{frames:>10} {size / 1e6:>8.1f} | {frames / t_import:>10.0f} f/s {peak / 1e6:>8.1f} {peak / size:>6.1f}"
              f" {t_import / frames * 1e6:>9.3f} | {frames / t_convert:>8.0f} f/s | {frames / t_reader:>8.0f} f/s"
              f" | {t_convert / t_import:>9.2f}x {t_reader / t_import:>12.2f}x")
    print("(vs columns: how many times faster buslog-import is; below 1 means slower)")

    failures = []
    for frames, _, t_import, _, _, t_reader in rows:
        if t_import >= t_reader:
            failures.append(f"at {frames} frames buslog-import ({t_import:.2f} s) is not faster than python-can ({t_reader:.2f} s)")
    per_frame = [t / f for f, _, t, _, _, _ in rows]
    growth = max(per_frame) / per_frame[0]
    print(f"time per frame, largest over smallest size: {growth:.2f} (limit {args.flat_limit})")
    if growth > args.flat_limit:
        failures.append(f"time per frame grows {growth:.2f} times from {rows[0][0]} frames")
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("PASS: buslog-import beats python-can's reader and its time per frame stays flat")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
