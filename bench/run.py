#!/usr/bin/python3
"""Measures kortel's scan against its timing floor and against mbpoll.

A scan is a chain of waits that the protocol dictates: per address the reply
timeout (or the reply itself) and the silence after the probe, per change of
line a 50 ms settling time. This script builds kortel and kortel-sim in
Release mode in a build directory of its own, serves simulated buses on
pseudo-terminals and times whole kortel processes on them, several runs per
case, then prints one table (median and min..max of every figure) and writes
it as CSV.

Cases:
  silent   247 addresses, no slave, timeouts 5, 20 and 100 ms:
           wall time / (247 x (timeout + pause after a probe))
  answer   247 slaves that answer at once, timeout 1000 ms: wall time per
           address less the pause (the completion latency), next to the
           simulator's own request->reply time taken by a minimal C master
  plan     -T over addresses 1..30, timeout 20 ms: wall time / floor of what
           runs on a pseudo-terminal, and / the floor of the full plan
  cost     CPU share of the 20 ms silent sweep, peak resident memory, heap
           allocations during the scan, stripped size, start-up time of -h
  peer     mbpoll reading the same 247 addresses on the same bus with the
           same timeout, paired run by run with kortel
  gateway  247 units through a simulated Modbus TCP gateway on the loopback
           that answers absent units with exception 11: wall time per unit
           against the loopback round trip of one request, and mbpoll over
           the same units
  map      --map of a holding table at 115200 baud on a simulated line that
           takes the time a real one would (kortel-sim --wire-time): a full
           table cut by holes into 10 ranges and 20 lone registers, and a
           sparse one of three ranges in 0-9999; requests against reading
           one by one and against the least an exact search needs, wall
           time against the floor of those requests

Usage: bench/run.py [--runs N] [--build-dir DIR] [--csv FILE] [--only CASE,...]
Standard library only; needs cmake, a C compiler, and mbpoll for the peer
case (installed with apt-get when missing and allowed).
"""

import argparse
import csv
import os
import re
import select
import shutil
import signal
import socket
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


def round_trip_us(address, count=500):
    """The median time of one request and its exception-11 reply on a
    connection of its own to the gateway at address: the floor of a unit
    through that gateway."""
    times = []
    with socket.create_connection(address) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for n in range(count):
            request = bytes([n >> 8 & 0xFF, n & 0xFF, 0, 0, 0, 6, 200, 3, 0, 0, 0, 1])
            start = time.perf_counter()
            s.sendall(request)
            reply = b""
            while len(reply) < 9:
                chunk = s.recv(64)
                if not chunk:
                    sys.exit("bench: the gateway closed the connection")
                reply += chunk
            times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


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


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, figure, unit, values, target="", met=None, note=""):
        values = list(values)
        # Whole counts keep a whole median: the lower middle for an even count.
        middle = (statistics.median_low if all(isinstance(v, int) for v in values)
                  else statistics.median)
        row = {
            "case": case,
            "figure": figure,
            "unit": unit,
            "median": middle(values),
            "min": min(values),
            "max": max(values),
            "runs": len(values),
            "target": target,
            "met": "" if met is None else ("yes" if met(middle(values)) else "NO"),
            "note": note,
        }
        self.rows.append(row)
        print("  %-8s %-44s %s" % (case, figure, fmt_spread(row)), flush=True)

    def print(self):
        print()
        head = ("case", "figure", "median", "min..max", "target", "met")
        lines = [(r["case"], r["figure"], fmt(r["median"], r["unit"]),
                  "%s..%s" % (fmt(r["min"], ""), fmt(r["max"], "")), r["target"], r["met"])
                 for r in self.rows]
        widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
        for line in (head, *lines):
            print("  ".join(str(x).ljust(w) for x, w in zip(line, widths)).rstrip())

    def write_csv(self, path, meta):
        with open(path, "w", newline="") as f:
            for key, value in meta.items():
                f.write("# %s: %s\n" % (key, value))
            writer = csv.DictWriter(f, fieldnames=["case", "figure", "unit", "median", "min", "max",
                                                   "runs", "target", "met", "note"])
            writer.writeheader()
            for row in self.rows:
                out = dict(row)
                for key in ("median", "min", "max"):
                    out[key] = fmt(row[key], "")
                writer.writerow(out)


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


def fmt_spread(row):
    return "%s (%s..%s)" % (fmt(row["median"], row["unit"]), fmt(row["min"], ""),
                            fmt(row["max"], ""))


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


