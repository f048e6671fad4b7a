#!/usr/bin/env python3
"""Compares benchmark rows of two or more release builds in one run.

Time: the builds take turns (A, B, A, B ...) on each program for a number of
rounds, every process pinned to one core, and each row reports the median
cpu_time over all rounds and repetitions, its ratio to the first build's, and
the median of that ratio taken within each round. The machine is shared, so the load average is
printed with every round.

Instructions and cache misses (--valgrind): each row is run under callgrind
with its cache simulation at several lengths; the difference of the totals
divided by the difference in iterations is what one iteration costs, so
start-up and set-up drop out. Iterations are counted as calls of a function
each iteration makes once.

  bench/compare_builds.py bb312e19=/work/ref-bb312e19/build-release \\
      main=/work/ref-main/build-release --core 6 --rounds 5
  bench/compare_builds.py ... --valgrind
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# Program under build-release/bench, the rows it runs, and the function each
# iteration calls once (the iteration count under callgrind) and the one each
# repetition of the set-up calls (to check both runs set up alike).
CASES = [
    ("transport/ble/bench_transport_ble", r"^BM_FragmentAndReassemble/(185|512)$",
     "BleTransport::fragment_message(", "BleTransport::BleTransport("),
    ("ffi/bench_ffi", r"^BM_Exchange/(wifi_direct|ble_mtu_185)$",
     "bind_velkor_bind_fn_method_velkor_send_message", "bind_velkor_bind_fn_constructor_velkor_new"),
    ("ffi/sealed_exchange/bench_ffi_sealed_exchange",
     r"^BM_KeyedExchange/(sealed_wifi_direct|sealed_ble_mtu_185|plain_wifi_direct|plain_ble_mtu_185)$",
     "bind_velkor_bind_fn_method_velkor_send_message", "bind_velkor_bind_fn_constructor_velkor_new"),
]

# A 48 KiB first level as the machine's CPUID reports it, and a 2 MiB last
# level: the host reports none that valgrind can model.
CACHE_MODEL = ["--I1=32768,8,64", "--D1=49152,12,64", "--LL=2097152,16,64"]


def load():
    return os.getloadavg()[0]


def run_json(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def rows_of(filter_):
    """The benchmark names a filter picks, one program run per name."""
    alternatives = re.match(r"^\^(.*)/\((.*)\)\$$", filter_)
    return [f"{alternatives.group(1)}/{arg}" for arg in alternatives.group(2).split("|")]


def time_rounds(builds, args):
    times = {}  # (row, label) -> per round, the cpu_times in ns
    for round_ in range(args.rounds):
        for program, filter_, _, _ in CASES:
            for label, build in builds:
                report = run_json(["taskset", "-c", str(args.core), os.path.join(build, "bench", program),
                                   f"--benchmark_filter={filter_}",
                                   f"--benchmark_repetitions={args.repetitions}",
                                   f"--benchmark_min_time={args.min_time}",
                                   "--benchmark_format=json"])
                for entry in report["benchmarks"]:
                    if entry.get("run_type") != "iteration":
                        continue
                    if entry.get("error_occurred"):
                        sys.exit(f"{label} {entry['name']}: {entry.get('error_message')}")
                    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
                    rounds = times.setdefault((entry["name"], label), [[] for _ in range(args.rounds)])
                    rounds[round_].append(entry["cpu_time"] * scale)
        print(f"round {round_ + 1}: load {load():.1f}", file=sys.stderr, flush=True)
    return times


def print_time_table(builds, times):
    """Medians over all rounds, and the median of the ratios within each round: a
    core of a shared host runs slower for minutes at a time, which the ratio of
    neighbouring runs mostly cancels."""
    labels = [label for label, _ in builds]
    rows = list(dict.fromkeys(row for row, _ in times))
    head = ["row"] + [f"{label} median µs (min–max)" for label in labels]
    head += [f"{label} / {labels[0]}: overall, by round (range)" for label in labels[1:]]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        flat = {label: [t for round_ in times[(row, label)] for t in round_] for label in labels}
        medians = [statistics.median(flat[label]) for label in labels]
        cells = [row]
        for label, median in zip(labels, medians):
            values = flat[label]
            cells.append(f"{median / 1e3:.2f} ({min(values) / 1e3:.2f}–{max(values) / 1e3:.2f}), n={len(values)}")
        reference = [statistics.median(r) for r in times[(row, labels[0])]]
        for label, median in zip(labels[1:], medians[1:]):
            by_round = [statistics.median(r) / ref for r, ref in zip(times[(row, label)], reference)]
            cells.append(f"{median / medians[0]:.3f}, {statistics.median(by_round):.3f} "
                         f"({min(by_round):.3f}–{max(by_round):.3f})")
        print("| " + " | ".join(cells) + " |")


def callgrind_totals(path, marker, setup_marker):
    """Event totals of a callgrind output and the calls of the two markers."""
    names = {}
    events = None
    totals = None
    calls = {marker: 0, setup_marker: 0}
    callee = None
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("totals:", "summary:")):
                totals = [int(v) for v in line.split()[1:]]
            elif line.startswith(("fn=", "cfn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if match.group(2) is not None:
                    names[match.group(1)] = match.group(2)
                callee = names[match.group(1)] if line.startswith("cfn=") else None
            elif line.startswith("calls=") and callee is not None:
                for key in calls:
                    if key in callee:
                        calls[key] += int(line.split()[0][len("calls="):])
    return dict(zip(events, totals)), calls


def valgrind_row(build, program, row, marker, setup_marker, min_time):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--cache-sim=yes", *CACHE_MODEL,
                        f"--callgrind-out-file={out}", os.path.join(build, "bench", program),
                        f"--benchmark_filter=^{re.escape(row)}$", f"--benchmark_min_time={min_time}"],
                       check=True, capture_output=True)
        return callgrind_totals(out, marker, setup_marker)


def per_iteration(runs, event):
    """What one iteration adds to `event`, from runs of different length.

    Two runs that set up alike give the plain difference over the difference
    in iterations. Google Benchmark sets up again for each trial run it makes
    while it sizes a row, so runs may set up different times: then the cost is
    fitted as start-up + per iteration x iterations + per set-up x set-ups.
    """
    points = [(calls[0], calls[1], totals[event]) for totals, calls in runs]
    if len({setups for _, setups, _ in points}) == 1:
        (i0, _, e0), (i1, _, e1) = points[0], points[-1]
        return (e1 - e0) / (i1 - i0)
    # Least squares over [1, iterations, set-ups], by the normal equations.
    rows = [[1.0, float(i), float(s)] for i, s, _ in points]
    values = [float(e) for _, _, e in points]
    a = [[sum(r[j] * r[k] for r in rows) for k in range(3)] + [sum(r[j] * v for r, v in zip(rows, values))]
         for j in range(3)]
    for col in range(3):
        pivot = max(range(col, 3), key=lambda r: abs(a[r][col]))
        a[col], a[pivot] = a[pivot], a[col]
        for r in range(3):
            if r != col:
                factor = a[r][col] / a[col][col]
                a[r] = [x - factor * y for x, y in zip(a[r], a[col])]
    return a[1][3] / a[1][1]


def valgrind_rows(builds, args):
    print("| row | build | instructions / iteration | D1 misses / iteration | LL misses / iteration "
          "| D1 misses per 1,000 instructions | iterations (set-ups) of the runs |")
    print("|---|---|---|---|---|---|---|")
    for program, filter_, marker, setup_marker in CASES:
        for row in rows_of(filter_):
            for label, build in builds:
                runs = []
                for min_time in args.lengths:
                    totals, calls = valgrind_row(build, program, row, marker, setup_marker, min_time)
                    totals["D1"] = totals["D1mr"] + totals["D1mw"]
                    totals["LL"] = totals["DLmr"] + totals["DLmw"]
                    runs.append((totals, (calls[marker], calls[setup_marker])))
                ir, d1, ll = (per_iteration(runs, event) for event in ("Ir", "D1", "LL"))
                shape = ", ".join(f"{i} ({s})" for _, (i, s) in runs)
                print(f"| {row} | {label} | {ir:,.0f} | {d1:,.1f} | {ll:,.2f} | {1000 * d1 / ir:.2f} | {shape} |",
                      flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="LABEL=BUILD_DIR, the first is the reference")
    parser.add_argument("--core", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=0.5)
    parser.add_argument("--valgrind", action="store_true", help="instructions and cache misses instead of time")
    parser.add_argument("--lengths", type=float, nargs="+", default=[0.001, 0.3, 1.0],
                        help="--benchmark_min_time of the runs under valgrind")
    parser.add_argument("--only", default="", help="run only the programs whose path contains this")
    parser.add_argument("--filled", action="store_true",
                        help="the exchange rows after their 1,100 first messages, with the links' tables full")
    args = parser.parse_args()
    CASES[:] = [case for case in CASES if args.only in case[0]]
    if args.filled:
        CASES[:] = [(program, filter_.replace("wifi_direct", "wifi_direct_filled").replace(
            "ble_mtu_185", "ble_mtu_185_filled"), *markers) for program, filter_, *markers in CASES]
    builds = [tuple(b.split("=", 1)) for b in args.builds]
    if args.valgrind:
        valgrind_rows(builds, args)
        return
    print(f"core {args.core}, {args.rounds} rounds, {args.repetitions} repetitions of "
          f"{args.min_time} s, load at start {load():.1f}")
    times = time_rounds(builds, args)
    print_time_table(builds, times)
    print(f"load at end {load():.1f}")


if __name__ == "__main__":
    main()
