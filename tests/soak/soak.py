#!/usr/bin/env python3
"""Soak: many full sweeps of addresses 1 to 247 over a noisy simulated bus
of 20 slaves, checking that every run reports exactly the slaves that
exist, under the line setting they answer at, with their values, and never
one more.

    tests/soak/soak.py [--sweeps N] [--timeout MS]

Each run is a baud-rate sweep (-B: 9600, 19200, 38400 and 115200 baud, so
four sweeps of 1..247) on a fresh bus with noise bursts between the
replies (a new noise seed each run). Some slaves answer at one baud rate
only, and two at no setting that the sweep tries, so must never be
reported. Prints its figures and ends with status 1 on any miss, false
slave or wrong value.

Needs KORTEL_BIN and KORTEL_SIM_BIN (the scanner and kortel-sim), as the
end-to-end tests do.
"""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import Sim, run_kortel  # noqa: E402

BAUDS = (9600, 19200, 38400, 115200)
SWEEPS_PER_RUN = len(BAUDS)

# address: (register values, the only line the slave answers at or None)
SLAVES = {
    1: ((1, 2), None),
    2: ((0, 65535), None),
    9: ((42,), "9600-8N1"),
    17: ((1000, 2000), "19200-8N1"),
    23: ((7, 7), None),
    31: ((0x1234, 0x5678), "38400-8N1"),
    40: ((3,), "115200-8N1"),
    41: ((4,), "9600-8N1"),
    64: ((65535, 0), None),
    77: ((11, 12), "19200-8N1"),
    100: ((100, 101), None),
    101: ((200,), "38400-8N1"),
    128: ((128, 129), None),
    150: ((5, 6), "9600-8N1"),
    177: ((9, 9), None),
    200: ((20, 0), "115200-8N1"),
    222: ((2, 22), None),
    247: ((247, 1), None),
    # Settings that a sweep of 8N1 at four baud rates never sets.
    60: ((60,), "4800-8N1"),
    90: ((90,), "19200-8O1"),
}

FOUND = re.compile(r"Found slave +(\d+) at (\S+):((?: \[\d+\]=\d+)*)\n")
TRIED = re.compile(rb"\[\d+/\d+ (\S+)\] \[\d+/\d+\] Trying address (\d+)\.\.\.\n"
                   rb"(?: -- got (\d+) bytes but invalid response\n)?")


def what_came(err, address, line):
    """What -v said about `address` in the sweep at `line`."""
    for m in TRIED.finditer(err):
        if int(m[2]) == address and m[1].decode() == line:
            return "invalid reply of %s bytes" % m[3].decode() if m[3] else "silence"
    return "not probed"


def slave_options():
    specs = []
    for address, (values, line) in sorted(SLAVES.items()):
        spec = "%d=%s" % (address, ",".join(str(v) for v in values))
        if line:
            spec += ":line=" + line
        specs.append(spec)
    return specs


def expected_rows():
    """The found-slave rows of one run, in the order the scan finds them."""
    rows = []
    for baud in BAUDS:
        line = "%d-8N1" % baud
        for address, (values, only) in sorted(SLAVES.items()):
            if only in (None, line):
                rows.append((address, line, tuple(values) + (0,) * (2 - len(values))))
    return rows


def one_run(seed, timeout_ms):
    with Sim(*slave_options(), options=["--noise", "between", "--seed", str(seed)]) as sim:
        rc, out, err = run_kortel("-B", "-v", "-c", "2", "-o", str(timeout_ms), sim.path,
                                  timeout=600)
    text = out.decode()
    rows = [(int(m[1]), m[2], tuple(int(v) for v in re.findall(r"=(\d+)", m[3])))
            for m in FOUND.finditer(text)]
    garbage = "".join(m[0] for m in FOUND.finditer(text)) != text
    noise = err.count(b" bytes but invalid response\n")
    sanitizer = b"Sanitizer" in err or b"runtime error" in err
    return rc, rows, garbage, noise, sanitizer, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sweeps", type=int, default=200,
                        help="sweeps of 1..247 in all, %d per run (default 200)" % SWEEPS_PER_RUN)
    parser.add_argument("--timeout", type=int, default=10, help="-o for each run (default 10)")
    args = parser.parse_args()
    runs = max(1, -(-args.sweeps // SWEEPS_PER_RUN))
    expected = expected_rows()
    expected_set = set(expected)
    never = {a for a, (_, line) in SLAVES.items() if line in ("4800-8N1", "19200-8O1")}

    totals = {"found": 0, "missed": 0, "false": 0, "out of order": 0, "noise": 0}
    bad_runs = []
    start = time.monotonic()
    for run in range(1, runs + 1):
        run_start = time.monotonic()
        rc, rows, garbage, noise, sanitizer, err = one_run(run, args.timeout)
        took = time.monotonic() - run_start
        found = set(rows)
        missed = expected_set - found
        false = [r for r in rows if r not in expected_set]
        problems = []
        if rc != 0:
            problems.append("status %d" % rc)
        if garbage:
            problems.append("standard output holds more than found-slave lines")
        if sanitizer:
            problems.append("sanitizer report")
        if missed:
            problems.append("missed %s" % ", ".join("%d at %s (%s)" % (a, line, what_came(err, a, line))
                                                    for a, line, _ in sorted(missed)))
        if false:
            problems.append("false %s" % false)
        if [r for r in rows if r in expected_set] != [r for r in expected if r in found]:
            problems.append("out of order")
            totals["out of order"] += 1
        if any(a in never for a, _, _ in rows):
            problems.append("a slave at a setting never tried was reported")
        if not err.endswith(b"Found %d device(s).\n" % len(rows)):
            problems.append("final count differs from the lines printed")
        totals["found"] += len(found & expected_set)
        totals["missed"] += len(missed)
        totals["false"] += len(false)
        totals["noise"] += noise
        print("run %3d/%d: %2d/%d rows, %d missed, %d false, %3d noise bursts seen, %.1f s%s"
              % (run, runs, len(found & expected_set), len(expected), len(missed), len(false),
                 noise, took, ": " + "; ".join(problems) if problems else ""), flush=True)
        if problems:
            bad_runs.append(run)
    elapsed = time.monotonic() - start

    print()
    print("soak figures")
    print("  runs:               %d (%d sweeps of addresses 1-247, -o %d ms)"
          % (runs, runs * SWEEPS_PER_RUN, args.timeout))
    print("  time:               %.1f s (%.1f s per run)" % (elapsed, elapsed / runs))
    print("  slaves on the bus:  %d, %d of them never at a tried setting"
          % (len(SLAVES), len(never)))
    print("  rows per run:       %d expected" % len(expected))
    print("  rows in all:        %d expected, %d found, %d missed, %d false"
          % (len(expected) * runs, totals["found"], totals["missed"], totals["false"]))
    print("  noise bursts seen:  %d (refused as invalid replies)" % totals["noise"])
    print("  runs with a fault:  %d %s" % (len(bad_runs), bad_runs if bad_runs else ""))
    print("soak: %d passed, %d failed" % (runs - len(bad_runs), len(bad_runs)))
    return 1 if bad_runs or totals["noise"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
