"""--parallel: every port of a run swept at the same time. Whatever the
order the slaves are found in, the run finds what a run of one port after
the other finds, with the same table; each line is written whole; a faulty
port never holds the others back; a signal stops them all."""

import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import termios
import time
import unittest

from harness import KORTEL, SIM, Sim, run_kortel, write_fault_env
from sim_gateway import SimGateway

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from test_pymodbus_tcp import SLAVES as PEER_SLAVES, Peer  # noqa: E402

FOUND = re.compile(rb"Found slave +(\d+) at (\S+?)( on (\S+))?:(( \[\d+\]=\d+)+| exception \d+ "
                   rb"\([a-z ]+\))")


def results_table(err):
    """The rows of the table at the end of standard error."""
    table = err.split(b"=== Scan results ===\n", 1)[1]
    return table.split(b"\n\n", 1)[0]


def without_port(line):
    """A found or map line as a run of one port at a time writes it."""
    return re.sub(rb" on \S+?(?=: |, (?:holding|input|coils|discrete)\b)", b"", line, count=1)


class Buses:
    """Four simulated serial buses and two gateways: the simulator's and a
    pymodbus TCP server."""

    def __init__(self, test, slaves_per_bus=None):
        default = [("1=11,12", "9:exception=2"), ("2=22", "30=300"), ("3=33",), ("4=44", "40=400")]
        self.sims = []
        for slaves in slaves_per_bus or default:
            sim = Sim(*slaves)
            sim.__enter__()
            test.addCleanup(sim.__exit__, None, None, None)
            self.sims.append(sim)
        self.gateway = SimGateway(SIM, "tcp", "5=55", "6=66,67", options=["--absent", "exception"])
        test.addCleanup(self.gateway.close)
        self.peer = Peer(test, "127.0.0.1", "tcp")
        self.ports = [sim.path for sim in self.sims] + [
            self.gateway.url, "tcp://127.0.0.1:%d" % self.peer.port]


