#!/usr/bin/python3
"""Measures kortel's scan against its timing floor and against mbpoll.

A scan is a chain of waits that the protocol dictates: per address the reply
timeout (or the reply itself) and the silence after the probe, per change of
line a 50 ms settling time. This script builds kortel and kortel-sim in
Release mode in a build directory of its own, serves simulated buses on
pseudo-terminals and times whole kortel processes on them, several runs per
case, then prints one table (median, quartiles and min..max of every
figure) and writes it as CSV.

Cases:
  silent   247 addresses, no slave, timeouts 5, 20 and 100 ms:
           wall time / (247 x (timeout + pause after a probe))
  answer   247 slaves that answer at once, timeout 1000 ms: time per
           address against a bare C master keeping the same silence and
           one keeping none, and the simulator's own request->reply time
  plan     -T over addresses 1..30, timeout 20 ms: wall time / floor of what
           runs on a pseudo-terminal, and / the floor of the full plan
  cost     CPU share of the 20 ms silent sweep, peak resident memory, heap
           allocations during the scan, stripped size, start-up time of -h
  peer     mbpoll on the same two buses with the same timeouts, per address,
           beside kortel and the bare C masters
  gateway  247 units through a simulated Modbus TCP gateway on the loopback
           that answers absent units with exception 11: kortel, mbpoll and
           a bare write-poll-read round trip, per unit
  device   247 units of a libmodbus Modbus TCP device that answers every
           unit: kortel, mbpoll and the bare round trip, per unit; kortel
           against at most 1.2 x the round trip
  parallel 2, 8 and 32 silent pseudo-terminals swept at once with --parallel
           against one swept alone: time, CPU per port, memory, allocations
  ascii    Modbus ASCII at 9600-7E1 beside RTU at 9600-8N1 in the same run:
           a silent sweep at 20 ms against its floor, CPU and allocations;
           247 ASCII slaves that answer at once, time per address less the
           silence and the simulator's own reply time (a bare RTU master's
           at 9600), beside kortel's RTU figure
  map      --map of a holding table at 115200 baud on a simulated line that
           takes the time a real one would (kortel-sim --wire-time): a full
           table cut by holes into 10 ranges and 20 lone registers, and a
           sparse one of three ranges in 0-9999; requests against reading
           one by one and against the least an exact search needs, wall
           time against the floor of those requests

Every comparison with another program is made per address or unit, with
start-up removed: each program runs over one address and over all 247, back
to back, and the difference / 246 is what one address costs it. The table
says what silence each keeps between exchanges, and compares the programs
round by round: the ratio's median, quartiles and extremes, a 95 % interval
of its median, and a sign test of whether the difference is real.

Usage: bench/run.py [--runs N] [--rounds N] [--build-dir DIR] [--csv FILE]
                    [--only CASE,...]
Standard library only; needs cmake, a C compiler, and mbpoll for the peer
case (installed with apt-get when missing and allowed).
"""

import argparse
import csv
import math
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
# The gateway is started by the launcher the tests use.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from sim_gateway import GatewayNotReady, SimGateway  # noqa: E402  (needs the path above)

ADDRESSES = 247
# Rounds of the races whose runs are short (answer, the answering peer,
# gateway, device): enough for the sign test to tell a difference of a few
# percent from the noise of process start.
ROUNDS = 40
SETTLE_US = 50000  # the pause after every successful change of line


def pause_after_probe_us(baud):
    """The silence kortel keeps after each probe: 3.5 characters of 11 bits,
    2000 us above 19200 baud."""
    return 2000 if baud > 19200 else 38500000 // baud


# --------------------------------------------------------------------------
# Build

def run_checked(cmd, **kw):
    result = subprocess.run(cmd, **kw)
    if result.returncode != 0:
        sys.exit("bench: failed (%d): %s" % (result.returncode, " ".join(cmd)))


def build(build_dir, jobs):
    print("bench: building Release in %s" % build_dir, flush=True)
    quiet = dict(stdout=subprocess.DEVNULL)
    run_checked(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF"], **quiet)
    run_checked(["cmake", "--build", build_dir, "-j%d" % jobs, "--target", "kortel", "kortel-sim"],
                **quiet)
    tools = os.path.join(build_dir, "bench")
    os.makedirs(tools, exist_ok=True)
    cc = os.environ.get("CC", "cc")
    flags = ["-O2", "-Wall", "-Wextra"]
    for name in ("runchild", "reply_time", "tcp_round_trip"):
        src = os.path.join(BENCH, name + ".c")
        out = os.path.join(tools, name)
        # Static where the C library allows it: the runner's own resident
        # size is a floor under the peak memory the kernel reports for the
        # child.
        if subprocess.run([cc, *flags, "-static", "-o", out, src],
                          stderr=subprocess.DEVNULL).returncode != 0:
            run_checked([cc, *flags, "-o", out, src])
    # The same allocation counter the end-to-end tests preload.
    run_checked([cc, *flags, "-shared", "-fPIC", "-o", os.path.join(tools, "alloc_count.so"),
                 os.path.join(BENCH, os.pardir, "tests", "e2e", "alloc_count.c")])
    # A Modbus TCP device on libmodbus that answers every unit, when its
    # development files are there (Debian's libmodbus-dev).
    libmodbus = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"],
                               capture_output=True, text=True)
    server = os.path.join(tools, "libmodbus_tcp_server")
    if libmodbus.returncode == 0:
        run_checked([cc, *flags, "-o", server,
                     os.path.join(BENCH, os.pardir, "tests", "peer", "libmodbus_tcp_server.c"),
                     *libmodbus.stdout.split()])
    kortel = os.path.join(build_dir, "kortel")
    stripped = os.path.join(tools, "kortel.stripped")
    run_checked(["strip", "-o", stripped, kortel])
    return {
        "kortel": kortel,
        "sim": os.path.join(build_dir, "sim", "kortel-sim"),
        "runchild": os.path.join(tools, "runchild"),
        "reply_time": os.path.join(tools, "reply_time"),
        "tcp_round_trip": os.path.join(tools, "tcp_round_trip"),
        "libmodbus_server": server if libmodbus.returncode == 0 else None,
        "alloc_count": os.path.join(tools, "alloc_count.so"),
        "stripped": stripped,
    }


