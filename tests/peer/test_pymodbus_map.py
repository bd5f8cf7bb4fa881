"""--map against pymodbus's sparse data blocks, an independent Modbus stack
that refuses any read holding an address it lacks with exception 2, and a
table it lacks with exception 1. Each map is compared with what pymodbus's
own client reads one address at a time from the same device, and the
requests of both are counted: kortel's from its --trace, the client's one
per address.

Run from this directory with Debian's interpreter, which has pymodbus:
    KORTEL_BIN=/path/to/kortel /usr/bin/python3 -m unittest -v test_pymodbus_map
"""

import logging
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusRtuFramer

from modbus_peer_server import settings_for
from test_pymodbus_peer import START_TIMEOUT_S, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "modbus_sparse_server.py")
LINE = "115200-8N1"

# The units served: their tables as ranges of addresses; a table not given
# is absent.
UNITS = {
    1: "holding=0-499",
    2: "holding=0-9,100-110,65526-65535",
    3: "holding=5,7,9,50-51,53",
    4: "holding=0-19,21-39,41-59:coils=0-9,11-30,32",
    5: "holding=0-3",
    6: "discrete=0-2,4-100,65535:input=1000-1010,1012",
    7: "holding=0-199:maxblock=16",
    8: "holding=0-5,9,20-29:silent_missing",
}

# name, unit, table, first, last, what else kortel is given, and its
# requests when they can be worked out beforehand
CASES = [
    ("dense_table", 1, "holding", 0, 499, []),
    ("range_at_the_first_address", 2, "holding", 0, 299, []),
    ("range_at_the_last_address", 2, "holding", 65236, 65535, []),
    ("single_registers", 3, "holding", 0, 60, ["--exceptions"]),
    ("holes_of_one", 4, "holding", 0, 59, []),
    ("coils_with_holes_of_one", 4, "coils", 0, 40, []),
    ("absent_input_registers", 5, "input", 0, 65535, []),
    ("absent_coils", 5, "coils", 0, 65535, []),
    ("discrete_inputs", 6, "discrete", 0, 150, ["--exceptions"]),
    ("discrete_input_at_the_last_address", 6, "discrete", 65400, 65535, ["--exceptions"]),
    ("input_registers", 6, "input", 990, 1020, ["--exceptions"]),
    # 125, 64 and 32 refused with exception 3, 16 taken; 24, 20, 18 and 17
    # refused; 13 blocks of at most 16.
    ("device_of_16", 7, "holding", 0, 199, [], 3 + 4 + 13),
    ("silent_for_missing", 8, "holding", 0, 29, ["-o", "50"]),
]

RUN_TIMEOUT_S = 120


class SparseBus:
    """A socat pty pair with the sparse pymodbus units served on one end."""

    def __init__(self, test, units=None, server_options=()):
        self.dir = tempfile.mkdtemp(prefix="kortel-peer-map-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.master = os.path.join(self.dir, "master")
        slave = os.path.join(self.dir, "slave")
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.master, "pty,raw,echo=0,link=" + slave],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(stop_process, self.socat)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not (os.path.exists(self.master) and os.path.exists(slave)):
            test.assertLess(time.monotonic(), deadline, "socat made no pty links")
            time.sleep(0.02)
        args = [sys.executable, SERVER, slave, *server_options]
        for unit, tables in (units or UNITS).items():
            args += ["--unit", "%d:%s" % (unit, tables.replace(":", ":"))]
        self.log = os.path.join(self.dir, "server.log")
        with open(self.log, "wb") as log:
            self.server = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=log, cwd=HERE)
        test.addCleanup(self.server.stdout.close)
        test.addCleanup(stop_process, self.server)
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.server.stdout.readline()), daemon=True).start()
        try:
            first = lines.get(timeout=START_TIMEOUT_S)
        except queue.Empty:
            first = None
        if first != b"ready\n":
            with open(self.log, "rb") as f:
                test.fail("server not ready (%r): %s" % (first, f.read().decode(errors="replace")))


def read_one_by_one(path, unit, table, first, last, framer=ModbusRtuFramer, line=LINE):
    """{address: value} of what pymodbus's client reads from first to last,
    one address a request, and the number of requests."""
    # A timeout below a second makes pymodbus 3.0's client give up on
    # replies that are on their way; without retries, an address that gets
    # no reply costs one timeout.
    client = ModbusSerialClient(port=path, framer=framer, **settings_for(path, line), timeout=1,
                                retries=0)
    read = {"holding": client.read_holding_registers, "input": client.read_input_registers,
            "coils": client.read_coils, "discrete": client.read_discrete_inputs}[table]
    present = {}
    if not client.connect():
        raise AssertionError("pymodbus's client cannot open " + path)
    try:
        for address in range(first, last + 1):
            reply = read(address, 1, slave=unit)
            if reply.isError():
                # An absent table answers every read with exception 1: one
                # read says as much as all of them.
                if getattr(reply, "exception_code", None) == 1:
                    return present, 1
                continue
            present[address] = int(reply.bits[0]) if table in ("coils", "discrete") \
                else reply.registers[0]
        return present, last - first + 1
    finally:
        client.close()