def minimal_master(tools, bus, pause_us):
    t = subprocess.run([tools["reply_time"], bus.path, "1", str(ADDRESSES), str(pause_us)],
                       capture_output=True, text=True)
    m = dict(re.findall(r"(\w+)=([\d.]+)", t.stdout))
    fail_unless(t.returncode == 0 and m.get("replies") == str(ADDRESSES),
                "minimal master gets %d replies: %s %s" % (ADDRESSES, t.stdout, t.stderr))
    return m


def case_answer(runner, tools, bus, runs, table, keep):
    pause = pause_after_probe_us(115200)
    latency, sim_rtt, tiny_loop, tiny_busy = [], [], [], []
    for _ in range(runs):
        r = runner.run([tools["kortel"], "-o", 1000, bus.path])
        found = r["stdout"].count("Found slave")
        fail_unless(r["status"] == 0 and found == ADDRESSES,
                    "answering sweep finds all %d slaves (found %d)" % (ADDRESSES, found), r)
        latency.append(r["wall_us"] / ADDRESSES - pause)
        keep.setdefault("answer", []).append(r)
        # The simulator's own reply time, on the same bus and pty, with the
        # same pause between requests so it sleeps and wakes as under kortel.
        m = minimal_master(tools, bus, pause)
        sim_rtt.append(float(m["rtt_median_us"]))
        tiny_loop.append(float(m["loop_us"]) / ADDRESSES - pause)
        # The same requests back to back, as a master that keeps no silence
        # between frames sends them: both ends stay awake.
        m = minimal_master(tools, bus, 0)
        tiny_busy.append(float(m["loop_us"]) / ADDRESSES)
    table.add("answer", "kortel time per address less pause", "us", latency)
    table.add("answer", "simulator request->reply (minimal master)", "us", sim_rtt)
    table.add("answer", "minimal master per address less pause", "us", tiny_loop)
    table.add("answer", "minimal master per address, no pause", "us", tiny_busy)
    beyond = [k - s for k, s in zip(latency, sim_rtt)]
    table.add("answer", "kortel latency beyond the simulator", "us", beyond, "< 500 us",
              lambda m: m < 500)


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


def case_peer(runner, tools, mbpoll, silent_bus, answer_bus, runs, table):
    pauses_s = ADDRESSES * pause_after_probe_us(115200) / 1e6
    for label, bus, k_timeout, m_timeout, found in (("silent", silent_bus, 20, "0.02", 0),
                                                    ("answering", answer_bus, 1000, "1", ADDRESSES)):
        ratios, k_net, m_times = [], [], []
        for _ in range(runs):
            k = runner.run([tools["kortel"], "-o", k_timeout, bus.path])
            fail_unless(k["stdout"].count("Found slave") == found, "kortel finds %d" % found, k)
            m = runner.run([mbpoll, "-m", "rtu", "-b", "115200", "-d", "8", "-s", "1", "-P", "none",
                            "-t", "4", "-a", "1:%d" % ADDRESSES, "-r", "1", "-c", "1",
                            "-o", m_timeout, "-1", bus.path])
            values = len(re.findall(r"^\[1\]:", m["stdout"], re.M))
            fail_unless(values == found, "mbpoll reads %d values (read %d)" % (found, values), m)
            timeouts = m["stderr"].count("Connection timed out")
            fail_unless(timeouts == ADDRESSES - found,
                        "mbpoll times out at %d addresses (at %d)" % (ADDRESSES - found, timeouts), m)
            net = k["wall_us"] / 1e6 - pauses_s
            k_net.append(net)
            m_times.append(m["wall_us"] / 1e6)
            ratios.append(net / (m["wall_us"] / 1e6))
        table.add("peer", "%s, timeout %d ms: kortel less pauses" % (label, k_timeout), "s", k_net)
        table.add("peer", "%s, timeout %d ms: mbpoll -a 1:247" % (label, k_timeout), "s", m_times)
        table.add("peer", "%s, timeout %d ms: ratio kortel/mbpoll" % (label, k_timeout), "",
                  ratios)