def find_mbpoll(install):
    path = shutil.which("mbpoll")
    if path or not install:
        return path
    print("bench: mbpoll is missing; installing the Debian package", flush=True)
    apt = ["apt-get", "install", "-y", "-q", "mbpoll"]
    if os.geteuid() != 0:
        apt = ["sudo", *apt]
    subprocess.run(apt, stdout=subprocess.DEVNULL)
    return shutil.which("mbpoll")


# --------------------------------------------------------------------------
# The simulated bus

def stop_process(proc):
    """SIGTERM, then SIGKILL if it does not end; closes its pipes."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()
    proc.stderr.close()


class Bus:
    """A kortel-sim serving `slaves` on a fresh pty pair until stop()."""

    def __init__(self, sim, workdir, name, slaves=()):
        self.path = os.path.join(workdir, "tty" + name)
        self.proc = subprocess.Popen(
            [sim, "--link", self.path, "--lifetime", "3600", *slaves],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + 10
        while b"\n" not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"ready "):
            self.stop()
            sys.exit("bench: kortel-sim did not start: %r %r"
                     % (data, self.proc.stderr.read()))

    def stop(self):
        stop_process(self.proc)


def start_gateway(sim, slaves):
    """A kortel-sim serving `slaves` behind a Modbus TCP gateway on the
    loopback, absent units answered with exception 11 at once. No request
    log: writing it would be part of what the case measures."""
    try:
        return SimGateway(sim, "tcp", *slaves, lifetime=3600, log=False)
    except GatewayNotReady as e:
        sys.exit("bench: %s" % e)


# --------------------------------------------------------------------------
# Measuring

class Machine:
    """Reads how busy the whole machine is, from /proc/stat."""

    @staticmethod
    def sample():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle + iowait
        return sum(fields), idle

    def __init__(self):
        self.start = self.sample()

    def busy_share(self):
        total, idle = self.sample()
        dt = total - self.start[0]
        return 0.0 if dt <= 0 else 1.0 - (idle - self.start[1]) / dt


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Runner:
    def __init__(self, tools, workdir):
        self.tools = tools
        self.workdir = workdir
        self.out = os.path.join(workdir, "stdout.txt")
        self.err = os.path.join(workdir, "stderr.txt")

    def run(self, cmd, env=None):
        """Runs cmd as a child of the static runner; returns its figures and
        what it printed."""
        proc = subprocess.run([self.tools["runchild"], self.out, self.err, *map(str, cmd)],
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            sys.exit("bench: runchild failed: %s" % proc.stderr)
        figures = {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", proc.stdout)}
        with open(self.out, "rb") as f:
            figures["stdout"] = f.read().decode("utf-8", "replace")
        with open(self.err, "rb") as f:
            figures["stderr"] = f.read().decode("utf-8", "replace")
        return figures


def fail_unless(condition, what, result=None):
    if not condition:
        detail = ""
        if result is not None:
            detail = "\nstatus %s\nstdout tail: %r\nstderr tail: %r" % (
                result.get("status"), result["stdout"][-300:], result["stderr"][-300:])
        sys.exit("bench: check failed: %s%s" % (what, detail))


# --------------------------------------------------------------------------
# Spread and comparison

def quartiles(values):
    """The first and third quartiles (of the values themselves, inclusive);
    a single value is its own quartiles."""
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def sign_test_p(larger, count):
    """Two-sided p of the sign test: how likely `larger` or a count as far
    from count / 2 is when either side is as likely to be the larger."""
    if count == 0:
        return 1.0
    k = min(larger, count - larger)
    tail = sum(math.comb(count, i) for i in range(k + 1)) / 2 ** count
    return min(1.0, 2 * tail)


def median_interval(values, resamples=4000):
    """A 95 % interval for the median (percentile bootstrap, a fixed seed so
    that one set of values always gives the same interval)."""
    rng = random.Random(1)
    medians = sorted(statistics.median(rng.choices(values, k=len(values)))
                     for _ in range(resamples))
    return medians[int(0.025 * resamples)], medians[int(0.975 * resamples) - 1]


# A difference counts as real when the sign test puts it below this chance
# and the median's interval leaves out 1.
REAL_P = 0.01


def paired_verdict(ratios, bound):
    """How the ratios of paired rounds stand to `bound`: the median's 95 %
    interval, the rounds above the bound, the sign test's p, and a word."""
    low, high = median_interval(ratios)
    above = sum(r > bound for r in ratios)
    ties = sum(r == bound for r in ratios)
    p = sign_test_p(above, len(ratios) - ties)
    real = p < REAL_P and (low > bound or high < bound)
    if real:
        word = ("above %g" if low > bound else "below %g") % bound
    else:
        word = "not separable from %g" % bound
    return {"low": low, "high": high, "above": above, "count": len(ratios) - ties, "p": p,
            "real": real, "word": word}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, figure, unit, values, target="", met=None, note="", silence=""):
        """One figure over its runs. `silence` marks a time per address or
        unit with start-up removed, and says what silence the program keeps
        between exchanges."""
        values = list(values)
        # Whole counts keep a whole median: the lower middle for an even count.
        middle = (statistics.median_low if all(isinstance(v, int) for v in values)
                  else statistics.median)
        q1, q3 = quartiles(values)
        row = {
            "case": case,
            "figure": figure,
            "unit": unit,
            "median": middle(values),
            "q1": q1,
            "q3": q3,
            "min": min(values),
            "max": max(values),
            "runs": len(values),
            "silence": silence,
            "target": target,
            "met": "" if met is None else ("yes" if met(middle(values)) else "NO"),
            "note": note,
            "verdict": "",
        }
        self.rows.append(row)
        print("  %-8s %-50s %s" % (case, figure, fmt_spread(row)), flush=True)
        return row

    def compare(self, case, figure, mine, theirs, target=None):
        """Two programs' times, paired round by round: the ratio's median and
        spread, and whether it differs from 1 (and from the target, a
        ratio that must not be exceeded) by more than chance."""
        ratios = [a / b for a, b in zip(mine, theirs)]
        row = self.add(case, figure, "", ratios,
                       "<= %g" % target if target else "",
                       (lambda m: m <= target) if target else None)
        even = paired_verdict(ratios, 1.0)
        words = ["95 %% interval of the median %.3f..%.3f" % (even["low"], even["high"]),
                 "larger in %d of %d rounds, sign test p = %.2g: %s"
                 % (even["above"], even["count"], even["p"],
                    "a real difference" if even["real"] else "not separable")]
        if target:
            bound = paired_verdict(ratios, target)
            words.append("above %g in %d of %d rounds, p = %.2g: %s"
                         % (target, bound["above"], bound["count"], bound["p"], bound["word"]))
        row["note"] = "; ".join(words)
        row["verdict"] = row["note"]
        print("           %s" % row["note"], flush=True)
        return row

    def print(self):
        print()
        head = ("case", "figure", "median", "q1..q3", "min..max", "n", "target", "met")
        lines = [(r["case"], r["figure"], fmt(r["median"], r["unit"]), fmt_range(r, "q1", "q3"),
                  fmt_range(r, "min", "max"), r["runs"], r["target"], r["met"])
                 for r in self.rows]
        print_columns(head, lines)
        self.print_per_item()

    def print_per_item(self):
        """The times per address or unit, start-up removed, with the silence
        each program keeps, and the paired comparisons between them."""
        per_item = [r for r in self.rows if r["silence"]]
        if per_item:
            print()
            print("Per address or unit, start-up removed (a run over 1 and one over %d, "
                  "the difference / %d):" % (ADDRESSES, ADDRESSES - 1))
            head = ("case", "figure", "silence kept", "median", "q1..q3", "min..max", "n")
            print_columns(head, [(r["case"], r["figure"], r["silence"],
                                  fmt(r["median"], r["unit"]), fmt_range(r, "q1", "q3"),
                                  fmt_range(r, "min", "max"), r["runs"]) for r in per_item])
        compared = [r for r in self.rows if r["verdict"]]
        if compared:
            print()
            print("Paired comparisons (ratio per round):")
            for r in compared:
                print("  %s, %s: %s (%s); %s" % (r["case"], r["figure"], fmt(r["median"], ""),
                                                 fmt_range(r, "q1", "q3"), r["verdict"]))

    def write_csv(self, path, meta):
        with open(path, "w", newline="") as f:
            for key, value in meta.items():
                f.write("# %s: %s\n" % (key, value))
            writer = csv.DictWriter(f, fieldnames=["case", "figure", "unit", "median", "q1", "q3",
                                                   "min", "max", "runs", "silence", "target", "met",
                                                   "note"], extrasaction="ignore")
            writer.writeheader()
            for row in self.rows:
                out = dict(row)
                for key in ("median", "q1", "q3", "min", "max"):
                    out[key] = fmt(row[key], "")
                writer.writerow(out)