def ranges_of(present):
    ranges = []
    for address in sorted(present):
        if ranges and ranges[-1][1] == address - 1:
            ranges[-1] = (ranges[-1][0], address)
        else:
            ranges.append((address, address))
    return ranges


def expected_map(unit, table, present, line=LINE):
    ranges = ranges_of(present)
    text = ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in ranges) or "none"
    lines = "Map of slave %3d at %s, %s: %s\n" % (unit, line, table, text)
    for a, b in ranges:
        if table in ("coils", "discrete"):
            lines += "  %s %d-%d: %s\n" % (table, a, b, "".join(str(present[r]) for r in range(a, b + 1)))
        else:
            lines += "  %s %d-%d:%s\n" % (table, a, b, "".join(" [%d]=%d" % (r, present[r])
                                                                 for r in range(a, b + 1)))
    return lines


class ScannerAgainstPymodbus(unittest.TestCase):
    """The scanner under test, with pymodbus kept quiet: its client logs
    every exception reply as a warning."""

    @classmethod
    def setUpClass(cls):
        cls.kortel = os.environ.get("KORTEL_BIN")
        if not cls.kortel:
            raise AssertionError("KORTEL_BIN must name the scanner to test")
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


class MapAgainstPymodbus(ScannerAgainstPymodbus):

    def test_each_map_is_what_the_client_reads_one_by_one(self):
        bus = SparseBus(self)
        for name, unit, table, first, last, options, *exact in CASES:
            with self.subTest(name):
                args = [self.kortel, "-f", str(unit), "-t", str(unit), "-o", "200", *options,
                        "-v", "--trace", "--map-tables=" + table,
                        "--map-range=%d-%d" % (first, last), bus.master]
                result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=RUN_TIMEOUT_S)
                err = result.stderr.decode()
                sent = len(re.findall(r"^\[ *\d+\.\d+\] >> ", err, re.M))
                present, reads = read_one_by_one(bus.master, unit, table, first, last)
                out = result.stdout.decode()
                self.assertEqual(result.returncode, 0, err[-2000:])
                found, mapped = out.split("\n", 1)
                self.assertRegex(found, r"^Found slave +%d at %s: " % (unit, LINE))
                self.assertEqual(mapped, expected_map(unit, table, present))
                # The trace shows the scan's probe, then the map's requests,
                # as many as its progress line counts.
                map_requests = sent - 1
                self.assertIn("Mapping slave %3d, %s %d-%d: %d request(s), " % (
                    unit, table, first, last, map_requests), err)
                absent = last - first + 1 - len(present)
                ranges = len(ranges_of(present))
                if exact:
                    self.assertEqual(map_requests, exact[0])
                # Within what the search's rules allow (see test_map.py):
                # a device silent for what it lacks has every unanswered
                # block asked twice, and is checked after four of them.
                repeat = 2.25 if "silent_missing" in UNITS[unit] else 1
                self.assertLessEqual(map_requests,
                                     repeat * (absent + 16 * (2 * ranges + 1))
                                     + len(present) // 16 + 1 + 14)
                print("\n  %-36s map %5d requests, one by one %5d, %d ranges"
                      % (name, map_requests, reads, ranges))


class LateSlaveAgainstPymodbus(ScannerAgainstPymodbus):
    """A pymodbus unit that answers every read 150 ms late, mapped at -o 50:
    each late reply comes in the wait for a later request, and the map must
    still be what pymodbus's own client reads one address at a time from
    the same unit without the delay."""

    LAYOUT = "holding=0-99,150,200-229,231-259"

    def test_a_map_of_late_replies_is_what_the_client_reads_one_by_one(self):
        late = SparseBus(self, {9: self.LAYOUT + ":delay=150"})
        # Found only by a retry, which the first request's late reply
        # answers.
        args = [self.kortel, "-f", "9", "-t", "9", "-o", "50", "--retries=9", "-v",
                "--map-range=0-299", late.master]
        result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=RUN_TIMEOUT_S)
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 0, err[-2000:])
        prompt = SparseBus(self, {9: self.LAYOUT})
        present, _ = read_one_by_one(prompt.master, 9, "holding", 0, 299)
        found, mapped = result.stdout.decode().split("\n", 1)
        self.assertRegex(found, r"^Found slave   9 at %s: \[0\]=9$" % LINE)
        self.assertEqual(mapped, expected_map(9, "holding", present))
        wait = re.search(r"^kortel: slave   9 answered later than -o 50 ms allows: its map "
                         r"waited (\d+) ms for each reply from then on and asked again what it "
                         r"could not be sure of; a longer -o \(-o \1\) spares those requests$",
                         err, re.M)
        self.assertIsNotNone(wait, err[-2000:])
        self.assertGreaterEqual(int(wait.group(1)), 150)


if __name__ == "__main__":
    unittest.main()