class ParallelRuns(unittest.TestCase):
    def test_the_same_slaves_values_and_table_as_one_port_after_another(self):
        buses = Buses(self)
        args = ["-t", "50", "-o", "40", "--exceptions", "-R", *buses.ports]
        started = time.monotonic()
        rc_one, out_one, err_one = run_kortel(*args, timeout=120)
        one_after_another = time.monotonic() - started
        started = time.monotonic()
        rc_all, out_all, err_all = run_kortel("--parallel", *args, timeout=120)
        took = time.monotonic() - started
        self.assertEqual((rc_one, rc_all), (0, 0), err_all)
        lines = out_all.splitlines()
        for line in lines:
            match = FOUND.fullmatch(line)
            self.assertIsNotNone(match, line)
            self.assertIsNotNone(match[4], line)  # the port is named
        self.assertEqual(sorted(without_port(line) for line in lines), sorted(out_one.splitlines()))
        # The peer's own registers are among them, as pymodbus serves them.
        for unit, values in PEER_SLAVES.items():
            self.assertIn(("Found slave %3d at tcp on tcp://127.0.0.1:%d: [0]=%d"
                           % (unit, buses.peer.port, values[0])).encode(), lines)
        self.assertEqual(results_table(err_all), results_table(err_one))
        self.assertEqual(err_all.splitlines()[-1], err_one.splitlines()[-1].replace(
            re.search(rb"done in (\d\d:\d\d)", err_one)[1],
            re.search(rb"done in (\d\d:\d\d)", err_all)[1]))
        self.assertIn(b"Found 11 device(s).", err_all)
        # Six ports of 50 addresses at 40 ms each take 12 s one after the
        # other; at once, about as long as one. Both runs are slowed alike on
        # a busy machine, so the one is measured against the other.
        self.assertLess(took, 0.6 * one_after_another,
                        "the ports were not swept at the same time (%.1f s against %.1f s)"
                        % (took, one_after_another))

    def test_lines_are_never_interleaved_with_many_slaves_answering_at_once(self):
        # Every address of each bus answers, so that a long timeout costs
        # nothing, and no reply may be missed on a busy machine: 200 slaves
        # answering at once on four ports.
        buses = [tuple("%d=%d,%d" % (a, a * 10 + b, b) for a in range(1, 51)) for b in range(4)]
        sims = Buses(self, slaves_per_bus=buses)
        for mode in ("text", "json"):
            with self.subTest(mode):
                options = ["--json"] if mode == "json" else []
                rc, out, err = run_kortel("--parallel", "-c", "2", "-t", "50", "-o", "500",
                                          *options, *sims.ports[:4], timeout=120)
                self.assertEqual(rc, 0, err)
                lines = out.splitlines()
                if mode == "text":
                    self.assertEqual(len(lines), sum(len(b) for b in buses))
                    for line in lines:
                        self.assertIsNotNone(FOUND.fullmatch(line), line)
                else:
                    events = [json.loads(line) for line in lines]
                    slaves = [e for e in events if e["event"] == "slave"]
                    self.assertEqual(len(slaves), sum(len(b) for b in buses))
                    bus_of = {port: b for b, port in enumerate(sims.ports[:4])}
                    for e in slaves:
                        b = bus_of[e["port"]]
                        self.assertEqual(e["values"], [e["address"] * 10 + b, b])
                    self.assertEqual(sorted(e["port"] for e in events if e["event"] == "port"),
                                     sorted(sims.ports[:4]))
                    self.assertEqual(events[-1]["event"], "done")

    def test_faulty_ports_do_not_hold_the_others_back(self):
        with Sim("1=1", options=["--hangup-after", "2"]) as unplugged, \
                Sim("2=2") as refusing, Sim("3=3") as in_use, Sim("4=44", "200=2") as good:
            holder = os.open(in_use.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                started = time.monotonic()
                rc, out, err = run_kortel(
                    "--parallel", "-o", "20", unplugged.path, refusing.path, in_use.path,
                    good.path, env=write_fault_env("eio", only=os.path.realpath(refusing.path)))
                took = time.monotonic() - started
            finally:
                os.close(holder)
        self.assertEqual(rc, 0, err)
        text = out.decode()
        self.assertIn("Found slave   4 at 115200-8N1 on %s: [0]=44\n" % good.path, text)
        self.assertIn("Found slave 200 at 115200-8N1 on %s: [0]=2\n" % good.path, text)
        self.assertIn("Found slave   1 at 115200-8N1 on %s: [0]=1\n" % unplugged.path, text)
        self.assertNotIn(refusing.path, text)
        errors = err.decode()
        self.assertIn("kortel: skipping %s (in use by another program)\n" % in_use.path, errors)
        self.assertIn("kortel: 3 consecutive write errors on %s" % refusing.path, errors)
        self.assertIn("Found 3 device(s).", errors)
        # 247 addresses at 20 ms on the good port: about 5 s, the others
        # ending sooner beside it.
        self.assertLess(took, 20)

    def test_a_signal_stops_every_port_and_restores_each(self):
        with Sim("1=1") as a, Sim("2=2") as b, Sim("3=3") as c:
            ports = [a.path, b.path, c.path]
            before = []
            for path in ports:
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                before.append(termios.tcgetattr(fd))
                os.close(fd)
            proc = subprocess.Popen([KORTEL, "--parallel", "-o", "200", *ports],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(1.5)  # each port is past its slave, 200 ms an address
            signalled = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
            took = time.monotonic() - signalled
            after = []
            for path in ports:
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                after.append(termios.tcgetattr(fd))
                os.close(fd)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(sorted(without_port(line) for line in out.splitlines()),
                         [b"Found slave   1 at 115200-8N1: [0]=1",
                          b"Found slave   2 at 115200-8N1: [0]=2",
                          b"Found slave   3 at 115200-8N1: [0]=3"])
        self.assertIn(b"kortel: interrupted. Found 3 device(s)", err)
        self.assertEqual(after, before)
        # Within one wait of each port: 200 ms, with room for a busy machine.
        self.assertLess(took, 3)

    def test_one_port_runs_as_without_it_but_for_the_port_in_the_found_line(self):
        with Sim("3=33", "7:exception=2") as sim:
            rc_one, out_one, err_one = run_kortel("-t", "10", "-o", "20", "--exceptions", sim.path)
            rc_par, out_par, err_par = run_kortel("--parallel", "-t", "10", "-o", "20",
                                                  "--exceptions", sim.path)
        self.assertEqual((rc_par, rc_one), (0, 0))
        self.assertEqual(out_par, out_one.replace(b":", (" on %s:" % sim.path).encode()))
        strip_time = lambda err: re.sub(rb"\d\d:\d\d", b"MM:SS", err)
        self.assertEqual(strip_time(err_par), strip_time(err_one))

    def test_maps_of_ports_swept_at_once_name_their_port(self):
        with Sim("3=1,2:regs=0-3,7,20-400") as a, Sim("3=5:regs=0,9-12", "8=1:regs=0-1") as b:
            args = ["-t", "10", "-o", "40", "--map", "--map-range=0-500", a.path, b.path]
            rc_one, out_one, err_one = run_kortel(*args, timeout=120)
            rc_all, out_all, err_all = run_kortel("--parallel", *args, timeout=120)
        self.assertEqual((rc_one, rc_all), (0, 0), err_all)
        maps = [line for line in out_all.splitlines() if line.startswith(b"Map of slave")]
        self.assertEqual(sorted(maps), sorted([
            b"Map of slave   3 at 115200-8N1 on %s, holding: 0-3, 7, 20-400" % a.path.encode(),
            b"Map of slave   3 at 115200-8N1 on %s, holding: 0, 9-12" % b.path.encode(),
            b"Map of slave   8 at 115200-8N1 on %s, holding: 0-1" % b.path.encode()]))
        # Found lines and maps alike, as one port after the other has them.
        self.assertEqual(sorted(without_port(line) for line in out_all.splitlines()),
                         sorted(out_one.splitlines()))
        # Each map's line on standard error names its port and starts a line
        # of its own, never the end of the run's progress line.
        done = re.findall(rb"(.?)Mapping slave +\d+ on (\S+), holding 0-500: \d+ request\(s\), "
                          rb"501 covered in \d+\.\d{3} s\n", err_all)
        self.assertEqual(len(done), 3, err_all)
        for before, port in done:
            self.assertIn(before, (b"", b"\n"), err_all)
            self.assertIn(port, (a.path.encode(), b.path.encode()))

    def test_stop_at_the_first_slave_stops_every_port(self):
        with Sim("1=1") as a, Sim() as b, Sim() as c:
            started = time.monotonic()
            rc, out, err = run_kortel("--parallel", "-S", "--json", "-o", "100", a.path, b.path,
                                      c.path)
            took = time.monotonic() - started
        self.assertEqual(rc, 0, err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([e["address"] for e in events if e["event"] == "slave"], [1])
        self.assertEqual(events[-1], {"event": "done", "found": 1,
                                      "elapsed_seconds": events[-1]["elapsed_seconds"],
                                      "stopped": True, "interrupted": False})
        self.assertIn(b"kortel: stopped (-S). Found 1 device(s)", err)
        self.assertLess(took, 10)  # not 247 addresses at 100 ms on the silent ports


class StandardErrorAtOnce(unittest.TestCase):
    """With several ports at once, every line on standard error about one
    port names it, as its found lines do; the ports' headers and banners
    come first, in port order; the progress counts the ports as they end
    and names the running ones by path."""

    def test_each_line_names_its_port_and_the_banners_come_in_order(self):
        with Sim("1=1") as a, Sim("2=2") as b, Sim() as c:
            ports = [a.path, b.path, c.path]
            # 8E1 is refused by a pty (it cannot hold even parity, and
            # nothing else changes): each port says so, naming itself.
            rc, out, err = run_kortel("--parallel", "--formats=8N1,8E1", "--bauds=9600,19200",
                                      "-t", "5", "-o", "30", *ports)
        err = err.decode()
        self.assertEqual(rc, 0, err)
        # Headers and banners first, in the order of the ports.
        banners = "".join(
            "\n=== Port %s [%d/3] ===\n"
            "kortel: universal scan on %s, addresses 1-5, timeout 30ms\n"
            "kortel: scanning 4 combination(s), ETA ~00:00\n"
            "kortel: reading 1 register(s) starting at 0\n\n" % (path, i + 1, path)
            for i, path in enumerate(ports))
        self.assertTrue(err.startswith(
            "kortel: scanning for Modbus RTU slaves (addresses 1-5).\n"
            "kortel: use only on ports where Modbus sensors are expected.\n\n" + banners), err)
        headers = re.findall(r"\n\[(\d)/4\] (\S+?)(?: on (\S+))?  \(", err)
        self.assertEqual(sorted(headers), sorted((i, line, path) for path in ports
                                                 for i, line in (("1", "9600-8N1"),
                                                                 ("3", "19200-8N1"))))
        failed = re.findall(r"Failed to reconfigure port to (\S+?)(?: on (\S+))?\n", err)
        self.assertEqual(sorted(failed), sorted((line, path) for path in ports
                                                for line in ("9600-8E1", "19200-8E1")))
        # Every line but the progress ends whole: none starts mid-progress.
        for line in err.split("\n"):
            if "\r" in line:
                self.assertRegex(line.rsplit("\r", 1)[1],
                                 r"^\d/3 port\(s\) done(; .*)? *$")

    def test_the_progress_counts_ports_as_they_end_and_names_them(self):
        with Sim("1=1") as a, Sim() as b:
            rc, out, err = run_kortel("--parallel", "-t", "30", "-o", "20", a.path, b.path)
        err = err.decode()
        self.assertEqual(rc, 0, err)
        progress = [line.rstrip() for line in re.split(r"[\r\n]", err) if "port(s) done" in line]
        self.assertTrue(progress, err)
        self.assertEqual(progress[-1], "2/2 port(s) done")
        done = [int(line.split("/")[0]) for line in progress]
        self.assertEqual(done, sorted(done))
        self.assertIn(1, done)
        running = [line for line in progress if "; " in line]
        self.assertTrue(running)
        for line in running:
            for entry in line.split("; ", 1)[1].split(", "):
                name, position = entry.rsplit(" ", 1)
                self.assertRegex(position, r"^\d+/30$")
                # A path, or the end of one that only that port's path holds.
                if name not in (a.path, b.path):
                    self.assertTrue(name.startswith(".."), entry)
                    self.assertEqual([p for p in (a.path, b.path) if name[2:] in p], [a.path]
                                     if name[2:] in a.path else [b.path], entry)

    def test_listening_names_the_port_of_each_summary(self):
        poll = ["--poll", "1:3:0:1", "--poll", "9:3:0:1", "--poll-period", "40"]
        with Sim("1=1", options=poll) as a, Sim("1=2", options=poll) as b:
            rc, out, err = run_kortel("--parallel", "--passive", "-b", "19200", "-o", "50",
                                      "--listen-time=1000", a.path, b.path)
        err = err.decode()
        self.assertEqual(rc, 0, err)
        for path in (a.path, b.path):
            self.assertRegex(err, r"\nkortel: heard at 19200-8N1 on %s: \d+ frame\(s\), "
                                  r"[1-9]\d* exchange\(s\)" % re.escape(path))
            self.assertRegex(err, r"\nkortel: address 9 at 19200-8N1 on %s was asked \d+ "
                                  r"time\(s\) and never answered\n" % re.escape(path))
        self.assertNotRegex(err, r"heard at 19200-8N1: ")

    def test_the_trace_names_the_port_of_each_frame(self):
        with Sim("1=1") as a, Sim("2=2") as b:
            rc, out, err = run_kortel("--parallel", "--trace", "-t", "2", "-o", "30", a.path,
                                      b.path)
        err = err.decode()
        self.assertEqual(rc, 0, err)
        frames = re.findall(r"^\[ *\d+\.\d{3}\] (\S+) (>>|<<) ([0-9A-F ]+)$", err, re.M)
        self.assertIn((a.path, ">>", "01 03 00 00 00 01 84 0A"), frames)
        self.assertIn((b.path, ">>", "02 03 00 00 00 01 84 39"), frames)
        self.assertIn((a.path, "<<", "01 03 02 00 01 79 84"), frames)
        self.assertIn((b.path, "<<", "02 03 02 00 02 7D 85"), frames)
        self.assertEqual(len(frames), 4 + 2)
        # A run of one port keeps its trace as it is.
        with Sim("1=1") as a:
            rc, out, err = run_kortel("--trace", "-t", "1", "-o", "30", a.path)
        self.assertRegex(err.decode(), r"\n\[ *\d+\.\d{3}\] >> 01 03 00 00 00 01 84 0A\n")


class RepeatedPorts(unittest.TestCase):
    """A port named twice would be swept once and then found held by the
    run itself: refused before anything is opened or sent."""

    def test_a_port_named_twice_is_refused_before_anything_is_opened(self):
        with Sim("1=1") as sim, Sim("2=2") as other:
            link = os.path.join(sim.tmpdir, "by-id-link")
            os.symlink(sim.pts, link)
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            before = termios.tcgetattr(fd)
            os.close(fd)
            cases = [
                ([sim.path, other.path, sim.path],
                 'Error: --parallel takes each port once, not "%s" twice\n' % sim.path),
                ([sim.path, other.path, link],
                 'Error: --parallel takes each port once: "%s" and "%s" are the same port\n'
                 % (sim.path, link)),
                (["-p", "%s,%s" % (other.path, sim.pts), sim.path],
                 'Error: --parallel takes each port once: "%s" and "%s" are the same port\n'
                 % (sim.pts, sim.path)),
            ]
            for ports, message in cases:
                with self.subTest(ports=ports):
                    rc, out, err = run_kortel("--parallel", "-t", "3", "-o", "20", *ports)
                    self.assertEqual((rc, out, err.decode()), (1, b"", message))
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.assertEqual(termios.tcgetattr(fd), before)
            os.close(fd)
            self.assertEqual((sim.requests(), other.requests()), ([], []))

    def test_without_parallel_a_port_named_twice_is_swept_twice(self):
        with Sim("1=1") as sim:
            # Every address answers: a long timeout costs nothing, and spares
            # a busy machine a reply counted late.
            rc, out, err = run_kortel("-t", "2", "-o", "500", sim.path, sim.path)
        self.assertEqual((rc, out), (0, b"Found slave   1 at 115200-8N1: [0]=1\n" * 2), err)


if __name__ == "__main__":
    unittest.main()