def print_columns(head, lines):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
    for line in (head, *lines):
        print("  ".join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip())


def fmt(value, unit):
    if isinstance(value, float):
        if abs(value) >= 100:
            text = "%.1f" % value
        elif abs(value) >= 10:
            text = "%.2f" % value
        else:
            text = "%.4g" % value if abs(value) >= 1 else "%.4f" % value
    else:
        text = str(value)
    return text + (" " + unit if unit else "")


def fmt_range(row, low, high):
    return "%s..%s" % (fmt(row[low], ""), fmt(row[high], ""))


def fmt_spread(row):
    return "%s (q %s, %s)" % (fmt(row["median"], row["unit"]), fmt_range(row, "q1", "q3"),
                              fmt_range(row, "min", "max"))


# --------------------------------------------------------------------------
# Cases

def case_silent(runner, tools, bus, runs, table, keep):
    for timeout in (5, 20, 100):
        floor_s = ADDRESSES * (timeout * 1000 + pause_after_probe_us(115200)) / 1e6
        ratios = []
        for _ in range(runs):
            r = runner.run([tools["kortel"], "-o", timeout, bus.path])
            fail_unless(r["status"] == 1 and "Found 0 device(s)" in r["stderr"],
                        "silent sweep finds nothing", r)
            ratios.append(r["wall_us"] / 1e6 / floor_s)
            keep.setdefault("silent%d" % timeout, []).append(r)
        table.add("silent", "time/floor at %d ms (floor %.3f s)" % (timeout, floor_s), "",
                  ratios, "<= 1.01" if timeout >= 20 else "", (lambda m: m <= 1.01)
                  if timeout >= 20 else None)
        per_address = [(x - 1) * floor_s / ADDRESSES * 1e6 for x in ratios]
        table.add("silent", "excess per address at %d ms" % timeout, "us", per_address)


# --------------------------------------------------------------------------
# Per address or unit, start-up removed
#
# A whole process carries its start-up: a few milliseconds of fork, exec and
# setting up for kortel, and for mbpoll a fixed 20 ms sleep after it opens a
# port or connects. Over 247 fast exchanges that is most of the run. So each
# program is run over one address and over all 247, back to back, and the
# difference over the 246 more is what one more address costs it.

# What each program keeps between one exchange and the next request, as
# the table states it.
KORTEL_RTU_SILENCE = "2 ms, from the end of the exchange"
BARE_RTU_SILENCE = "2 ms, slept after the reply or timeout"
NO_SILENCE = "none"


class Contestant:
    """One program in a race: command(first, last) is its argument list over
    addresses or units first..last, check(result, count) stops the bench
    unless that run did what it should."""

    def __init__(self, name, silence, command, check):
        self.name = name
        self.silence = silence
        self.command = command
        self.check = check


def race(runner, contestants, rounds):
    """Every contestant once per round, over 1 and then over ADDRESSES
    addresses, back to back. The order turns by one each round and runs
    backwards every second round, so that no contestant always runs first,
    nor always after the same other. Returns, by name, the time per address
    (us), the start-up (the 1-address run less one address, us) and the
    whole runs."""
    out = {c.name: {"per": [], "startup": [], "whole": []} for c in contestants}
    count = len(contestants)
    for n in range(rounds):
        order = [contestants[(n + i) % count] for i in range(count)]
        for c in order if n % 2 == 0 else reversed(order):
            one = runner.run(c.command(1, 1))
            c.check(one, 1)
            whole = runner.run(c.command(1, ADDRESSES))
            c.check(whole, ADDRESSES)
            per = (whole["wall_us"] - one["wall_us"]) / (ADDRESSES - 1)
            out[c.name]["per"].append(per)
            out[c.name]["startup"].append(one["wall_us"] - per)
            out[c.name]["whole"].append(whole)
    return out


