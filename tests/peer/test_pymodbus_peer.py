"""kortel against slaves served by pymodbus, an independent Modbus stack; a
scan's capture file decoded by tshark.

Each test makes a fresh pty pair with socat, serves unit ids 7 and 42 with
modbus_peer_server.py on one end and runs the scanner named by the
environment variable KORTEL_BIN on the other end.

Run from this directory with Debian's interpreter, which has pymodbus:
    KORTEL_BIN=/path/to/kortel /usr/bin/python3 -m unittest -v test_pymodbus_peer
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "modbus_peer_server.py")

# The slaves served in every test: unit id -> holding registers from 0 on.
# Values of 0x8000 and more show a reading taken as signed; 513 (0x0201)
# shows swapped bytes.
SLAVES = {
    7: [1234, 65535, 4660, 7],
    42: [40000, 513, 42, 32768],
}
# Input registers (function 4) from register 0 on, for unit 42 and for unit
# 99, whose holding registers start at register 100: a read of its holding
# register 0 is answered with exception 2, illegal data address.
INPUTS = {
    42: [321, 65534, 7],
    99: [9900, 9901],
}
HOLDING_BASES = {99: 100}
HOLDING_99 = [5, 6]
# The device identification the peer gives, all seven objects; the quote
# must come out escaped.
IDENTITY = {
    0: "Acme Instruments",
    1: "PM-4100",
    2: "3.12",
    3: "http://acme.invalid/pm4100",
    4: 'Power meter "PM"',
    5: "PM-4100-RS485",
    6: "Line 7 feeder",
}

LINE = "115200-8N1"

START_TIMEOUT_S = 10.0  # socat links, server "ready"
SCAN_TIMEOUT_S = 60.0  # one scanner run; 50 silent addresses take about 5 s
STOP_TIMEOUT_S = 5.0

DONE_RE = re.compile(rb"\n\nkortel: done in (\d{2}):(\d{2})\. Found (\d+) device\(s\)\.\n\Z")


def expected_line(unit, start, count):
    """The report line of one slave, as the scanner documents it."""
    items = "".join(
        f" [{start + i}]={SLAVES[unit][start + i]}" for i in range(count)
    )
    return f"Found slave {unit:3d} at {LINE}:{items}\n".encode()


def stop_process(proc):
    """SIGTERM, then SIGKILL if it does not end; returns the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT_S)
    return proc.returncode