def case_device(runner, tools, mbpoll, runs, table):
    """Every unit answers: a libmodbus device on the loopback, against the
    floor of a bare write-poll-read per unit and against mbpoll."""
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
        per_unit, floors, ratios, m_per_unit = [], [], [], []
        for _ in range(runs):
            t = subprocess.run([tools["tcp_round_trip"], port, "1", str(ADDRESSES)],
                               capture_output=True, text=True, check=True)
            floor = float(re.search(r"per_unit_us=([\d.]+)", t.stdout).group(1))
            k = runner.run([tools["kortel"], "-o", 1000, "tcp://127.0.0.1:" + port])
            fail_unless(k["stdout"].count("Found slave") == ADDRESSES,
                        "kortel finds every unit of the device", k)
            unit = k["wall_us"] / ADDRESSES
            per_unit.append(unit)
            floors.append(floor)
            ratios.append(unit / floor)
            if mbpoll:
                m = runner.run([mbpoll, "-m", "tcp", "-p", port, "-t", "4", "-a",
                                "1:%d" % ADDRESSES, "-r", "1", "-c", "1", "-o", "1", "-1",
                                "127.0.0.1"])
                values = len(re.findall(r"^\[1\]:", m["stdout"], re.M))
                fail_unless(values == ADDRESSES, "mbpoll reads every unit (read %d)" % values, m)
                m_per_unit.append(m["wall_us"] / ADDRESSES)
        table.add("device", "kortel per answering unit (libmodbus)", "us", per_unit)
        table.add("device", "write-poll-read floor per unit", "us", floors)
        table.add("device", "kortel per unit / floor", "", ratios)
        if m_per_unit:
            table.add("device", "mbpoll per unit, the same device", "us", m_per_unit)
            table.add("device", "ratio kortel/mbpoll", "",
                      [k / m for k, m in zip(per_unit, m_per_unit)])
    finally:
        server.terminate()
        server.wait(timeout=5)


def case_gateway(runner, tools, mbpoll, runs, table):
    gateway = start_gateway(tools["sim"], ["1=11", "100=12", "247=13"])
    try:
        per_unit, ratios, floors, m_per_unit = [], [], [], []
        for _ in range(runs):
            floor = round_trip_us(gateway.address)
            k = runner.run([tools["kortel"], "-o", 1000, gateway.url])
            fail_unless(k["status"] == 0 and k["stdout"].count("Found slave") == 3,
                        "kortel finds the 3 slaves behind the gateway", k)
            unit = k["wall_us"] / ADDRESSES
            per_unit.append(unit)
            floors.append(floor)
            ratios.append(unit / floor)
            if mbpoll:
                m = runner.run([mbpoll, "-m", "tcp", "-p", gateway.port, "-t", "4",
                                "-a", "1:%d" % ADDRESSES, "-r", "1", "-c", "1", "-o", "1", "-1",
                                "127.0.0.1"])
                values = len(re.findall(r"^\[1\]:", m["stdout"], re.M))
                fail_unless(values == 3, "mbpoll reads the 3 slaves (read %d)" % values, m)
                m_per_unit.append(m["wall_us"] / ADDRESSES)
        table.add("gateway", "kortel per unit, 247 units (exception 11)", "us", per_unit)
        table.add("gateway", "loopback round trip of one request", "us", floors)
        table.add("gateway", "kortel per unit / round trip", "", ratios)
        if m_per_unit:
            table.add("gateway", "mbpoll per unit, the same units", "us", m_per_unit)
            table.add("gateway", "ratio kortel/mbpoll", "",
                      [k / m for k, m in zip(per_unit, m_per_unit)])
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
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"),
                        help="Release build directory (default build-bench)")
    parser.add_argument("--csv", default=os.path.join(BENCH, "results.csv"),
                        help="where the table goes as CSV (default bench/results.csv)")
    parser.add_argument("--only",
                        default="silent,answer,plan,cost,peer,gateway,device,parallel,map",
                        help="comma-separated cases (cost needs silent)")
    parser.add_argument("--no-install", action="store_true",
                        help="do not install mbpoll when it is missing")
    args = parser.parse_args()
    cases = set(args.only.split(","))
    if "cost" in cases:
        cases.add("silent")

    tools = build(os.path.abspath(args.build_dir), os.cpu_count() or 2)
    mbpoll = find_mbpoll(not args.no_install) if cases & {"peer", "gateway"} else None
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
    print("bench: %d runs per case, load average %s on %d cores"
          % (args.runs, load_before, os.cpu_count() or 0), flush=True)
    silent = Bus(tools["sim"], workdir, "SILENT")
    answering = Bus(tools["sim"], workdir, "ANSWER", [str(a) for a in range(1, ADDRESSES + 1)])
    try:
        if "silent" in cases:
            case_silent(runner, tools, silent, args.runs, table, keep)
        if "answer" in cases:
            case_answer(runner, tools, answering, args.runs, table, keep)
        if "plan" in cases:
            case_plan(runner, tools, silent, args.runs, table)
        if "cost" in cases:
            case_cost(runner, tools, silent, answering, args.runs, table, keep)
        if "peer" in cases:
            case_peer(runner, tools, mbpoll, silent, answering, args.runs, table)
        if "gateway" in cases:
            case_gateway(runner, tools, mbpoll, args.runs, table)
        if "device" in cases:
            case_device(runner, tools, mbpoll, args.runs, table)
        if "parallel" in cases:
            case_parallel(runner, tools, args.runs, table)
        if "map" in cases:
            case_map(runner, tools, workdir, args.runs, table)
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