def add_per_item(table, case, contestants, times, item="address", prefix="", unit="us"):
    """A row per contestant: its time per address (or unit), with the
    silence it keeps."""
    scale = 1000.0 if unit == "ms" else 1.0
    for c in contestants:
        table.add(case, "%s%s, per %s" % (prefix, c.name, item), unit,
                  [t / scale for t in times[c.name]["per"]], silence=c.silence)


def add_startup(table, case, contestants, times, prefix=""):
    for c in contestants:
        table.add(case, "%s%s, start-up" % (prefix, c.name), "ms",
                  [t / 1000.0 for t in times[c.name]["startup"]])


def found_lines(result):
    return result["stdout"].count("Found slave")


def kortel_rtu(tools, bus, timeout_ms, answering):
    def command(first, last):
        return [tools["kortel"], "-o", timeout_ms, "-f", first, "-t", last, bus.path]

    def check(r, count):
        if answering:
            fail_unless(r["status"] == 0 and found_lines(r) == count,
                        "kortel finds all %d slaves (found %d)" % (count, found_lines(r)), r)
        else:
            fail_unless(r["status"] == 1 and "Found 0 device(s)" in r["stderr"],
                        "kortel finds nothing on the silent bus", r)
    return Contestant("kortel", KORTEL_RTU_SILENCE, command, check)


def bare_rtu(tools, bus, pause_us, timeout_ms, answering):
    """reply_time: a master in C that does per address only what the
    exchange needs."""
    def command(first, last):
        return [tools["reply_time"], bus.path, first, last, pause_us, timeout_ms]

    def check(r, count):
        replies = re.search(r"replies=(\d+)", r["stdout"])
        want = count if answering else 0
        fail_unless(replies is not None and int(replies.group(1)) == want,
                    "the bare master gets %d replies" % want, r)
    name = "bare C master" + ("" if pause_us else ", no silence")
    return Contestant(name, BARE_RTU_SILENCE if pause_us else NO_SILENCE, command, check)


def mbpoll_check(answering_count):
    """mbpoll's own lines: a value per answering address, a timeout for
    each other. answering_count(count) says how many answer."""
    def check(r, count):
        values = len(re.findall(r"^\[1\]:", r["stdout"], re.M))
        want = answering_count(count)
        fail_unless(values == want, "mbpoll reads %d values (read %d)" % (want, values), r)
        timeouts = r["stderr"].count("Connection timed out")
        fail_unless(timeouts == count - want,
                    "mbpoll times out at %d addresses (at %d)" % (count - want, timeouts), r)
    return check


def mbpoll_rtu(mbpoll, bus, timeout_ms, answering):
    # -P none: mbpoll defaults to even parity. -t 4 -r 1 -c 1: function 3
    # for register 0 (reference 1), kortel's request.
    def command(first, last):
        return [mbpoll, "-m", "rtu", "-b", "115200", "-d", "8", "-s", "1", "-P", "none", "-t", "4",
                "-a", "%d:%d" % (first, last), "-r", "1", "-c", "1",
                "-o", "%g" % (timeout_ms / 1000.0), "-1", bus.path]
    return Contestant("mbpoll", NO_SILENCE, command,
                      mbpoll_check(lambda count: count if answering else 0))


def case_answer(runner, tools, bus, rounds, table, keep):
    """247 slaves that answer at once: kortel against a bare master that
    keeps the same silence, and against the same master keeping none."""
    pause = pause_after_probe_us(115200)
    kortel = kortel_rtu(tools, bus, 1000, True)
    bare = bare_rtu(tools, bus, pause, 1000, True)
    busy = bare_rtu(tools, bus, 0, 1000, True)
    times = race(runner, [kortel, bare, busy], rounds)
    keep["answer"] = times["kortel"]["whole"]
    add_per_item(table, "answer", [kortel, bare, busy], times)
    add_startup(table, "answer", [kortel, bare, busy], times)
    per = times["kortel"]["per"]
    latency = [k - pause for k in per]
    table.add("answer", "kortel per address less the 2 ms silence", "us", latency)
    # The simulator's own reply time: the bare master's median from write to
    # complete reply, over the run in which it kept kortel's silence, so that
    # the simulator slept and woke as under kortel.
    sim_rtt = [float(re.search(r"rtt_median_us=([\d.]+)", r["stdout"]).group(1))
               for r in times[bare.name]["whole"]]
    table.add("answer", "simulator request->reply (bare master's median)", "us", sim_rtt)
    table.add("answer", "kortel latency beyond the simulator", "us",
              [k - s for k, s in zip(latency, sim_rtt)], "< 500 us", lambda m: m < 500)
    table.compare("answer", "kortel / bare C master, the same silence", per,
                  times[bare.name]["per"])