class PeerBus:
    """A socat pty pair with the pymodbus slaves served on one end;
    `server_options` go to modbus_peer_server.py as well (its framer and
    line)."""

    def __init__(self, test, extra_units=False, server_options=()):
        self.test = test
        self.extra_units = extra_units
        self.server_options = list(server_options)
        self.dir = tempfile.mkdtemp(prefix="kortel-peer-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.master_link = os.path.join(self.dir, "master")
        self.slave_link = os.path.join(self.dir, "slave")
        self.socat_log = os.path.join(self.dir, "socat.log")
        self.server_log = os.path.join(self.dir, "server.log")
        self.socat = None
        self.server = None

    def start(self):
        with open(self.socat_log, "wb") as log:
            self.socat = subprocess.Popen(
                [
                    "socat", "-d", "-d",
                    f"pty,raw,echo=0,link={self.master_link}",
                    f"pty,raw,echo=0,link={self.slave_link}",
                ],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=log,
            )
        # Cleanups run last in, first out: the server is stopped before socat.
        self.test.addCleanup(stop_process, self.socat)

        deadline = time.monotonic() + START_TIMEOUT_S
        while not (os.path.exists(self.master_link) and os.path.exists(self.slave_link)):
            if self.socat.poll() is not None:
                self.test.fail(f"socat ended with {self.socat.returncode}:\n{self.read(self.socat_log)}")
            if time.monotonic() > deadline:
                self.test.fail(f"socat made no pty links in {START_TIMEOUT_S} s:\n{self.read(self.socat_log)}")
            time.sleep(0.02)

        args = [sys.executable, SERVER, self.slave_link, *self.server_options]
        for unit, values in SLAVES.items():
            args += ["--slave", f"{unit}=" + ",".join(str(v) for v in values)]
        for object_id, text in IDENTITY.items():
            args += ["--identity", f"{object_id}={text}"]
        if self.extra_units:
            args += ["--slave", "99=" + ",".join(str(v) for v in HOLDING_99)]
            for unit, base in HOLDING_BASES.items():
                args += ["--holding-base", f"{unit}={base}"]
            for unit, values in INPUTS.items():
                args += ["--input", f"{unit}=" + ",".join(str(v) for v in values)]
        with open(self.server_log, "wb") as log:
            self.server = subprocess.Popen(
                args,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=log,
            )
        self.test.addCleanup(self.server.stdout.close)
        self.test.addCleanup(stop_process, self.server)

        lines = queue.Queue()
        threading.Thread(
            target=lambda: lines.put(self.server.stdout.readline()), daemon=True
        ).start()
        try:
            first = lines.get(timeout=START_TIMEOUT_S)
        except queue.Empty:
            first = None
        if first != b"ready\n":
            self.test.fail(
                f"server not ready (first line {first!r}, status {self.server.poll()}):\n"
                f"{self.read(self.server_log)}"
            )

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError as exc:
            return f"({exc})"

    def server_status(self):
        """Text for failure messages: is the server alive, what did it log."""
        status = self.server.poll()
        state = "running" if status is None else f"ended with {status}"
        return f"pymodbus server {state}; its log:\n{self.read(self.server_log)}"


class ScanPymodbusSlaves(unittest.TestCase):
    """The scanner finds exactly the slaves served by pymodbus."""

    @classmethod
    def setUpClass(cls):
        cls.kortel = os.environ.get("KORTEL_BIN")
        if not cls.kortel:
            raise AssertionError("KORTEL_BIN must name the scanner to test")
        if not os.access(cls.kortel, os.X_OK):
            raise AssertionError(f"KORTEL_BIN={cls.kortel} is not an executable file")

    def scan(self, *options, extra_units=False):
        bus = PeerBus(self, extra_units)
        bus.start()
        args = [self.kortel, *options, bus.master_link]
        began = time.monotonic()
        try:
            result = subprocess.run(
                args,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=SCAN_TIMEOUT_S,
            )
        except subprocess.TimeoutExpired as exc:
            self.fail(f"{' '.join(args)} did not end in {SCAN_TIMEOUT_S} s; "
                      f"stdout {exc.stdout!r}\n{bus.server_status()}")
        elapsed = time.monotonic() - began
        context = (
            f"\ncommand: {' '.join(args)}\nstatus: {result.returncode}\n"
            f"stdout: {result.stdout!r}\nstderr: {result.stderr!r}\n{bus.server_status()}"
        )
        return result, elapsed, context

    def check_done_line(self, result, elapsed, devices, context):
        match = DONE_RE.search(result.stderr)
        self.assertIsNotNone(
            match, "standard error does not end with the done line" + context
        )
        minutes, seconds, found = (int(g) for g in match.groups())
        self.assertEqual(found, devices, context)
        self.assertLess(seconds, 60, context)
        # The reported duration is the run's own, so it cannot be longer than
        # the time measured around the process, nor much shorter.
        reported = minutes * 60 + seconds
        self.assertLessEqual(reported, elapsed + 1, context)
        self.assertGreaterEqual(reported, elapsed - 2, context)

    def test_both_slaves_are_read_from_the_register_asked_for(self):
        cases = [
            # what it shows, scanner options, the first register and count read
            ("two registers from 0", ("-f", "1", "-t", "50", "-o", "100", "-c", "2"), 0, 2),
            ("one register from 1", ("-f", "1", "-t", "50", "-o", "100", "-r", "1", "-c", "1"), 1, 1),
            # The slaves sit exactly on the first and the last address.
            ("range ends are scanned", ("-f", "7", "-t", "42", "-o", "100", "-r", "2", "-c", "2"), 2, 2),
        ]
        for what, options, start, count in cases:
            with self.subTest(what):
                result, elapsed, context = self.scan(*options)
                self.assertEqual(
                    result.stdout, expected_line(7, start, count) + expected_line(42, start, count),
                    context,
                )
                self.assertEqual(result.returncode, 0, context)
                self.check_done_line(result, elapsed, 2, context)
            # One bus at a time: this case's server and socat end here.
            self.doCleanups()

    def test_exceptions_find_a_slave_without_register_0(self):
        # Unit 99 has no holding register 0: pymodbus answers exception 2.
        # Without --exceptions that is no device; with it, it is one.
        options = ("-f", "90", "-t", "100", "-o", "100")
        result, elapsed, context = self.scan(*options, extra_units=True)
        self.assertEqual(result.stdout, b"", context)
        self.check_done_line(result, elapsed, 0, context)
        result, elapsed, context = self.scan("--exceptions", *options, extra_units=True)
        self.assertEqual(
            result.stdout,
            b"Found slave  99 at 115200-8N1: exception 2 (illegal data address)\n",
            context,
        )
        self.assertEqual(result.returncode, 0, context)
        self.check_done_line(result, elapsed, 1, context)
        # Its holding registers are where the peer holds them.
        result, _, context = self.scan("-f", "99", "-t", "99", "-r", "100", "-c", "2",
                                       extra_units=True)
        self.assertEqual(result.stdout, b"Found slave  99 at 115200-8N1: [100]=5 [101]=6\n",
                         context)

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
    def test_the_capture_of_a_scan_as_tshark_decodes_it(self):
        # Both independent: pymodbus answers, tshark reads what kortel
        # captured. Every address asked is one request; units 7 and 42
        # answer with what the peer holds; the CRCs are right.
        capture = os.path.join(tempfile.mkdtemp(prefix="kortel-peer-capture-"), "bus.pcap")
        self.addCleanup(shutil.rmtree, os.path.dirname(capture), ignore_errors=True)
        result, elapsed, context = self.scan("--capture=" + capture, "-f", "5", "-t", "45",
                                             "-o", "100", "-c", "4")
        self.assertEqual(result.returncode, 0, context)
        self.check_done_line(result, elapsed, 2, context)
        decoded = subprocess.run(
            ["tshark", "-r", capture,
             "-o", 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""',
             "-o", "mbrtu.crc_verification:TRUE", "-T", "fields", "-E", "occurrence=a",
             "-e", "mbrtu.unit_id", "-e", "modbus.func_code", "-e", "modbus.regval_uint16",
             "-e", "mbrtu.crc16.status"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        rows = [tuple(line.split("\t")) for line in decoded.stdout.decode().splitlines()]
        expected = []
        for unit in range(5, 46):
            expected.append((str(unit), "3", "", "1"))
            if unit in SLAVES:
                expected.append((str(unit), "3", ",".join(str(v) for v in SLAVES[unit]), "1"))
        self.assertEqual(rows, expected, context)

    def test_input_registers_hold_what_the_peer_serves(self):
        result, elapsed, context = self.scan(
            "--input-registers", "-f", "40", "-t", "99", "-o", "100", "-c", "2",
            extra_units=True,
        )
        self.assertEqual(
            result.stdout,
            b"Found slave  42 at 115200-8N1: [0]=321 [1]=65534\n"
            b"Found slave  99 at 115200-8N1: [0]=9900 [1]=9901\n",
            context,
        )
        self.assertIn(b"kortel: reading 2 input register(s) starting at 0\n", result.stderr)
        self.check_done_line(result, elapsed, 2, context)

    def test_identify_names_the_device_as_the_peer_holds_it(self):
        result, elapsed, context = self.scan("--identify", "-R", "-f", "7", "-t", "7", "-o", "1000")
        identity = ('vendor "Acme Instruments", product "PM-4100", revision "3.12", '
                    'url "http://acme.invalid/pm4100", name "Power meter \\x22PM\\x22", '
                    'model "PM-4100-RS485", application "Line 7 feeder"')
        self.assertEqual(
            result.stdout,
            expected_line(7, 0, 1) + f"Identity of slave   7: {identity}\n".encode(),
            context,
        )
        self.assertIn(f"Slave   7 at {LINE}: [0]=1234\n    {identity}\n".encode(), result.stderr,
                      context)
        self.check_done_line(result, elapsed, 1, context)

    def test_range_between_slaves_finds_none(self):
        result, elapsed, context = self.scan("-f", "8", "-t", "41", "-o", "100")
        self.assertEqual(result.stdout, b"", context)
        self.check_done_line(result, elapsed, 0, context)


class PeerServerAgainstMbpoll(unittest.TestCase):
    """The test server itself, read by another master: mbpoll (libmodbus)."""

    def poll(self, bus, unit, start, count):
        args = [
            "mbpoll", "-m", "rtu", "-b", "115200", "-d", "8", "-P", "none", "-s", "1",
            "-a", str(unit), "-0", "-r", str(start), "-c", str(count),
            "-t", "4:hex", "-1", "-o", "0.3", bus.master_link,
        ]
        result = subprocess.run(
            args, stdin=subprocess.DEVNULL, capture_output=True, timeout=SCAN_TIMEOUT_S
        )
        values = [
            int(v, 16)
            for v in re.findall(rb"^\[\d+\]:\s+0x([0-9A-Fa-f]{4})\s*$", result.stdout, re.M)
        ]
        return result, values

    def test_served_units_answer_and_others_do_not(self):
        bus = PeerBus(self)
        bus.start()
        for unit, registers in SLAVES.items():
            with self.subTest(served=unit):
                result, values = self.poll(bus, unit, 0, len(registers))
                self.assertEqual(result.returncode, 0, f"unit {unit}: {result}\n{bus.server_status()}")
                self.assertEqual(values, registers, f"unit {unit}")
                result, values = self.poll(bus, unit, 1, 1)
                self.assertEqual(values, registers[1:2], f"unit {unit} from register 1")
        for unit in (1, 6, 8, 41, 43, 247):
            with self.subTest(absent=unit):
                result, values = self.poll(bus, unit, 0, 1)
                # No reply at all: an exception reply would be an answer too.
                self.assertNotEqual(result.returncode, 0, f"unit {unit} answered: {result}")
                self.assertEqual(values, [], f"unit {unit} answered")
                self.assertIn(b"timed out", result.stderr, f"unit {unit} answered: {result}")
        # The server is still serving after the unanswered requests.
        result, values = self.poll(bus, 7, 0, 2)
        self.assertEqual(values, SLAVES[7][:2], bus.server_status())


if __name__ == "__main__":
    unittest.main()
