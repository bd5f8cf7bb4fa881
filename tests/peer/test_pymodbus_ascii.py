"""kortel's Modbus ASCII against pymodbus's, an independent Modbus stack:
pymodbus's ASCII framer serves the slaves on a socat pty pair (or, for
listening, on a bus of three joined ptys with pymodbus's ASCII client as
its master), and what the scanner reports is held to what pymodbus serves
and to the frames of the Modbus standard: ':', the address, the PDU and
the LRC (the two's complement of the bytes' sum) in upper-case hex, CR LF.

A pty carries 8 bits without parity whatever it is set to. Both sides are
given the setting all the same: the scanner sets it and names it, pymodbus
opens its pty at the setting's rate with 8 bits and no parity (see
modbus_peer_server.py for why).

Run from this directory with Debian's interpreter, which has pymodbus:
    KORTEL_BIN=/path/to/kortel /usr/bin/python3 -m unittest -v test_pymodbus_ascii
"""

import importlib.util
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from test_pymodbus_peer import (DONE_RE, HOLDING_99, IDENTITY, INPUTS, SLAVES, PeerBus,
                                stop_process)

HERE = os.path.dirname(os.path.abspath(__file__))
KORTEL = os.environ["KORTEL_BIN"]
HAVE_PEERS = bool(importlib.util.find_spec("pymodbus") and shutil.which("socat"))
if HAVE_PEERS:
    from pymodbus.transaction import ModbusAsciiFramer

    from test_pymodbus_map import CASES, SparseBus, expected_map, ranges_of, read_one_by_one
    from test_pymodbus_passive import Bus

RUN_TIMEOUT_S = 120  # one scanner run; the longest sweeps here take about 20 s
MASTER_TIMEOUT_S = 60


# --- Frames as the Modbus standard writes them --------------------------------------------------

def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lrc(data):
    return -sum(data) & 0xFF


def rtu_frame(message):
    crc = crc16(message)
    return bytes(message) + bytes([crc & 0xFF, crc >> 8])


def ascii_frame(message):
    return b":" + (bytes(message) + bytes([lrc(message)])).hex().upper().encode() + b"\r\n"


def read_request(unit, start, count, function=3):
    return bytes([unit, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF])


def read_reply(unit, values, function=3):
    return bytes([unit, function, 2 * len(values)]) + b"".join(
        struct.pack(">H", v) for v in values)


def shown(frame):
    """Characters as the trace shows them: printable ASCII as it is, every
    other byte (and the quote and the backslash) as \\xHH."""
    return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "\\x%02X" % b
                   for b in frame)


def unshown(text):
    return re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), text).encode("latin-1")


def without_colon_in_rtu(test, first, last, count):
    """pymodbus's ASCII framer takes any ':' it reads for the start of a
    frame: the RTU requests a run of both framings sends to it must hold
    none, or the ASCII request after one is lost."""
    spoiling = [a for a in range(first, last + 1)
                if b":" in rtu_frame(read_request(a, 0, count))]
    test.assertEqual(spoiling, [], "pick a range whose RTU requests hold no ':'")


# --- The found lines, as the scanner documents them ---------------------------------------------

def found(unit, setting, values, start=0):
    items = "".join(" [%d]=%d" % (start + i, v) for i, v in enumerate(values))
    return "Found slave %3d at %s:%s\n" % (unit, setting, items)


def table_row(port, unit, setting, values):
    items = "".join(" [%d]=%d" % (i, v) for i, v in enumerate(values))
    return "  %-16s  Slave %3d at %s:%s\n" % (port, unit, setting, items)


def run_start(framings, first, last):
    return ("kortel: scanning for Modbus %s slaves (addresses %d-%d).\n"
            "kortel: use only on ports where Modbus sensors are expected.\n\n"
            % (framings, first, last))


# --- pcapng, read here so that a capture is checked without Wireshark ---------------------------

SECTION_HEADER, INTERFACE_DESCRIPTION, ENHANCED_PACKET = 0x0A0D0D0A, 1, 6


