"""kortel's network ports against pymodbus, an independent Modbus stack,
serving over TCP on the loopback: as a Modbus TCP gateway (tcp://) and with
RTU frames over raw TCP (rtu-over-tcp://), on IPv4 and IPv6, as a gateway
that answers a missing unit with exception 11, and as one device that
ignores the unit identifier; and mbpoll, another independent master,
reading the same values."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "modbus_tcp_peer_server.py")
KORTEL = os.environ.get("KORTEL_BIN", "")

SLAVES = {7: [1234, 65535, 4660], 42: [40000, 513, 42]}


def free_port(family, host):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Peer:
    def __init__(self, test, host, framing, family=socket.AF_INET, options=None):
        """options: the server's options in place of a --slave for each of SLAVES."""
        self.host = host
        self.port = free_port(family, host)
        args = [sys.executable, SERVER, host, str(self.port), framing]
        if options is None:
            for unit, values in SLAVES.items():
                args += ["--slave", "%d=%s" % (unit, ",".join(map(str, values)))]
        else:
            args += options
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        first = self.proc.stdout.readline()
        if first != b"ready\n":
            test.fail("pymodbus did not start: %r" % first)
        # Listening: a connection goes through (bounded).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((host, self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        test.fail("pymodbus does not listen on %s:%d" % (host, self.port))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def found_line(unit, kind, values):
    return "Found slave %3d at %s:%s\n" % (
        unit, kind, "".join(" [%d]=%d" % (i, v) for i, v in enumerate(values)))


@unittest.skipUnless(KORTEL, "KORTEL_BIN is not set")
class ScanPymodbusOverTcp(unittest.TestCase):
    def scan(self, *args):
        return subprocess.run([KORTEL, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)

    def check(self, url, kind, *options):
        result = self.scan("-f", "1", "-t", "50", "-o", "100", "-c", "3", *options, url)
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        self.assertEqual(result.stdout.decode(), found_line(7, kind, SLAVES[7])
                         + found_line(42, kind, SLAVES[42]))
        self.assertIn(b"kortel: scanning %s %s, addresses 1-50, timeout 100ms\n"
                      % (url.encode(), kind.encode()), result.stderr)
        self.assertTrue(result.stderr.endswith(b"Found 2 device(s).\n"))

    def test_both_slaves_through_each_framing(self):
        cases = [
            # the server's framing, the scheme of the port (and the kind
            # the scanner names), the scanner's options
            ("tcp", "tcp", ()),
            ("rtu", "rtu-over-tcp", ()),
            # the baud of the bus behind a transparent converter
            ("rtu", "rtu-over-tcp", ("-b", "9600")),
        ]
        for framing, kind, options in cases:
            with self.subTest(framing=framing, options=options):
                peer = Peer(self, "127.0.0.1", framing)
                self.check("%s://127.0.0.1:%d" % (kind, peer.port), kind, *options)
            # One server at a time: this case's ends here.
            self.doCleanups()

    def test_exception_11_for_a_missing_unit_is_named_with_v(self):
        peer = Peer(self, "127.0.0.1", "tcp", options=["--slave", "7=5", "--no-response", "6",
                                                         "--no-response", "8"])
        result = self.scan("-v", "-f", "6", "-t", "8", "-o", "1000",
                           "tcp://127.0.0.1:%d" % peer.port)
        self.assertEqual(result.stdout.decode(), found_line(7, "tcp", [5]))
        named = " -- exception 11 (gateway target device failed to respond)\n"
        self.assertIn(("[1/3] Trying address 6...\n" + named + "[2/3] Trying address 7...\n\n"
                       "[3/3] Trying address 8...\n" + named).encode(), result.stderr)

    def test_one_data_set_for_every_unit(self):
        # A device that ignores the unit identifier: every unit is listed,
        # and the sweep ends with one line that says so.
        peer = Peer(self, "127.0.0.1", "tcp", options=["--single", "5,6"])
        url = "tcp://127.0.0.1:%d" % peer.port
        result = self.scan("-t", "20", "-o", "1000", "-c", "2", url)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(),
                         "".join(found_line(unit, "tcp", [5, 6]) for unit in range(1, 21)))
        note = ("kortel: %s answered every unit alike: probably one device that ignores the "
                "unit identifier\n" % url).encode()
        self.assertEqual(result.stderr.count(note), 1, result.stderr[-500:])
        self.assertIn(note + b"\n\nkortel: done in ", result.stderr)
        # Slaves with values of their own are no such device.
        peer = Peer(self, "127.0.0.1", "tcp")
        result = self.scan("-f", "7", "-t", "8", "-o", "200", "--exceptions",
                           "tcp://127.0.0.1:%d" % peer.port)
        self.assertNotIn(b"alike", result.stderr)

    def test_ipv6_loopback(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        try:
            peer = Peer(self, "::1", "tcp", socket.AF_INET6)
        except OSError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        self.check("tcp://[::1]:%d" % peer.port, "tcp")

    def test_localhost_by_name(self):
        peer = Peer(self, "127.0.0.1", "tcp")
        result = self.scan("-f", "7", "-t", "7", "-o", "1000", "tcp://localhost:%d" % peer.port)
        self.assertEqual(result.stdout.decode(), found_line(7, "tcp", SLAVES[7][:1]))

    def test_json_for_a_network_port(self):
        peer = Peer(self, "127.0.0.1", "tcp")
        url = "tcp://127.0.0.1:%d" % peer.port
        import json
        result = self.scan("--json", "-f", "40", "-t", "42", "-o", "100", url)
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(lines[0], {"event": "slave", "port": url, "address": 42, "baud": None,
                                    "format": "tcp", "function": 3, "start_register": 0,
                                    "values": [40000]})
        self.assertEqual(lines[1], {"event": "port", "port": url, "status": "scanned"})

    def test_mbpoll_reads_the_same_values(self):
        peer = Peer(self, "127.0.0.1", "tcp")
        for unit, values in SLAVES.items():
            with self.subTest(unit=unit):
                result = subprocess.run(
                    ["mbpoll", "-m", "tcp", "-p", str(peer.port), "-a", str(unit), "-0", "-r", "0",
                     "-c", "3", "-t", "4", "-1", "-o", "1", "127.0.0.1"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                got = [int(v) for v in re.findall(rb"^\[\d+\]:\s+(-?\d+)", result.stdout, re.M)]
                self.assertEqual([v & 0xFFFF for v in got], values, result.stdout)
                kortel = self.scan("-f", str(unit), "-t", str(unit), "-c", "3", "-o", "1000",
                                   "tcp://127.0.0.1:%d" % peer.port)
                self.assertEqual(kortel.stdout.decode(), found_line(unit, "tcp", values))


if __name__ == "__main__":
    unittest.main()
