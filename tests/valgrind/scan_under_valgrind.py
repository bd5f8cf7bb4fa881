#!/usr/bin/env python3
"""The scanner under valgrind's memcheck, end to end on the simulated bus:
every run must end with the status and the slaves it would have without
valgrind, with no memcheck error and no block left on the heap, reachable
or not.

    tests/valgrind/scan_under_valgrind.py

Needs KORTEL_BIN, KORTEL_SIM_BIN and KORTEL_WRITE_FAULT_LIB, as the
end-to-end tests do, and valgrind on the PATH.
"""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import KORTEL, Sim, run_kortel, write_fault_env  # noqa: E402

VALGRIND = ["valgrind", "--tool=memcheck", "--error-exitcode=101", "--leak-check=full",
            "--show-leak-kinds=all", "--errors-for-leak-kinds=all", "--track-fds=no",
            "--child-silent-after-fork=yes"]
HEAP = re.compile(rb"total heap usage: ([\d,]+) allocs, ([\d,]+) frees")


def under_valgrind(*args, env=None):
    """Runs the scanner under memcheck; returns (status, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(VALGRIND + [KORTEL, *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=600, env=full_env)
    return proc.returncode, proc.stdout, proc.stderr


def scenarios():
    """(name, slaves, sim options, kortel arguments, extra environment,
    expected status, expected number of found-slave lines, a line that
    standard error must hold)."""
    return [
        ("usage", None, [], ["-h"], {}, 0, 0, b"Usage: "),
        ("bad option", None, [], ["-x"], {}, 1, 0, b"invalid option -- 'x'\n"),
        ("no port", None, [], ["-f", "9"], {}, 1, 0, b"Error: PORT is required\n"),
        ("single setting, three slaves", ("5=258", "17=42,7", "30=65535"), [],
         ["-t", "32", "-o", "50", "-c", "2"], {}, 0, 3, b"Found 3 device(s).\n"),
        ("baud sweep with a table, a missing port and noise",
         ("3=1:line=9600-8N1", "9=2"), ["--noise", "between"],
         ["-B", "-R", "-v", "-t", "12", "-o", "50", "/nonexistent/ttyX"], {}, 0, 5,
         b"=== Scan results ===\n"),
        ("stop on the first slave", ("4=4", "8=8"), [], ["-S", "-T", "-t", "10", "-o", "50"],
         {}, 0, 1, b"kortel: stopped (-S). Found 1 device(s)"),
        ("busy line with a listener", None, ["--chatter", "nmea:10"], ["-t", "5", "-o", "50"],
         "eio", 1, 0, b"kortel: detected: GPS/NMEA stream\n"),
        ("echoing adapter", ("2=2",), ["--echo"], ["-v", "-t", "4", "-o", "50", "-r", "800"], {},
         0, 1, b"bytes but invalid response\n"),
        ("echo in pieces, strays and exceptions", ("2=2:junk=00", "3:exception=2"),
         ["--echo-split", "3"], ["-v", "--exceptions", "--retries=1", "-t", "4", "-o", "50"], {},
         0, 2, b" -- got 8 bytes but invalid response\n"),
    ]


def main():
    if not shutil.which("valgrind"):
        print("valgrind is not installed")
        return 1
    passed = failed = 0
    for name, slaves, sim_options, args, env, status, found, says in scenarios():
        if env == "eio":
            env = write_fault_env("eio")
        if slaves is None and not sim_options:
            rc, out, err = under_valgrind(*args)
        else:
            with Sim(*(slaves or ()), options=sim_options) as sim:
                rc, out, err = under_valgrind(*args, sim.path, env=env)
        problems = []
        if rc != status:
            problems.append("status %d, not %d" % (rc, status))
        if out.count(b"Found slave") != found:
            problems.append("%d found-slave lines, not %d" % (out.count(b"Found slave"), found))
        if says not in err:
            problems.append("standard error lacks %r" % says)
        if b"ERROR SUMMARY: 0 errors" not in err:
            problems.append("memcheck errors")
        if b"All heap blocks were freed -- no leaks are possible" not in err:
            problems.append("heap blocks left at exit")
        heap = HEAP.search(err)
        usage = "%s allocs, %s frees" % (heap[1].decode(), heap[2].decode()) if heap else "?"
        if problems:
            failed += 1
            print("valgrind %s: FAILED (%s)" % (name, "; ".join(problems)))
            sys.stdout.write(err.decode("utf-8", "replace")[-3000:])
        else:
            passed += 1
            print("valgrind %s: status %d, %d slave line(s), no error, no leak (heap: %s)"
                  % (name, rc, found, usage))
    print("valgrind: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
