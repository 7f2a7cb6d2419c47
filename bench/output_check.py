#!/usr/bin/env python3
"""Checks what a benchmark program gives a script (ctest's bench_output.<program>).

    output_check.py PROGRAM [--filter REGEX [--expect TEXT]...]

Always: an option the program does not know ends it with status 1 and a line on
standard error, before it measures anything.
With --filter, the cases it picks run twice, briefly:
  - with --benchmark_format=json: status 0, standard output one JSON document
    whose runs are those the filter picks (at least one), and the summary, each
    --expect text in it, on standard error;
  - with the console display: each --expect text on standard output, after the
    runs.
"""
import argparse
import json
import re
import subprocess
import sys

# Each run is bounded; the cases a check picks take well under a second each.
TIMEOUT_S = 120
BRIEF = ["--benchmark_min_time=0.01", "--benchmark_color=false"]


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--filter")
    parser.add_argument("--expect", action="append", default=[])
    a = parser.parse_args()
    failures = []

    r = run([a.program, "--frobnicate"])
    if r.returncode != 1 or "--frobnicate" not in r.stderr:
        failures.append(f"--frobnicate: status {r.returncode} (want 1), standard error "
                        f"{r.stderr[-300:]!r} (want the option named)")

    if a.filter:
        picked = ["--benchmark_filter=" + a.filter] + BRIEF
        r = run([a.program, "--benchmark_format=json"] + picked)
        if r.returncode != 0:
            failures.append(f"json: status {r.returncode}; standard error {r.stderr[-500:]!r}")
        else:
            try:
                runs = [b["name"] for b in json.loads(r.stdout)["benchmarks"]]
                if not runs or not all(re.search(a.filter, n) for n in runs):
                    failures.append(f"json: runs {runs} are not those of {a.filter!r}")
            except (ValueError, KeyError, TypeError) as e:
                failures.append(f"json: standard output is not one JSON document of runs ({e}); "
                                f"its end: {r.stdout[-300:]!r}")
            for text in a.expect:
                if text not in r.stderr:
                    failures.append(f"json: {text!r} missing from the summary on standard error "
                                    f"{r.stderr[-600:]!r}")
        r = run([a.program] + picked)
        if r.returncode != 0:
            failures.append(f"console: status {r.returncode}; standard error {r.stderr[-500:]!r}")
        for text in a.expect:
            if text not in r.stdout:
                failures.append(f"console: {text!r} missing from standard output "
                                f"{r.stdout[-600:]!r}")

    for f in failures:
        print(f"{a.program}: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