def read_pcapng(path):
    """[(link type, name)] of the interfaces and [(interface, bytes)] of the
    records of a little-endian pcapng file, each block's two lengths
    checked."""
    with open(path, "rb") as f:
        data = f.read()
    interfaces, records = [], []
    at = 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if length < 12 or length % 4 or at + length > len(data):
            raise AssertionError("block at %d has length %d" % (at, length))
        if struct.unpack_from("<I", data, at + length - 4)[0] != length:
            raise AssertionError("block at %d: its lengths differ" % at)
        body = data[at + 8:at + length - 4]
        if kind == SECTION_HEADER:
            if struct.unpack_from("<I", body)[0] != 0x1A2B3C4D:
                raise AssertionError("not a little-endian section")
        elif kind == INTERFACE_DESCRIPTION:
            link_type = struct.unpack_from("<H", body)[0]
            name, options = None, 8
            while options + 4 <= len(body):
                code, size = struct.unpack_from("<HH", body, options)
                if code == 0:
                    break
                if code == 2:  # if_name
                    name = body[options + 4:options + 4 + size].decode()
                options += 4 + (size + 3) // 4 * 4
            interfaces.append((link_type, name))
        elif kind == ENHANCED_PACKET:
            interface, _, _, kept, _ = struct.unpack_from("<IIIII", body)
            records.append((interface, body[20:20 + kept]))
        at += length
    return interfaces, records