def case_ascii(runner, tools, workdir, runs, rounds, table):
    """Modbus ASCII at 9600-7E1, side by side with RTU at 9600-8N1."""
    baud, timeout = 9600, 20
    pause = pause_after_probe_us(baud)
    floor_s = ADDRESSES * (timeout * 1000 + pause) / 1e6
    framings = {"ascii": ["--framing=ascii", "-d", "7E1"], "rtu": ["-d", "8N1"]}
    silent = Bus(tools["sim"], workdir, "ASCIISILENT")
    addresses = [str(a) for a in range(1, ADDRESSES + 1)]
    ascii_bus = Bus(tools["sim"], workdir, "ASCIIANSWER", ["--framing", "ascii", *addresses])
    rtu_bus = Bus(tools["sim"], workdir, "RTU9600ANSWER", addresses)
    try:
        for name, options in framings.items():
            ratios, shares = [], []
            for _ in range(runs):
                r = runner.run([tools["kortel"], *options, "-b", baud, "-o", timeout,
                                silent.path])
                fail_unless(r["status"] == 1 and "Found 0 device(s)" in r["stderr"],
                            "a silent %s sweep finds nothing" % name, r)
                ratios.append(r["wall_us"] / 1e6 / floor_s)
                shares.append(100.0 * (r["user_us"] + r["sys_us"]) / r["wall_us"])
            table.add("ascii", "%s silent at 9600, %d ms: time/floor (%.3f s)"
                      % (name, timeout, floor_s), "", ratios, "<= 1.01", lambda m: m <= 1.01)
            table.add("ascii", "%s silent at 9600: CPU" % name, "%", shares, "< 1 %",
                      lambda m: m < 1.0)
        out = os.path.join(workdir, "alloc-ascii.txt")
        env = dict(os.environ, LD_PRELOAD=tools["alloc_count"], ALLOC_COUNT_FILE=out)
        counts = []
        for last in (10, ADDRESSES):
            if os.path.exists(out):
                os.unlink(out)
            r = runner.run([tools["kortel"], *framings["ascii"], "-b", baud, "-o", 5, "-t", last,
                            ascii_bus.path], env=env)
            fail_unless(os.path.exists(out), "allocation count written", r)
            with open(out) as f:
                calls = dict(line.split() for line in f if line.strip())
            counts.append(sum(int(calls[n]) for n in ("malloc", "calloc", "realloc", "aligned")))
        table.add("ascii", "ascii: heap allocations during the scan (247 - 10 addr.)", "",
                  [counts[1] - counts[0]], "0", lambda m: m == 0,
                  note="absolute counts: 10 addr. %d, 247 addr. %d" % tuple(counts))

        def kortel_at_9600(bus, options, name):
            def command(first, last):
                return [tools["kortel"], *options, "-b", baud, "-o", 1000, "-f", first, "-t",
                        last, bus.path]

            def check(r, count):
                fail_unless(r["status"] == 0 and found_lines(r) == count,
                            "kortel %s finds all %d slaves (found %d)"
                            % (name, count, found_lines(r)), r)
            return Contestant("kortel " + name, KORTEL_RTU_SILENCE.replace("2 ms", "4 ms"),
                              command, check)

        ascii_kortel = kortel_at_9600(ascii_bus, framings["ascii"], "ascii")
        rtu_kortel = kortel_at_9600(rtu_bus, framings["rtu"], "rtu")
        # The bare master speaks RTU at 9600: the simulator's own reply time.
        bare = bare_rtu(tools, rtu_bus, pause, 1000, True)
        times = race(runner, [ascii_kortel, rtu_kortel, bare], rounds)
        add_per_item(table, "ascii", [ascii_kortel, rtu_kortel, bare], times)
        sim_rtt = [float(re.search(r"rtt_median_us=([\d.]+)", r["stdout"]).group(1))
                   for r in times[bare.name]["whole"]]
        for c in (ascii_kortel, rtu_kortel):
            latency = [k - pause - s for k, s in zip(times[c.name]["per"], sim_rtt)]
            table.add("ascii", "%s latency beyond the simulator" % c.name, "us", latency,
                      "< 500 us", lambda m: m < 500)
    finally:
        silent.stop()
        ascii_bus.stop()
        rtu_bus.stop()


PLAN_BAUDS = (9600, 9600, 19200, 19200, 38400, 38400, 115200, 115200)


def case_plan(runner, tools, bus, runs, table):
    count, timeout = 30, 20

    def sweep_s(baud):
        return count * (timeout * 1000 + pause_after_probe_us(baud)) / 1e6

    full_floor = sum(sweep_s(b) for b in PLAN_BAUDS) + 7 * SETTLE_US / 1e6
    pty_ratio, full_ratio, swept_counts, refused_counts = [], [], [], []
    for _ in range(runs):
        r = runner.run([tools["kortel"], "-T", "-t", count, "-o", timeout, bus.path])
        fail_unless(r["status"] == 1, "-T sweep on a silent bus finds nothing", r)
        swept = [int(b) for b in re.findall(r"^\[\d+/8\] (\d+)-", r["stderr"], re.M)]
        refused = r["stderr"].count("Failed to reconfigure port to ")
        fail_unless(len(swept) + refused == 8, "every plan entry swept or refused", r)
        # The floor of what ran: one sweep per entry whose line was set, and
        # 50 ms per change of line that succeeded (every swept entry but the
        # first); a refused change costs no settling time.
        floor = sum(sweep_s(b) for b in swept) + (len(swept) - 1) * SETTLE_US / 1e6
        pty_ratio.append(r["wall_us"] / 1e6 / floor)
        full_ratio.append(r["wall_us"] / 1e6 / full_floor)
        swept_counts.append(len(swept))
        refused_counts.append(refused)
    swept_n = statistics.median(swept_counts)
    table.add("plan", "plan entries swept (of 8)", "", swept_counts,
              note="changes refused by the pty, per run: %s" % refused_counts)
    table.add("plan", "time/floor of what runs (%d sweeps, %d changes)" % (swept_n, swept_n - 1),
              "", pty_ratio, "<= 1.01", lambda m: m <= 1.01)
    table.add("plan", "time/floor of the full plan (%.3f s)" % full_floor, "", full_ratio)


def case_cost(runner, tools, silent_bus, answer_bus, runs, table, keep):
    r20 = keep["silent20"]
    share = [100.0 * (r["user_us"] + r["sys_us"]) / r["wall_us"] for r in r20]
    table.add("cost", "CPU (user+sys) / wall, silent 20 ms", "%", share, "< 1 %",
              lambda m: m < 1.0)
    peaks = [r["maxrss_kb"] / 1024.0 for rs in keep.values() for r in rs]
    table.add("cost", "peak resident memory, every scan above", "MiB", peaks, "< 2 MiB",
              lambda m: m < 2.0)

    out = os.path.join(runner.workdir, "alloc.txt")
    env = dict(os.environ, LD_PRELOAD=tools["alloc_count"], ALLOC_COUNT_FILE=out)

    def allocations(cmd):
        if os.path.exists(out):
            os.unlink(out)
        r = runner.run(cmd, env=env)
        fail_unless(os.path.exists(out), "allocation count written by %s" % cmd, r)
        with open(out) as f:
            calls = dict(line.split() for line in f if line.strip())
        allocating = ("malloc", "calloc", "realloc", "aligned")
        return sum(int(calls[name]) for name in allocating), r

    counts = {}
    for label, bus, opts in (("silent", silent_bus, ["-o", 5]),
                             ("answering", answer_bus, ["-o", 1000])):
        for last in (10, ADDRESSES):
            n, r = allocations([tools["kortel"], *opts, "-t", last, bus.path])
            if label == "answering":
                fail_unless(r["stdout"].count("Found slave") == last, "all slaves found", r)
            counts[(label, last)] = n
    during = [counts[(l, ADDRESSES)] - counts[(l, 10)] for l in ("silent", "answering")]
    table.add("cost", "heap allocations during the scan (247 - 10 addr.)", "", during, "0",
              lambda m: m == 0,
              note="absolute counts: %s" % ", ".join("%s %d addr. %d" % (l, a, n)
                                                     for (l, a), n in counts.items()))
    size = os.path.getsize(tools["stripped"])
    table.add("cost", "stripped binary", "KiB", [size / 1024.0])
    startup = []
    for _ in range(max(runs, 5) * 4):
        r = runner.run([tools["kortel"], "-h"])
        fail_unless(r["status"] == 0, "kortel -h", r)
        startup.append(r["wall_us"] / 1000.0)
    table.add("cost", "kortel -h, whole process", "ms", startup)
    # What any process costs to start and reap here, for scale.
    true = shutil.which("true") or "/bin/true"
    baseline = [runner.run([true])["wall_us"] / 1000.0 for _ in range(len(startup))]
    table.add("cost", "%s, whole process (for scale)" % true, "ms", baseline)


