#!/usr/bin/env python3
"""Runs every benchmark program of a build and fails when one reports an error.

Usage: run_benchmarks.py BENCH_DIR [ARGS...]

Runs each bench_* executable under BENCH_DIR (sorted) with ARGS, its console
output as it comes. A benchmark that stops with SkipWithError leaves the
program's exit status at 0, so each run also writes its results as JSON and
every benchmark marked with an error is listed at the end; the exit status
is then 1, as it is when a program itself fails.
"""
import json
import os
import subprocess
import sys
import tempfile


def programs(bench_dir):
    found = []
    for root, _, files in os.walk(bench_dir):
        for name in files:
            path = os.path.join(root, name)
            if name.startswith("bench_") and os.access(path, os.X_OK) and os.path.isfile(path):
                found.append(path)
    return sorted(found)


def errors_in(results_path):
    """Benchmarks the JSON results mark with an error, with their messages."""
    try:
        with open(results_path, encoding="utf-8") as results:
            report = json.load(results)
    except (OSError, ValueError) as failure:
        return [f"no readable results ({failure})"]
    errors = [f"{run['name']}: {run.get('error_message', '')}" for run in report.get("benchmarks", [])
              if run.get("error_occurred")]
    return list(dict.fromkeys(errors))  # a failed run can be reported once per aggregate


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench_dir, args = sys.argv[1], sys.argv[2:]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for program in programs(bench_dir):
            print(f"== {program}", flush=True)
            results = os.path.join(scratch, os.path.basename(program) + ".json")
            run = subprocess.run([program, *args, f"--benchmark_out={results}", "--benchmark_out_format=json"],
                                 check=False)
            if run.returncode != 0:
                failures.append(f"{program}: exit status {run.returncode}")
                continue
            failures.extend(f"{program}: {error}" for error in errors_in(results))
    if failures:
        print(f"\n{len(failures)} benchmark(s) reported an error:")
        for failure in failures:
            print("  " + failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