@unittest.skipUnless(HAVE_PEERS, "pymodbus or socat is missing")
class AsciiScan(unittest.TestCase):
    """Scans of pymodbus's ASCII slaves, units 7 and 42 (and 99, whose
    holding registers start at 100, where a test asks for it)."""

    def scan(self, line, *options, extra_units=False, bus=None):
        """A run of the scanner on a fresh bus of slaves served in ASCII at
        `line` (or on `bus`): its result, the time it took and a text that
        tells what happened."""
        if bus is None:
            bus = self.ascii_bus(line, extra_units)
        args = [KORTEL, *options, bus.master_link]
        began = time.monotonic()
        try:
            result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired as exc:
            self.fail("%s did not end in %d s; stdout %r\n%s" % (
                " ".join(args), RUN_TIMEOUT_S, exc.stdout, bus.server_status()))
        elapsed = time.monotonic() - began
        context = "\ncommand: %s\nstatus: %d\nstdout: %r\nstderr: %r\n%s" % (
            " ".join(args), result.returncode, result.stdout, result.stderr, bus.server_status())
        return result, elapsed, context

    def ascii_bus(self, line, extra_units=False):
        bus = PeerBus(self, extra_units, ["--framer", "ascii", "--line", line])
        bus.start()
        return bus

    def check_done(self, result, elapsed, devices, context):
        match = DONE_RE.search(result.stderr)
        self.assertIsNotNone(match, "standard error does not end with the done line" + context)
        minutes, seconds, count = (int(g) for g in match.groups())
        self.assertEqual(count, devices, context)
        self.assertLessEqual(minutes * 60 + seconds, elapsed + 1, context)
        self.assertEqual(result.returncode, 0 if devices else 1, context)

    def test_ascii_finds_exactly_the_served_units_with_their_values(self):
        cases = [
            # the line the slaves are served at, what the scanner is given
            # for it (an ASCII setting is 7E1 unless -d says otherwise)
            ("9600-7E1", ["-b", "9600"]),
            ("115200-8N1", ["-b", "115200", "-d", "8N1"]),
        ]
        for line, options in cases:
            with self.subTest(line):
                result, elapsed, context = self.scan(
                    line, "--framing=ascii", *options, "-R", "-c", "4", "-f", "5", "-t", "45",
                    "-o", "200")
                setting = line + "-ASCII"
                self.assertEqual(result.stdout.decode(),
                                 found(7, setting, SLAVES[7]) + found(42, setting, SLAVES[42]),
                                 context)
                err = result.stderr.decode()
                port = result.args[-1]
                self.assertTrue(err.startswith(
                    run_start("ASCII", 5, 45)
                    + "kortel: scanning %s %s, addresses 5-45, timeout 200ms\n" % (port, setting)),
                    context)
                self.assertIn("\n\n=== Scan results ===\n" + table_row(port, 7, setting, SLAVES[7])
                              + table_row(port, 42, setting, SLAVES[42]) + "\n\nkortel: done in ",
                              err, context)
                self.check_done(result, elapsed, 2, context)
            self.doCleanups()

    def test_both_framings_find_the_units_only_at_the_ascii_setting(self):
        cases = [
            # --framing, the line's options, its settings in the plan's order
            ("rtu,ascii", ["-b", "115200", "-d", "8N1"], ["115200-8N1", "115200-8N1-ASCII"],
             "RTU and ASCII"),
            ("ascii,rtu", ["-b", "115200", "-d", "8N1"], ["115200-8N1-ASCII", "115200-8N1"],
             "ASCII and RTU"),
            # The same line twice: only the framing changes between them.
            ("rtu,ascii", ["-b", "9600", "-d", "7E1"], ["9600-7E1", "9600-7E1-ASCII"],
             "RTU and ASCII"),
        ]
        without_colon_in_rtu(self, 6, 42, 2)
        for framings, options, settings, named in cases:
            line = settings[0].replace("-ASCII", "")
            with self.subTest(framings=framings, line=line):
                result, elapsed, context = self.scan(
                    line, "--framing=" + framings, *options, "-c", "2", "-f", "6", "-t", "42",
                    "-o", "150")
                ascii_setting = line + "-ASCII"
                self.assertEqual(result.stdout.decode(),
                                 found(7, ascii_setting, SLAVES[7][:2])
                                 + found(42, ascii_setting, SLAVES[42][:2]), context)
                err = result.stderr.decode()
                self.assertTrue(err.startswith(run_start(named, 6, 42)), context)
                # Both settings swept, in the order given.
                headers = re.findall(r"^\[(\d)/2\] (\S+)  \(", err, re.M)
                self.assertEqual(headers, [("1", settings[0]), ("2", settings[1])], context)
                self.assertNotIn("Failed to reconfigure", err, context)
                port = result.args[-1]
                self.assertIn("\n\n=== Scan results ===\n"
                              + table_row(port, 7, ascii_setting, SLAVES[7][:2])
                              + table_row(port, 42, ascii_setting, SLAVES[42][:2]), err, context)
                self.check_done(result, elapsed, 2, context)
            self.doCleanups()

    def test_rtu_alone_finds_nothing_on_an_ascii_line(self):
        bus = self.ascii_bus("9600-7E1")
        without_colon_in_rtu(self, 5, 45, 1)
        result, elapsed, context = self.scan("9600-7E1", "-b", "9600", "-d", "7E1", "-f", "5",
                                             "-t", "45", "-o", "150", bus=bus)
        self.assertEqual(result.stdout, b"", context)
        self.assertTrue(result.stderr.decode().startswith(run_start("RTU", 5, 45)), context)
        self.check_done(result, elapsed, 0, context)
        # Not for want of a peer: it answers in ASCII still.
        result, elapsed, context = self.scan("9600-7E1", "--framing=ascii", "-b", "9600",
                                             "-f", "7", "-t", "7", "-o", "500", bus=bus)
        self.assertEqual(result.stdout.decode(), found(7, "9600-7E1-ASCII", SLAVES[7][:1]),
                         context)

    def test_exceptions_find_a_unit_without_register_0(self):
        bus = self.ascii_bus("115200-8N1", extra_units=True)
        options = ("--framing=ascii", "-b", "115200", "-d", "8N1", "-f", "95", "-t", "100",
                   "-o", "200")
        result, elapsed, context = self.scan(None, *options, bus=bus)
        self.assertEqual(result.stdout, b"", context)
        self.check_done(result, elapsed, 0, context)
        result, elapsed, context = self.scan(None, "--exceptions", *options, bus=bus)
        self.assertEqual(result.stdout, b"Found slave  99 at 115200-8N1-ASCII: "
                                        b"exception 2 (illegal data address)\n", context)
        self.check_done(result, elapsed, 1, context)
        # Its holding registers are where the peer holds them.
        result, _, context = self.scan(None, *options[:5], "-f", "99", "-t", "99", "-r", "100",
                                       "-c", "2", "-o", "500", bus=bus)
        self.assertEqual(result.stdout.decode(),
                         found(99, "115200-8N1-ASCII", HOLDING_99, start=100), context)

    def test_input_registers_hold_what_the_peer_serves(self):
        result, elapsed, context = self.scan(
            "9600-7E1", "--framing=ascii", "-b", "9600", "--input-registers", "-c", "2",
            "-f", "40", "-t", "43", "-o", "200", extra_units=True)
        self.assertEqual(result.stdout.decode(), found(42, "9600-7E1-ASCII", INPUTS[42][:2]),
                         context)
        self.assertIn(b"kortel: reading 2 input register(s) starting at 0\n", result.stderr)
        self.check_done(result, elapsed, 1, context)

    def test_identify_names_the_device_as_the_peer_holds_it(self):
        result, elapsed, context = self.scan("9600-7E1", "--framing=ascii", "-b", "9600",
                                             "--identify", "-R", "-f", "7", "-t", "7",
                                             "-o", "1000")
        identity = ('vendor "%s", product "%s", revision "%s", url "%s", name "%s", '
                    'model "%s", application "%s"'
                    % tuple(IDENTITY[i].replace('"', "\\x22") for i in range(7)))
        self.assertEqual(result.stdout.decode(),
                         found(7, "9600-7E1-ASCII", SLAVES[7][:1])
                         + "Identity of slave   7: %s\n" % identity, context)
        self.assertIn("Slave   7 at 9600-7E1-ASCII: [0]=%d\n    %s\n" % (SLAVES[7][0], identity),
                      result.stderr.decode(), context)
        self.check_done(result, elapsed, 1, context)

    def test_json_names_the_framing_of_each_slave(self):
        result, elapsed, context = self.scan(
            "115200-8N1", "--framing=ascii", "-b", "115200", "-d", "8N1", "--json",
            "--exceptions", "-c", "2", "-f", "42", "-t", "99", "-o", "200", extra_units=True)
        port = result.args[-1]
        events = [json.loads(line) for line in result.stdout.decode().splitlines()]
        where = {"port": port, "address": None, "baud": 115200, "format": "8N1",
                 "framing": "ascii", "function": 3, "start_register": 0}
        self.assertEqual([(e, list(e)) for e in events[:2]], [
            (dict(where, event="slave", address=42, values=SLAVES[42][:2]),
             ["event", *where, "values"]),
            (dict(where, event="slave", address=99, exception=2,
                  exception_name="illegal data address"),
             ["event", *where, "exception", "exception_name"]),
        ], context)
        self.assertEqual(events[2], {"event": "port", "port": port, "status": "scanned"}, context)
        self.assertEqual((events[3]["event"], events[3]["found"], len(events)), ("done", 2, 4),
                         context)
        self.check_done(result, elapsed, 2, context)

    def test_trace_shows_the_characters_each_way(self):
        result, _, context = self.scan("9600-7E1", "--framing=ascii", "-b", "9600", "-v",
                                       "--trace", "-c", "2", "-f", "6", "-t", "7", "-o", "300")
        self.assertEqual(result.stdout.decode(), found(7, "9600-7E1-ASCII", SLAVES[7][:2]),
                         context)
        traced = re.findall(r"^\[ *\d+\.\d{3}\] (>>|<<) (.*)$", result.stderr.decode(), re.M)
        sent = [text for way, text in traced if way == ">>"]
        self.assertEqual(sent, [shown(ascii_frame(read_request(a, 0, 2))) for a in (6, 7)],
                         context)
        # What came, in as many reads as it took: after the request to 7.
        came = [text for way, text in traced[traced.index((">>", sent[1])):] if way == "<<"]
        self.assertEqual(b"".join(unshown(text) for text in came),
                         ascii_frame(read_reply(7, SLAVES[7][:2])), context)
        self.assertEqual([text for way, text in traced[:traced.index((">>", sent[1]))]
                          if way == "<<"], [], context)

    def test_capture_has_the_ascii_characters_on_interfaces_of_their_own(self):
        directory = tempfile.mkdtemp(prefix="kortel-peer-ascii-capture-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        capture = os.path.join(directory, "bus.pcapng")
        without_colon_in_rtu(self, 5, 9, 4)
        result, elapsed, context = self.scan(
            "115200-8N1", "--framing=rtu,ascii", "-b", "115200", "-d", "8N1",
            "--capture=" + capture, "-c", "4", "-f", "5", "-t", "9", "-o", "200")
        self.check_done(result, elapsed, 1, context)
        port = result.args[-1]
        interfaces, records = read_pcapng(capture)
        # The port in RTU (147, LINKTYPE_USER0), then in ASCII (148,
        # LINKTYPE_USER1).
        self.assertEqual(interfaces, [(147, port), (148, port)])
        expected = [(0, rtu_frame(read_request(a, 0, 4))) for a in range(5, 10)]
        for address in range(5, 10):
            expected.append((1, ascii_frame(read_request(address, 0, 4))))
            if address == 7:
                expected.append((1, ascii_frame(read_reply(7, SLAVES[7]))))
        self.assertEqual(records, expected, context)
        if not shutil.which("tshark"):
            return  # the file's own reading above is the check
        decoded = subprocess.run(
            ["tshark", "-r", capture, "-T", "fields", "-e", "frame.interface_id",
             "-e", "frame.interface_name", "-e", "frame.len", "-e", "data.data"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        rows = [tuple(line.split("\t")) for line in decoded.stdout.decode().splitlines()]
        self.assertEqual(rows, [(str(i), port, str(len(b)), b.hex()) for i, b in expected])


@unittest.skipUnless(HAVE_PEERS, "pymodbus or socat is missing")
class AsciiMap(unittest.TestCase):
    """--map in ASCII against pymodbus's sparse data blocks, each map held to
    what pymodbus's own ASCII client reads one address at a time."""

    LINE = "115200-8N1"
    NAMES = ["single_registers", "holes_of_one", "coils_with_holes_of_one",
             "absent_input_registers", "discrete_input_at_the_last_address", "device_of_16"]

    def test_each_map_is_what_the_client_reads_one_by_one(self):
        bus = SparseBus(self, server_options=["--framer", "ascii", "--line", self.LINE])
        setting = self.LINE + "-ASCII"
        for name, unit, table, first, last, options, *exact in CASES:
            if name not in self.NAMES:
                continue
            with self.subTest(name):
                args = [KORTEL, "--framing=ascii", "-b", "115200", "-d", "8N1", "-f", str(unit),
                        "-t", str(unit), "-o", "200", *options, "-v", "--trace",
                        "--map-tables=" + table, "--map-range=%d-%d" % (first, last), bus.master]
                result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=RUN_TIMEOUT_S)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 0, err[-2000:])
                present, _ = read_one_by_one(bus.master, unit, table, first, last,
                                             ModbusAsciiFramer, self.LINE)
                found_line, mapped = result.stdout.decode().split("\n", 1)
                self.assertRegex(found_line, r"^Found slave +%d at %s: " % (unit, setting))
                self.assertEqual(mapped, expected_map(unit, table, present, setting))
                sent = re.findall(r"^\[ *\d+\.\d+\] >> :[0-9A-F]+\\x0D\\x0A$", err, re.M)
                self.assertIn("Mapping slave %3d, %s %d-%d: %d request(s), " % (
                    unit, table, first, last, len(sent) - 1), err)
                if exact:
                    self.assertEqual(len(sent) - 1, exact[0])
                print("\n  %-36s map %5d requests, %d ranges"
                      % (name, len(sent) - 1, len(ranges_of(present))))


if HAVE_PEERS:
    class RecordedBus(Bus):
        """The joined ptys of test_pymodbus_passive, keeping what each side
        sent: the frames the listener was given."""

        def __init__(self):
            self.sent = {"master": b"", "slaves": b""}
            self.sent_lock = threading.Lock()
            super().__init__()

        def carry(self):
            sides = {self.master_line.master: "master", self.slaves_line.master: "slaves"}
            routes = {self.master_line.master: [self.slaves_line.master, self.listener_line.master],
                      self.slaves_line.master: [self.master_line.master,
                                                self.listener_line.master]}
            while not self.stop.is_set():
                ready, _, _ = select.select(list(routes), [], [], 0.05)
                for fd in ready:
                    try:
                        data = os.read(fd, 4096)
                    except OSError:
                        continue
                    with self.sent_lock:
                        self.sent[sides[fd]] += data
                    for to in routes[fd]:
                        os.write(to, data)

        def frames(self, side):
            with self.sent_lock:
                return [line + b"\n" for line in self.sent[side].split(b"\n")[:-1]]
else:
    RecordedBus = None


class Listener:
    """kortel listening on the bus's own line, its standard error read as it
    comes so that the master starts only once the window is open."""

    def __init__(self, test, bus, *options):
        self.began = time.monotonic()
        self.proc = subprocess.Popen([KORTEL, "--passive", *options, bus.listener_line.path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        test.addCleanup(stop_process, self.proc)
        self.err = b""

    def wait_for(self, text, timeout_s):
        deadline = time.monotonic() + timeout_s
        while text not in self.err and time.monotonic() < deadline:
            if select.select([self.proc.stderr], [], [], 0.1)[0]:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.err += chunk
        return text in self.err

    def finish(self):
        out, err = self.proc.communicate(timeout=RUN_TIMEOUT_S)
        self.err += err
        return self.proc.returncode, out, self.err


@unittest.skipUnless(HAVE_PEERS, "pymodbus or socat is missing")
class AsciiPassive(unittest.TestCase):
    """pymodbus's ASCII client polls pymodbus's ASCII slaves at 9600-7E1 on
    a bus the scanner only listens to."""

    LINE = "9600-7E1"
    WINDOW_MS = 12000
    POLLS = ["7:3:0:4", "42:3:1:2", "9:3:0:1", "42:4:0:1", "99:3:0:1", "7:43:1:0"]

    def setUp(self):
        self.bus = RecordedBus()
        self.addCleanup(self.bus.close)
        args = [sys.executable, os.path.join(HERE, "modbus_peer_server.py"),
                self.bus.slaves_line.path, "--framer", "ascii", "--line", self.LINE,
                "--slave", "99=" + ",".join(map(str, HOLDING_99)), "--holding-base", "99=100"]
        for unit in (7, 42):
            args += ["--slave", "%d=%s" % (unit, ",".join(map(str, SLAVES[unit])))]
        for object_id in (0, 1, 2):
            args += ["--identity", "%d=%s" % (object_id, IDENTITY[object_id])]
        self.server = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        self.addCleanup(self.server.stderr.close)
        self.addCleanup(self.server.stdout.close)
        self.addCleanup(stop_process, self.server)
        ready = select.select([self.server.stdout], [], [], 30)[0]
        self.assertTrue(ready and self.server.stdout.readline() == b"ready\n",
                        "the pymodbus slaves did not start")

    def listen(self, seconds, polls, *options):
        """kortel listens while pymodbus's master polls for `seconds`: the
        master's report and kortel's status, standard output and error. The
        master starts once the window is open and must be done well before
        it ends, so that the frames the bus carried are the window's."""
        listener = Listener(self, self.bus, "--listen-time=%d" % self.WINDOW_MS, "-o", "1000",
                            *options)
        self.assertTrue(listener.wait_for(b" for %d ms\n\n" % self.WINDOW_MS, 30),
                        listener.err)
        master = subprocess.run(
            [sys.executable, os.path.join(HERE, "pymodbus_master.py"), "--framer", "ascii",
             "--line", self.LINE, self.bus.master_line.path, str(seconds), *polls],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=MASTER_TIMEOUT_S)
        master_done = time.monotonic()
        self.assertEqual(master.returncode, 0, master.stderr)
        self.assertLess(master_done, listener.began + self.WINDOW_MS / 1000 - 1,
                        "the master took too long to be heard whole")
        return (master,) + listener.finish()

    def test_the_slaves_are_heard_in_ascii(self):
        master, status, out, err = self.listen(3, self.POLLS, "--framing=ascii", "-b", "9600")
        # What pymodbus itself saw: the ground truth.
        self.assertEqual(master.stdout, b"7 3 answered\n7 43 answered\n9 3 silent\n"
                                        b"42 3 answered\n42 4 answered\n99 3 exception 2\n")
        self.assertEqual(status, 0, err)
        setting = "9600-7E1-ASCII"
        # Each kind of exchange a slave answered; a unit served without input
        # registers answers them all with 0.
        self.assertEqual(sorted(out.decode().splitlines()), sorted([
            "Heard slave   7 at %s: function 3, %s" % (setting, " ".join(
                "[%d]=%d" % (i, v) for i, v in enumerate(SLAVES[7]))),
            "Heard slave   7 at %s: function 43" % setting,
            "Heard slave  42 at %s: function 3, [1]=%d [2]=%d" % ((setting,) + tuple(
                SLAVES[42][1:3])),
            "Heard slave  42 at %s: function 4, [0]=0" % setting,
            "Heard slave  99 at %s: exception 2 (illegal data address) to function 3 for "
            "register 0" % setting,
        ]), err)
        requests, replies = self.bus.frames("master"), self.bus.frames("slaves")
        text = err.decode()
        self.assertTrue(text.startswith(
            "kortel: listening for Modbus ASCII traffic without transmitting.\n\n"), text)
        asked_9 = requests.count(ascii_frame(read_request(9, 0, 1)))
        self.assertGreaterEqual(asked_9, 2)
        self.assertIn("kortel: address 9 at %s was asked %d time(s) and never answered\n"
                      % (setting, asked_9), text)
        # Every frame the bus carried is heard, and every reply pairs with
        # its request.
        self.assertIn("kortel: heard at %s: %d frame(s), %d exchange(s), 0 CRC failure(s), "
                      "0 byte(s) in no frame\n" % (setting, len(requests) + len(replies),
                                                   len(replies)), text)
        self.assertNotIn("--framing=ascii", text)

    def test_rtu_alone_hears_no_slave_and_says_the_line_speaks_ascii(self):
        master, status, out, err = self.listen(2, self.POLLS[:2], "-b", "9600", "-d", "7E1")
        self.assertEqual(master.stdout, b"7 3 answered\n42 3 answered\n")
        self.assertEqual((status, out), (1, b""), err)
        frames = len(self.bus.frames("master")) + len(self.bus.frames("slaves"))
        self.assertGreater(frames, 4)
        text = err.decode()
        self.assertTrue(text.startswith(
            "kortel: listening for Modbus RTU traffic without transmitting.\n\n"), text)
        self.assertIn("\nkortel: heard at 9600-7E1: %d Modbus ASCII frame(s): the line speaks "
                      "ASCII, listen with --framing=ascii\n" % frames, text)
        self.assertEqual(text.count("the line speaks ASCII"), 1, text)
        self.assertNotIn("Heard slave", text)

    def test_json_names_the_framing_heard(self):
        master, status, out, err = self.listen(1, ["7:3:0:2"], "--framing=ascii", "-b", "9600",
                                               "--json")
        self.assertEqual(master.stdout, b"7 3 answered\n")
        self.assertEqual(status, 0, err)
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(events[0], {"event": "heard", "port": self.bus.listener_line.path,
                                     "address": 7, "baud": 9600, "format": "7E1",
                                     "framing": "ascii", "function": 3, "start_register": 0,
                                     "count": 2, "values": SLAVES[7][:2]})
        self.assertEqual(list(events[0])[4:6], ["format", "framing"])
        setting = [e for e in events if e["event"] == "setting"]
        self.assertEqual([(e["baud"], e["format"], e["framing"]) for e in setting],
                         [(9600, "7E1", "ascii")])
        requests = self.bus.frames("master")
        self.assertEqual((setting[0]["frames"], setting[0]["exchanges"],
                          setting[0]["crc_failures"]),
                         (len(requests) + len(self.bus.frames("slaves")), len(requests), 0))


if __name__ == "__main__":
    unittest.main()