def startup_share(times, name):
    """The share of a program's whole run over every address that its
    start-up took, run by run, in %."""
    return [100.0 * s / w["wall_us"] for s, w in zip(times[name]["startup"], times[name]["whole"])]


def case_peer(runner, tools, mbpoll, silent_bus, answer_bus, runs, rounds, table):
    """mbpoll on the same buses, per address, beside kortel and the bare
    master. mbpoll keeps no silence between frames: its next request follows
    the previous reply or timeout at once (strace)."""
    pause = pause_after_probe_us(115200)
    # No slave: every address waits the whole timeout. A round takes about
    # 16 s, so this bus gets `runs` rounds.
    silent = [kortel_rtu(tools, silent_bus, 20, False),
              bare_rtu(tools, silent_bus, pause, 20, False),
              mbpoll_rtu(mbpoll, silent_bus, 20, False)]
    times = race(runner, silent, runs)
    add_per_item(table, "peer", silent, times, prefix="silent 20 ms: ", unit="ms")
    kortel = times["kortel"]["per"]
    table.compare("peer", "silent 20 ms: kortel / bare C master, the same silence", kortel,
                  times["bare C master"]["per"])
    table.compare("peer", "silent 20 ms: kortel less its silence / mbpoll",
                  [k - pause for k in kortel], times["mbpoll"]["per"])

    # 247 slaves that answer at once: a round takes about two seconds.
    answering = [kortel_rtu(tools, answer_bus, 1000, True),
                 bare_rtu(tools, answer_bus, pause, 1000, True),
                 bare_rtu(tools, answer_bus, 0, 1000, True),
                 mbpoll_rtu(mbpoll, answer_bus, 1000, True)]
    times = race(runner, answering, rounds)
    add_per_item(table, "peer", answering, times, prefix="answering: ")
    add_startup(table, "peer", answering, times, prefix="answering: ")
    table.add("peer", "answering: mbpoll's start-up, share of its whole run", "%",
              startup_share(times, "mbpoll"))
    # Neither keeps a silence: what libmodbus adds to a bare exchange.
    table.compare("peer", "answering: bare C master, no silence / mbpoll",
                  times["bare C master, no silence"]["per"], times["mbpoll"]["per"])
    # The silence's own 2 ms taken out, what is left of keeping it is the
    # two ends waking up after it: the same for kortel and the bare master.
    for name in ("kortel", "bare C master"):
        table.compare("peer", "answering: %s less its silence / mbpoll" % name,
                      [t - pause for t in times[name]["per"]], times["mbpoll"]["per"])


def kortel_tcp(tools, url, found):
    def command(first, last):
        return [tools["kortel"], "-o", 1000, "-f", first, "-t", last, url]

    def check(r, count):
        fail_unless(r["status"] == 0 and found_lines(r) == found(count),
                    "kortel finds %d units (found %d)" % (found(count), found_lines(r)), r)
    return Contestant("kortel", NO_SILENCE, command, check)


def raw_tcp(tools, port):
    """tcp_round_trip: write one request, poll, read the whole reply; no
    printing, no decoding."""
    def command(first, last):
        return [tools["tcp_round_trip"], port, first, last]

    def check(r, count):
        replies = re.search(r"replies=(\d+)", r["stdout"])
        fail_unless(r["status"] == 0 and replies is not None and int(replies.group(1)) == count,
                    "the raw round trip gets %d replies" % count, r)
    return Contestant("raw write-poll-read", NO_SILENCE, command, check)


def mbpoll_tcp(mbpoll, port, found):
    def command(first, last):
        return [mbpoll, "-m", "tcp", "-p", port, "-t", "4", "-a", "%d:%d" % (first, last), "-r", "1",
                "-c", "1", "-o", "1", "-1", "127.0.0.1"]

    def check(r, count):
        values = len(re.findall(r"^\[1\]:", r["stdout"], re.M))
        fail_unless(values == found(count), "mbpoll reads %d values (read %d)"
                    % (found(count), values), r)
    return Contestant("mbpoll", NO_SILENCE, command, check)


def tcp_race(runner, tools, mbpoll, url, port, found, rounds, table, case, target=None):
    """kortel, the raw round trip and mbpoll against one server, per unit;
    `found(count)` is how many of units 1..count answer with values."""
    racers = [kortel_tcp(tools, url, found), raw_tcp(tools, port)]
    if mbpoll:
        racers.append(mbpoll_tcp(mbpoll, port, found))
    times = race(runner, racers, rounds)
    add_per_item(table, case, racers, times, item="unit")
    # The round trip's own clock over its loop, without process start: the
    # difference of two runs must come to the same.
    inner = [float(re.search(r"per_unit_us=([\d.]+)", w["stdout"]).group(1))
             for w in times["raw write-poll-read"]["whole"]]
    table.add(case, "raw write-poll-read, per unit by its own clock", "us", inner)
    add_startup(table, case, racers, times)
    table.compare(case, "kortel / raw write-poll-read", times["kortel"]["per"],
                  times["raw write-poll-read"]["per"], target)
    if mbpoll:
        table.compare(case, "kortel / mbpoll", times["kortel"]["per"], times["mbpoll"]["per"])


