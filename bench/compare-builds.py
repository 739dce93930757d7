#!/usr/bin/python3
"""Rates of two builds of karv_bench side by side, measured in the same run.

Runs the benchmarks chosen by --filter in a "before" and an "after" build of
karv_bench, taking turns (before, after, after, before, ...) for --rounds
rounds, so that whatever else the machine does falls on both alike. Each
benchmark's rate is its "deliveries/s" counter when it has one, else its
items per second. Prints, per benchmark, the median rate of each build (or,
with --best, the best one: other work on the machine only ever makes a run
slower) and after/before; with --reference NAME also each rate divided by
the rate of benchmark NAME of the same build, which is what a goal stated
against a reference means (the median of the quotients of each run, or the
quotient of the best rates).

Example, with the current main built in a second worktree:
  bench/compare-builds.py --before ../main/build/release/bench/karv_bench \\
      --after build/release/bench/karv_bench --filter 'ISOTP' \\
      --reference BM_ISOTPLeanRoundTrip4095
"""

import argparse
import json
import statistics
import subprocess
import sys


def run(binary, pattern, min_time):
    """Rate per benchmark name of one run of `binary`."""
    argv = [binary, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
            "--benchmark_format=json"]
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    rates = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        rate = entry.get("deliveries/s", entry.get("items_per_second"))
        if rate is not None:
            rates[entry["name"]] = float(rate)
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, help="karv_bench of the build to compare with")
    parser.add_argument("--after", required=True, help="karv_bench of the build being measured")
    parser.add_argument("--filter", default=".", help="benchmark name pattern (Google Benchmark's filter)")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each build (default 5)")
    parser.add_argument("--min-time", default="0.5", help="seconds per benchmark and run (default 0.5)")
    parser.add_argument("--reference", help="benchmark whose same-run rate the others are divided by")
    parser.add_argument("--best", action="store_true", help="best rates instead of medians")
    args = parser.parse_args()
    if args.rounds < 1:
        raise SystemExit("--rounds must be at least 1")

    runs = {"before": [], "after": []}
    for round_number in range(args.rounds):
        order = ("before", "after") if round_number % 2 == 0 else ("after", "before")
        for build in order:
            runs[build].append(run(getattr(args, build), args.filter, args.min_time))

    names = sorted({name for build in runs.values() for rates in build for name in rates})
    print(f"{'benchmark':40} {'before':>12} {'after':>12} {'after/before':>13}", end="")
    print(f" {'before/ref':>11} {'after/ref':>10}" if args.reference else "")
    for name in names:
        medians = {}
        for build, rates_list in runs.items():
            values = [rates[name] for rates in rates_list if name in rates]
            if values:
                medians[build] = max(values) if args.best else statistics.median(values)
            else:
                medians[build] = None
        line = f"{name:40} "
        line += " ".join(f"{medians[b]:12.4g}" if medians[b] else f"{'-':>12}" for b in ("before", "after"))
        if medians["before"] and medians["after"]:
            line += f" {medians['after'] / medians['before']:13.2f}"
        else:
            line += f" {'-':>13}"
        if args.reference:
            for build in ("before", "after"):
                if args.best:
                    references = [rates[args.reference] for rates in runs[build] if args.reference in rates]
                    quotients = [medians[build] / max(references)] if medians[build] and references else []
                else:
                    quotients = [rates[name] / rates[args.reference] for rates in runs[build]
                                 if name in rates and rates.get(args.reference)]
                line += f" {statistics.median(quotients):10.2f}" if quotients else f" {'-':>10}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