def case_device(runner, tools, mbpoll, rounds, table):
    """Every unit answers: a libmodbus device on the loopback, one device
    that answers every unit identifier with its register 0."""
    if tools["libmodbus_server"] is None:
        print("bench: libmodbus is missing: the device case is left out", flush=True)
        return
    server = subprocess.Popen([tools["libmodbus_server"], "7"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        ready = server.stdout.readline().split()
        fail_unless(len(ready) == 2 and ready[0] == "ready", "the libmodbus device is ready",
                    {"stdout": " ".join(ready), "stderr": ""})
        port = ready[1]
        tcp_race(runner, tools, mbpoll, "tcp://127.0.0.1:" + port, port, lambda count: count,
                 rounds, table, "device", target=1.2)
    finally:
        server.terminate()
        server.wait(timeout=5)
        server.stdout.close()


def case_gateway(runner, tools, mbpoll, rounds, table):
    """A gateway with slaves 1, 100 and 247 behind it; every other unit is
    answered with exception 11 at once."""
    gateway = start_gateway(tools["sim"], ["1=11", "100=12", "247=13"])
    try:
        tcp_race(runner, tools, mbpoll, gateway.url, gateway.port,
                 lambda count: 1 if count == 1 else 3, rounds, table, "gateway")
    finally:
        gateway.close()


# The map case: a holding table whose layout the benchmark knows, so that
# each request's reply, and so the floor, follows from the simulator's log.

MAP_BAUD = 115200


def holed_table(seed=22):
    """Present ranges of a full table cut by holes of 1 to 5 absent registers
    into 10 ranges and 20 registers standing alone: range, lone, lone,
    range, ... from register 0, the last lone register at 65535."""
    import random
    rng = random.Random(seed)
    holes = [rng.randint(1, 5) for _ in range(29)]
    ranges_length = 65536 - 20 - sum(holes)
    lengths = [ranges_length // 10 + (1 if i < ranges_length % 10 else 0) for i in range(10)]
    pieces, at = [], 0
    for piece in range(30):
        length = lengths[piece // 3] if piece % 3 == 0 else 1
        pieces.append((at, at + length - 1))
        at += length + (holes[piece] if piece < 29 else 0)
    assert pieces[-1][1] == 65535, pieces[-1]
    return pieces


def ranges_text(ranges):
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def map_line(ranges):
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def map_floor_s(requests, present):
    """The least time those requests take at MAP_BAUD: each request's 8
    characters and its reply's (5 + 2 per register for a block whose every
    register is present, 5 for an exception) at 11 bits a character, and
    the silence after every exchange but the last."""
    characters = 0
    for function, start, count in requests:
        whole = all(present(a) for a in range(start, start + count))
        characters += 8 + (5 + 2 * count if whole else 5)
    wire_s = characters * 11 / MAP_BAUD
    return wire_s + (len(requests) - 1) * pause_after_probe_us(MAP_BAUD) / 1e6


def logged_reads(path):
    """(function, start, count) of each request in a simulator's log."""
    requests = []
    with open(path) as f:
        for line in f:
            b = bytes.fromhex(line)
            requests.append((b[1], b[2] << 8 | b[3], b[4] << 8 | b[5]))
    return requests


def case_map(runner, tools, workdir, runs, table):
    holed = holed_table()
    sparse = [(0, 99), (4950, 5049), (9900, 9999)]
    cases = [
        # label, ranges, span, target
        ("holed 0-65535", holed, (0, 65535), True),
        ("sparse 0-9999", sparse, (0, 9999), False),
    ]
    for label, ranges, (first, last), target in cases:
        present_set = set()
        for a, b in ranges:
            present_set.update(range(a, b + 1))
        log = os.path.join(workdir, "map.log")
        bus = Bus(tools["sim"], workdir, "MAP", ["--wire-time", "--log", log,
                                                   "1:regs=" + ranges_text(ranges)])
        try:
            counts, ratios, walls, floors = [], [], [], []
            for _ in range(runs):
                # Emptied in place: the simulator appends to the file it opened.
                open(log, "w").close()
                r = runner.run([tools["kortel"], "-f", 1, "-t", 1, "--map",
                                "--map-range=%d-%d" % (first, last), bus.path])
                shown = [(a, b) for a, b in ranges if a <= last and b >= first]
                fail_unless(r["status"] == 0 and "Map of slave   1 at 115200-8N1, holding: %s\n"
                            % map_line(shown) in r["stdout"], "the map is exact", r)
                requests = logged_reads(log)
                floor = map_floor_s(requests, present_set.__contains__)
                counts.append(len(requests) - 1)  # the scan's probe is no part of the map
                walls.append(r["wall_us"] / 1e6)
                floors.append(floor)
                ratios.append(r["wall_us"] / 1e6 / floor)
        finally:
            bus.stop()
        span = last - first + 1
        absent = span - len(present_set)
        table.add("map", "%s: requests of the map" % label, "", counts)
        if target:
            table.add("map", "%s: requests / one by one (%d)" % (label, span), "",
                      [c / span for c in counts], "<= 0.05", lambda m: m <= 0.05)
        else:
            table.add("map", "%s: requests / one by one (%d)" % (label, span), "",
                      [c / span for c in counts])
            least = absent + len(ranges)
            table.add("map", "%s: requests / least exact (%d)" % (label, least), "",
                      [c / least for c in counts])
        table.add("map", "%s: wall time" % label, "s", walls)
        table.add("map", "%s: floor of its requests" % label, "s", floors)
        table.add("map", "%s: time / floor" % label, "", ratios,
                  "<= 1.10" if target else "", (lambda m: m <= 1.10) if target else None)


# --------------------------------------------------------------------------

class SilentLines:
    """`count` pseudo-terminals on which nobody answers; what the scanner
    sends on them is read and dropped, so that their buffers never fill."""

    def __init__(self, count):
        import threading
        import tty
        self.pairs = []
        for _ in range(count):
            master, slave = os.openpty()
            tty.setraw(slave)
            self.pairs.append((master, slave))
        self.paths = [os.ttyname(slave) for _, slave in self.pairs]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()

    def drain(self):
        masters = [master for master, _ in self.pairs]
        while not self.stopping.is_set():
            ready, _, _ = select.select(masters, [], [], 0.2)
            for fd in ready:
                try:
                    os.read(fd, 4096)
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for master, slave in self.pairs:
            os.close(master)
            os.close(slave)


def case_parallel(runner, tools, runs, table):
    """N ports of 247 silent addresses at 20 ms, swept at once, against one
    such port alone."""
    lines = SilentLines(32)
    try:
        alone = []
        for _ in range(runs):
            r = runner.run([tools["kortel"], "-o", 20, lines.paths[0]])
            fail_unless(r["status"] == 1, "one silent port finds nothing", r)
            alone.append(r["wall_us"] / 1e6)
        slowest = statistics.median(alone)
        table.add("parallel", "one port alone, 247 silent addresses at 20 ms", "s", alone)
        for count in (2, 8, 32):
            ratios, shares, peaks = [], [], []
            for _ in range(runs):
                r = runner.run([tools["kortel"], "--parallel", "-o", 20, *lines.paths[:count]])
                fail_unless(r["status"] == 1 and "Found 0 device(s)" in r["stderr"],
                            "%d silent ports find nothing" % count, r)
                ratios.append(r["wall_us"] / 1e6 / slowest)
                shares.append(100.0 * (r["user_us"] + r["sys_us"]) / r["wall_us"] / count)
                peaks.append(r["maxrss_kb"] / 1024.0)
            table.add("parallel", "%d ports: time / one port's" % count, "", ratios, "<= 1.05",
                      lambda m: m <= 1.05)
            table.add("parallel", "%d ports: CPU per port (of one core)" % count, "%", shares,
                      "< 1 %", lambda m: m < 1.0)
            table.add("parallel", "%d ports: peak resident memory" % count, "MiB", peaks,
                      "< 4 MiB" if count == 32 else "", (lambda m: m < 4.0) if count == 32 else None)
        out = os.path.join(runner.workdir, "alloc.txt")
        env = dict(os.environ, LD_PRELOAD=tools["alloc_count"], ALLOC_COUNT_FILE=out)
        counts = []
        for last in (10, ADDRESSES):
            if os.path.exists(out):
                os.unlink(out)
            r = runner.run([tools["kortel"], "--parallel", "-o", 5, "-t", last, *lines.paths],
                           env=env)
            fail_unless(os.path.exists(out), "allocation count written", r)
            with open(out) as f:
                calls = dict(line.split() for line in f if line.strip())
            counts.append(sum(int(calls[name]) for name in ("malloc", "calloc", "realloc",
                                                              "aligned")))
        table.add("parallel", "32 ports: heap allocations during the scan (247 - 10 addr.)", "",
                  [counts[1] - counts[0]], "0", lambda m: m == 0,
                  note="absolute counts: 10 addr. %d, 247 addr. %d" % tuple(counts))
    finally:
        lines.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per case (default 5)")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help="rounds of the short per-address and per-unit races: answer, "
                             "answering peer, gateway, device (default %d)" % ROUNDS)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"),
                        help="Release build directory (default build-bench)")
    parser.add_argument("--csv", default=os.path.join(BENCH, "results.csv"),
                        help="where the table goes as CSV (default bench/results.csv)")
    parser.add_argument("--only",
                        default="silent,answer,plan,cost,peer,gateway,device,parallel,map,ascii",
                        help="comma-separated cases (cost needs silent)")
    parser.add_argument("--no-install", action="store_true",
                        help="do not install mbpoll when it is missing")
    args = parser.parse_args()
    cases = set(args.only.split(","))
    if "cost" in cases:
        cases.add("silent")

    tools = build(os.path.abspath(args.build_dir), os.cpu_count() or 2)
    mbpoll = find_mbpoll(not args.no_install) if cases & {"peer", "gateway", "device"} else None
    if "peer" in cases and not mbpoll:
        print("bench: mbpoll is not available; the peer case is left out", file=sys.stderr)
        cases.discard("peer")

    workdir = tempfile.mkdtemp(prefix="kortel-bench-")
    runner = Runner(tools, workdir)
    table = Table()
    keep = {}
    load_before = load_average()
    machine = Machine()
    started = time.monotonic()
    print("bench: %d runs per case, %d rounds per race, load average %s on %d cores"
          % (args.runs, args.rounds, load_before, os.cpu_count() or 0), flush=True)
    silent = Bus(tools["sim"], workdir, "SILENT")
    answering = Bus(tools["sim"], workdir, "ANSWER", [str(a) for a in range(1, ADDRESSES + 1)])
    try:
        if "silent" in cases:
            case_silent(runner, tools, silent, args.runs, table, keep)
        if "answer" in cases:
            case_answer(runner, tools, answering, args.rounds, table, keep)
        if "plan" in cases:
            case_plan(runner, tools, silent, args.runs, table)
        if "cost" in cases:
            case_cost(runner, tools, silent, answering, args.runs, table, keep)
        if "peer" in cases:
            case_peer(runner, tools, mbpoll, silent, answering, args.runs, args.rounds, table)
        if "gateway" in cases:
            case_gateway(runner, tools, mbpoll, args.rounds, table)
        if "device" in cases:
            case_device(runner, tools, mbpoll, args.rounds, table)
        if "parallel" in cases:
            case_parallel(runner, tools, args.runs, table)
        if "map" in cases:
            case_map(runner, tools, workdir, args.runs, table)
        if "ascii" in cases:
            case_ascii(runner, tools, workdir, args.runs, args.rounds, table)
    finally:
        silent.stop()
        answering.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    busy = 100.0 * machine.busy_share()
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    meta = {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "source": commit or "unknown",
        "host": "%s, %d cores, kernel %s" % (os.uname().machine, os.cpu_count() or 0,
                                             os.uname().release),
        "load average (1 min) before/after": "%s / %s" % (load_before, load_average()),
        "machine busy during the run": "%.1f %% of all cores" % busy,
        "duration": "%.0f s" % (time.monotonic() - started),
        "runs per case": args.runs,
        "rounds per race": args.rounds,
    }
    table.print()
    print()
    for key, value in meta.items():
        print("%s: %s" % (key, value))
    if busy > 10:
        print("bench: the machine was busy with other work during the run; "
              "the figures may be inflated: run again when it is idle", file=sys.stderr)
    table.write_csv(args.csv, meta)
    print("written: %s" % args.csv)


if __name__ == "__main__":
    main()
