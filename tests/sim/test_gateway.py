"""kortel-sim as a gateway on TCP: Modbus TCP and RTU frames over TCP, the
faults of a gateway, and independent masters (mbpoll, pymodbus) against it.

Every connection goes to 127.0.0.1 or ::1 by number: nothing is looked up.
"""

import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from simtest import MBPOLL, harness, input_request
from sim_gateway import SimGateway  # in tests/e2e, which simtest puts on the path

SIM = harness.SIM
request = harness.read_request
with_crc = harness.with_crc


def mbap(transaction, unit, pdu, protocol=0):
    """A Modbus TCP frame: transaction id, protocol id, the length of what
    follows it (the unit id and the PDU), the unit id, then the PDU."""
    return struct.pack(">HHHB", transaction, protocol, len(pdu) + 1, unit) + bytes(pdu)


def read_pdu(start, count, function=3):
    """The PDU of a read of holding (3) or input (4) registers."""
    return struct.pack(">BHH", function, start, count)


def registers_pdu(function, values):
    """The PDU of a normal reply to a read of registers."""
    return struct.pack(">BB%dH" % len(values), function, 2 * len(values), *values)


class Gateway(SimGateway):
    """A kortel-sim serving the given slaves as a gateway of kind on a free
    port of host (a numeric address, IPv6 without brackets). Leaving the
    block stops it with SIGTERM, as the end of its lifetime would, and a
    block that went well fails unless it then exits with 0.

    with Gateway("tcp", "1=42") as gw, gw.connect() as conn:
        conn.send(...)
    """

    def __init__(self, kind, *slaves, **settings):
        super().__init__(SIM, kind, *slaves, **settings)

    def __exit__(self, exc_type, *exc):
        code = self.stop()
        stderr = self.stderr()
        self.close()
        if exc_type is None and code != 0:
            raise AssertionError("kortel-sim exited with %s; stderr:\n%s" % (code, stderr))
        return False

    def connect(self):
        return Client(*self.address)


class Client:
    """A master's end of one connection, byte by byte."""

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        try:
            self.sock.connect((host, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ended = False  # the gateway closed the connection

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_chunks(self, seconds, stop_after=None):
        """(time, bytes) of each read during seconds, or until stop_after
        bytes came, or until the gateway closed the connection."""
        chunks = []
        total = 0
        deadline = time.monotonic() + seconds
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0 or (stop_after is not None and total >= stop_after):
                break
            if select.select([self.sock], [], [], left)[0]:
                try:
                    data = self.sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    self.ended = True
                    break
                chunks.append((time.monotonic(), data))
                total += len(data)
        return chunks

    def read(self, seconds, stop_after=None):
        return b"".join(data for _, data in self.read_chunks(seconds, stop_after))

    def transact(self, frame, expected_len, timeout=2.0):
        """Send frame; what came back: up to expected_len bytes, then anything
        else within a short while, so that extra bytes are seen too."""
        self.send(frame)
        return self.read(timeout, stop_after=expected_len) + self.read(0.05)


def run_sim(*args, timeout=10):
    return subprocess.run([SIM, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def free_port(host="127.0.0.1"):
    """A port nothing listens on just now."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


class ReadyTest(unittest.TestCase):
    def test_ready_line_names_the_port_bound(self):
        fixed = free_port()
        cases = [
            # kind, host, port asked for, the host as the ready line names it
            ("tcp", "127.0.0.1", 0, "127.0.0.1"),
            ("rtu-over-tcp", "127.0.0.1", 0, "127.0.0.1"),
            ("tcp", "::1", 0, "[::1]"),
            ("rtu-over-tcp", "::1", 0, "[::1]"),
            ("tcp", "127.0.0.1", fixed, "127.0.0.1"),
        ]
        for kind, host, port, named in cases:
            with self.subTest(kind=kind, host=host, port=port), Gateway(kind, "1=1", host=host, port=port) as gw:
                self.assertNotEqual(gw.port, 0)
                if port:
                    self.assertEqual(gw.port, port)
                self.assertEqual(gw.ready, "ready %s %s:%d" % (kind, named, gw.port))
                with gw.connect():
                    pass

    def test_background_prints_the_pid_then_the_ready_line(self):
        with tempfile.TemporaryDirectory(prefix="kortel-sim-gw-") as tmp:
            pid_file = os.path.join(tmp, "sim.pid")
            proc = run_sim("--background", "--pid-file", pid_file, "--gateway", "tcp", "--listen", "127.0.0.1:0",
                           "--lifetime", "60", "1=77")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            lines = proc.stdout.decode().split("\n")
            pid = int(lines[0])
            try:
                self.assertRegex(lines[1], r"^ready tcp 127\.0\.0\.1:\d+$")
                self.assertEqual(lines[2:], [""])
                with open(pid_file) as f:
                    self.assertEqual(f.read(), "%d\n" % pid)
                port = int(lines[1].rsplit(":", 1)[1])
                with Client("127.0.0.1", port) as conn:
                    self.assertEqual(conn.transact(mbap(1, 1, read_pdu(0, 1)), 11),
                                     mbap(1, 1, registers_pdu(3, [77])))
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 5
                while alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertFalse(alive(pid))
                self.assertFalse(os.path.exists(pid_file))
                with self.assertRaises(ConnectionRefusedError):
                    Client("127.0.0.1", port)
            finally:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)

    def test_lifetime_and_signals_end_it_with_a_connection_open(self):
        start = time.monotonic()
        with Gateway("tcp", "1=1", options=["--lifetime", "0.5"]) as gw, gw.connect() as conn:
            self.assertEqual(gw.proc.wait(5), 0)
            self.assertGreaterEqual(time.monotonic() - start, 0.5)
            self.assertEqual(conn.read(2.0), b"")
            self.assertTrue(conn.ended)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), Gateway("rtu-over-tcp", "1=1") as gw, gw.connect() as conn:
                conn.transact(request(1, 0, 1), 7)
                gw.proc.send_signal(sig)
                self.assertEqual(gw.proc.wait(5), 0)
                self.assertEqual(conn.read(2.0), b"")
                self.assertTrue(conn.ended)


class ModbusTcpTest(unittest.TestCase):
    def test_replies_in_mbap_frames(self):
        ident = b"\x2b\x0e\x01\x00"
        cases = [
            # slave, transaction id, unit id, request PDU, reply PDU
            ("1=42,7,0x1234", 0x0000, 1, read_pdu(0, 3), registers_pdu(3, [42, 7, 0x1234])),
            ("1=42,7,0x1234", 0x1234, 1, read_pdu(2, 2), registers_pdu(3, [0x1234, 0])),
            ("17=100,200:base=10", 0xFFFF, 17, read_pdu(9, 4), registers_pdu(3, [0, 100, 200, 0])),
            ("3=9:input=0x1234,5:input_base=3", 0x8001, 3, read_pdu(2, 4, function=4),
             registers_pdu(4, [0, 0x1234, 5, 0])),
            ("3=9:input=0x1234,5:input_base=3", 0x0002, 3, read_pdu(0, 1), registers_pdu(3, [9])),
            ("4:exception=2", 0x0003, 4, read_pdu(0, 1), b"\x83\x02"),
            ("4:exception=2", 0x0004, 4, read_pdu(0, 1, function=4), b"\x84\x02"),
            ("5=9:only=3", 0x0005, 5, read_pdu(0, 1, function=4), b"\x84\x01"),
            ("6=65535", 0x0006, 6, read_pdu(0, 0), b"\x83\x03"),
            ("6=65535", 0x0007, 6, read_pdu(65535, 2), b"\x83\x02"),
            ("6=65535", 0x0008, 6, read_pdu(0, 125), registers_pdu(3, [65535] + [0] * 124)),
            ("7=1,2:count=7", 0x0009, 7, read_pdu(0, 2), b"\x03\x07\x00\x01\x00\x02"),
            ("8:server_id=2AFF", 0x000A, 8, b"\x11", b"\x11\x02\x2a\xff"),
            ("9=1", 0x000B, 9, b"\x11", b"\x91\x01"),
            # Read Device Identification, basic stream from object 0: code,
            # conformity, more follows, next object, count, then each
            # object's id, length and bytes
            ("10:vendor=Acme:product=P1:revision=1.0", 0x000C, 10, ident,
             b"\x2b\x0e\x01\x81\x00\x00\x03" + b"\x00\x04Acme" + b"\x01\x02P1" + b"\x02\x031.0"),
            ("9=1", 0x000D, 9, ident, b"\xab\x01"),
            # what belongs to a serial line changes nothing here
            ("11=0xBEEF:badcrc:junk=00:extra=AA:line=9600-8N1", 0x000E, 11, read_pdu(0, 1),
             registers_pdu(3, [0xBEEF])),
            # a PDU that is none of the requests known: another function,
            # another MEI type, a known function of the wrong length
            ("9=1", 0x000F, 9, b"\x06\x00\x00\x00\x01", b"\x86\x01"),
            ("9=1", 0x0010, 9, b"\x2b\x0d\x01\x00", b"\xab\x01"),
            ("9=1", 0x0011, 9, b"\x03\x00\x00\x00", b"\x83\x03"),
            ("9=1", 0x0012, 9, b"\x03\x00\x00\x00\x01\x00", b"\x83\x03"),
        ]
        slaves = sorted({slave for slave, *_ in cases})
        with Gateway("tcp", *slaves) as gw, gw.connect() as conn:
            for slave, transaction, unit, pdu, reply in cases:
                with self.subTest(slave=slave, pdu=pdu.hex(" ")):
                    expected = mbap(transaction, unit, reply)
                    got = conn.transact(mbap(transaction, unit, pdu), len(expected))
                    self.assertEqual(got.hex(" "), expected.hex(" "))
            self.assertEqual(gw.requests(), [harness.hex_line(mbap(t, u, p)) for _, t, u, p, _ in cases])

    def test_from_puts_its_address_in_the_unit_id(self):
        with Gateway("tcp", "5=1:from=9") as gw, gw.connect() as conn:
            self.assertEqual(conn.transact(mbap(0x77, 5, read_pdu(0, 1)), 11).hex(" "),
                             mbap(0x77, 9, registers_pdu(3, [1])).hex(" "))

    def test_absent_units(self):
        cases = [
            # --absent, unit, request PDU, reply PDU, earliest reply (s)
            ([], 2, read_pdu(0, 1), b"\x83\x0b", 0),
            (["--absent", "exception"], 0, read_pdu(0, 1, function=4), b"\x84\x0b", 0),
            (["--absent", "exception:0"], 248, b"\x11", b"\x91\x0b", 0),
            (["--absent", "exception:400"], 255, read_pdu(0, 1), b"\x83\x0b", 0.4),
            (["--absent", "silent"], 2, read_pdu(0, 1), b"", None),
        ]
        for absent, unit, pdu, reply, after in cases:
            with self.subTest(absent=absent, unit=unit), Gateway("tcp", "1=5", options=absent) as gw, \
                    gw.connect() as conn:
                start = time.monotonic()
                conn.send(mbap(0x4242, unit, pdu))
                chunks = conn.read_chunks(3.0 if reply else 0.6, stop_after=7 + len(reply))
                got = b"".join(data for _, data in chunks) + conn.read(0.05)
                self.assertEqual(got.hex(" "), mbap(0x4242, unit, reply).hex(" ") if reply else "")
                if reply:
                    took = chunks[0][0] - start
                    self.assertGreaterEqual(took, after * 0.95)
                    self.assertLess(took, after + 1.5)
                # the connection goes on, and a present unit answers
                self.assertEqual(conn.transact(mbap(1, 1, read_pdu(0, 1)), 11), mbap(1, 1, registers_pdu(3, [5])))
                self.assertEqual(gw.requests(), [harness.hex_line(mbap(0x4242, unit, pdu)),
                                                 harness.hex_line(mbap(1, 1, read_pdu(0, 1)))])

    def test_framing_of_the_stream(self):
        first, second = mbap(1, 1, read_pdu(0, 1)), mbap(2, 2, read_pdu(0, 1, function=4))
        first_reply, second_reply = mbap(1, 1, registers_pdu(3, [11])), mbap(2, 2, registers_pdu(4, [22]))
        cases = [
            # the pieces the master sends, what comes back, the frames logged
            ([first[:3], first[3:9], first[9:]], first_reply, [first]),
            ([first + second], first_reply + second_reply, [first, second]),
            ([first + second[:8], second[8:]], first_reply + second_reply, [first, second]),
            # another protocol than Modbus: left alone, not logged
            ([mbap(3, 1, read_pdu(0, 1), protocol=1) + second], second_reply, [second]),
        ]
        for pieces, expected, logged in cases:
            with self.subTest(pieces=[p.hex(" ") for p in pieces]), Gateway("tcp", "1=11", "2:input=22") as gw, \
                    gw.connect() as conn:
                for piece in pieces:
                    conn.send(piece)
                    time.sleep(0.05)
                got = conn.read(2.0, stop_after=len(expected)) + conn.read(0.05)
                self.assertEqual(got.hex(" "), expected.hex(" "))
                self.assertEqual(gw.requests(), [harness.hex_line(f) for f in logged])

    def test_a_length_no_frame_has_closes_the_connection(self):
        for length in (0, 1, 255, 0xFFFF):
            with self.subTest(length=length), Gateway("tcp", "1=1") as gw:
                with gw.connect() as conn:
                    conn.send(struct.pack(">HHHB", 1, 0, length, 1) + read_pdu(0, 1))
                    self.assertEqual(conn.read(3.0), b"")
                    self.assertTrue(conn.ended)
                self.assertEqual(gw.requests(), [])
                # the next connection is served
                with gw.connect() as conn:
                    self.assertEqual(conn.transact(mbap(2, 1, read_pdu(0, 1)), 11), mbap(2, 1, registers_pdu(3, [1])))

    def test_delay_silent_and_trickle(self):
        slow, fast = mbap(1, 1, read_pdu(0, 1)), mbap(2, 2, read_pdu(0, 1))
        with Gateway("tcp", "1=1:delay=400", "2=2", "3=3:silent", "4=1,2,3:trickle=30") as gw, \
                gw.connect() as conn:
            # the slow one's reply comes last, with its own transaction id
            start = time.monotonic()
            conn.send(slow + fast)
            chunks = conn.read_chunks(3.0, stop_after=22)
            self.assertEqual(b"".join(d for _, d in chunks),
                             mbap(2, 2, registers_pdu(3, [2])) + mbap(1, 1, registers_pdu(3, [1])))
            self.assertLess(chunks[0][0] - start, 0.3)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.38)
            self.assertLess(chunks[-1][0] - start, 2.0)

            self.assertEqual(conn.transact(mbap(3, 3, read_pdu(0, 1)), 1, timeout=0.4), b"")

            expected = mbap(4, 4, registers_pdu(3, [1, 2, 3]))
            start = time.monotonic()
            conn.send(mbap(4, 4, read_pdu(0, 3)))
            chunks = conn.read_chunks(5.0, stop_after=len(expected))
            self.assertEqual(b"".join(d for _, d in chunks), expected)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.03 * (len(expected) - 1) * 0.9)
            # bytes 30 ms apart: they come in many reads, not in one
            self.assertGreaterEqual(len(chunks), len(expected) // 2)
            self.assertEqual(len(gw.requests()), 4)

    def test_nothing_of_one_connection_reaches_the_next(self):
        with Gateway("tcp", "1=1:delay=300", "2=2") as gw:
            with gw.connect() as conn:
                conn.send(mbap(1, 1, read_pdu(0, 1)) + mbap(2, 2, read_pdu(0, 1))[:5])
                gw.wait_requests(1)
            with gw.connect() as conn:
                # the late reply of the first and its half request are gone
                conn.send(mbap(3, 2, read_pdu(0, 1)))
                self.assertEqual(conn.read(1.0).hex(" "), mbap(3, 2, registers_pdu(3, [2])).hex(" "))


# Bytes before a request that do not form one, and are not logged.
STRAY = b"\x00\xff\x01\x03"


class RtuOverTcpTest(unittest.TestCase):
    def test_replies_as_on_the_serial_line(self):
        spoiled = bytearray(with_crc([4, 3, 2, 0xBE, 0xEF]))
        spoiled[-1] ^= 0xFF
        cases = [
            # slave, request, expected reply
            ("1=42", bytes.fromhex("01 03 00 00 00 01 84 0A"), bytes.fromhex("01 03 02 00 2A 39 9B")),
            ("17=10:input=10:input_base=8", bytes.fromhex("11 04 00 08 00 01 B2 98"),
             bytes.fromhex("11 04 02 00 0A F8 F4")),
            ("3=1,2,3:base=100", request(3, 99, 3), with_crc([3, 3, 6, 0, 0, 0, 1, 0, 2])),
            ("4=0xBEEF:badcrc", request(4, 0, 1), bytes(spoiled)),
            ("5=1:from=9:count=7", request(5, 0, 1), with_crc([9, 3, 7, 0, 1])),
            ("6:exception=2:junk=FF00:extra=EE", input_request(6, 0, 1), b"\xff\x00" + with_crc([6, 0x84, 2]) + b"\xee"),
            ("7:server_id=2A", with_crc([7, 0x11]), with_crc([7, 0x11, 1, 0x2A])),
            ("8:vendor=V", with_crc([8, 0x2B, 0x0E, 1, 0]), with_crc([8, 0x2B, 0x0E, 1, 0x81, 0, 0, 1, 0, 1, 0x56])),
            # there is no line setting: line= slaves answer
            ("11=1:line=9600-8N1", request(11, 0, 1), with_crc([11, 3, 2, 0, 1])),
            ("12:silent", request(12, 0, 1), b""),
            ("1=42", request(13, 0, 1), b""),  # nobody at 13
            # bytes that form no request before one
            ("1=42", STRAY + request(1, 0, 1), with_crc([1, 3, 2, 0, 42])),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Gateway("rtu-over-tcp", *slaves) as gw, gw.connect() as conn:
            for slave, req, expected in cases:
                with self.subTest(slave=slave, request=req.hex(" ")):
                    got = conn.transact(req, len(expected), timeout=2.0 if expected else 0.2)
                    self.assertEqual(got.hex(" "), expected.hex(" "))
            logged = [req.removeprefix(STRAY) for _, req, _ in cases]
            self.assertEqual(gw.requests(), [harness.hex_line(r) for r in logged])

    def test_echo_comes_first(self):
        cases = [
            # options, request, what comes back
            (["--echo"], request(1, 0, 1), request(1, 0, 1) + with_crc([1, 3, 2, 0, 42])),
            (["--echo"], request(2, 0, 1), request(2, 0, 1)),  # nobody at 2: the echo alone
            (["--echo-split", "3", "--echo-gap", "100"], request(1, 0, 1),
             request(1, 0, 1) + with_crc([1, 3, 2, 0, 42])),
        ]
        for options, req, expected in cases:
            with self.subTest(options=options, request=req.hex(" ")), \
                    Gateway("rtu-over-tcp", "1=42", options=options) as gw, gw.connect() as conn:
                self.assertEqual(conn.transact(req, len(expected)).hex(" "), expected.hex(" "))

    def test_split_request_and_a_delay(self):
        with Gateway("rtu-over-tcp", "1=42:delay=300") as gw, gw.connect() as conn:
            conn.send(request(1, 0, 1)[:3])
            self.assertEqual(conn.read(0.2), b"")
            start = time.monotonic()
            self.assertEqual(conn.transact(request(1, 0, 1)[3:], 7), with_crc([1, 3, 2, 0, 42]))
            self.assertGreaterEqual(time.monotonic() - start, 0.28)


class FaultTest(unittest.TestCase):
    KINDS = [
        # kind, a request to slave 1 (holding 5), its reply
        ("tcp", lambda n: mbap(n, 1, read_pdu(0, 1)), lambda n: mbap(n, 1, registers_pdu(3, [5]))),
        ("rtu-over-tcp", lambda n: request(1, 0, 1), lambda n: with_crc([1, 3, 2, 0, 5])),
    ]

    def test_close_after(self):
        for kind, req, reply in self.KINDS:
            with self.subTest(kind=kind), Gateway(kind, "1=5", options=["--close-after", "3"]) as gw:
                # counted on each connection afresh
                for _ in range(2):
                    with gw.connect() as conn:
                        for n in (1, 2):
                            self.assertEqual(conn.transact(req(n), len(reply(n))), reply(n))
                        # the third is read, logged, and closed on unanswered
                        conn.send(req(3))
                        self.assertEqual(conn.read(3.0), b"")
                        self.assertTrue(conn.ended)
                self.assertEqual(gw.requests(), [harness.hex_line(req(n)) for n in (1, 2, 3)] * 2)

    def test_accept_limit(self):
        for kind, req, reply in self.KINDS:
            with self.subTest(kind=kind), Gateway(kind, "1=5", options=["--accept-limit", "2"]) as gw:
                for n in (1, 2):
                    with gw.connect() as conn:
                        self.assertEqual(conn.transact(req(n), len(reply(n))), reply(n))
                with self.assertRaises(ConnectionRefusedError):
                    gw.connect()
                # the simulator itself runs on
                time.sleep(0.2)
                self.assertIsNone(gw.proc.poll())

    def test_accept_limit_lets_the_last_connection_finish(self):
        with Gateway("tcp", "1=5", options=["--accept-limit", "1"]) as gw, gw.connect() as conn:
            self.assertEqual(conn.transact(mbap(1, 1, read_pdu(0, 1)), 11), mbap(1, 1, registers_pdu(3, [5])))
            with self.assertRaises(ConnectionRefusedError):
                gw.connect()
            self.assertEqual(conn.transact(mbap(2, 1, read_pdu(0, 1)), 11), mbap(2, 1, registers_pdu(3, [5])))

    def test_stop_reading_after(self):
        for kind, req, reply in self.KINDS:
            with self.subTest(kind=kind), Gateway(kind, "1=5", options=["--stop-reading-after", "2"]) as gw:
                with gw.connect() as conn:
                    for n in (1, 2):
                        self.assertEqual(conn.transact(req(n), len(reply(n))), reply(n))
                    # never read: no reply, but the connection stays open
                    conn.send(req(3))
                    self.assertEqual(conn.read(0.6), b"")
                    self.assertFalse(conn.ended)
                    self.assertEqual(gw.requests(), [harness.hex_line(req(n)) for n in (1, 2)])
                # once the master has closed it, the next connection is served
                with gw.connect() as conn:
                    self.assertEqual(conn.transact(req(4), len(reply(4)), timeout=3.0), reply(4))


class PeerTest(unittest.TestCase):
    """Independent masters: mbpoll (libmodbus) and pymodbus."""

    @classmethod
    def setUpClass(cls):
        # Debian's python3-pymodbus (3.0); imported here so that only this
        # class needs it
        from pymodbus.client import ModbusTcpClient
        from pymodbus.framer.rtu_framer import ModbusRtuFramer
        from pymodbus.mei_message import ReadDeviceInformationRequest
        cls.client_class, cls.rtu_framer, cls.ident = ModbusTcpClient, ModbusRtuFramer, ReadDeviceInformationRequest

    def mbpoll(self, port, unit, count=1, table="holding"):
        data_type = {"holding": "4", "input": "3"}[table]
        cmd = [MBPOLL, "-m", "tcp", "-p", str(port), "-a", str(unit), "-r", "1", "-c", str(count),
               "-t", data_type, "-o", "1", "-1", "127.0.0.1"]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        out = (proc.stdout + proc.stderr).decode("utf-8", "replace")
        values = {int(reg): int(val) for reg, val in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", out, re.M)}
        return proc.returncode, values, out

    def client(self, port, **kwargs):
        client = self.client_class("127.0.0.1", port=port, timeout=2, retries=0, **kwargs)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def test_mbpoll_over_modbus_tcp(self):
        with Gateway("tcp", "1=42,7,0x1234", "3:input=0x1234,5", "4:exception=2") as gw:
            self.assertEqual(self.mbpoll(gw.port, 1, count=3)[:2], (0, {1: 42, 2: 7, 3: 4660}))
            self.assertEqual(self.mbpoll(gw.port, 3, count=2, table="input")[:2], (0, {1: 4660, 2: 5}))
            rc, values, out = self.mbpoll(gw.port, 4)
            self.assertNotEqual(rc, 0)
            self.assertEqual(values, {})
            self.assertIn("Illegal data address", out)
            rc, values, out = self.mbpoll(gw.port, 2)
            self.assertNotEqual(rc, 0)
            self.assertEqual(values, {})
            self.assertIn("Target device failed to respond", out)
            # mbpoll numbers its transactions itself; the frames, bar those,
            # are the standard layout
            logged = [line.split(" ", 2)[2] for line in gw.requests()]
            self.assertEqual(logged, [harness.hex_line(mbap(0, u, p))[6:] for u, p in [
                (1, read_pdu(0, 3)), (3, read_pdu(0, 2, function=4)), (4, read_pdu(0, 1)), (2, read_pdu(0, 1))]])

    def test_pymodbus_over_modbus_tcp(self):
        with Gateway("tcp", "1=42,7,0x1234", "3:input=0x1234,5:input_base=1", "9:vendor=Acme:product=P1") as gw:
            client = self.client(gw.port)
            self.assertEqual(client.read_holding_registers(0, 3, slave=1).registers, [42, 7, 0x1234])
            self.assertEqual(client.read_input_registers(0, 3, slave=3).registers, [0, 0x1234, 5])
            absent = client.read_holding_registers(0, 1, slave=2)
            self.assertTrue(absent.isError())
            self.assertEqual(absent.exception_code, 11)
            info = client.execute(self.ident(read_code=1, object_id=0, unit=9))
            self.assertFalse(info.isError(), info)
            self.assertEqual(info.information, {0: b"Acme", 1: b"P1"})
            self.assertEqual(len(gw.requests()), 4)

    def test_pymodbus_rtu_over_tcp(self):
        with Gateway("rtu-over-tcp", "1=42,7", "3:input=0x1234") as gw:
            client = self.client(gw.port, framer=self.rtu_framer)
            self.assertEqual(client.read_holding_registers(0, 2, slave=1).registers, [42, 7])
            self.assertEqual(client.read_input_registers(0, 1, slave=3).registers, [0x1234])
            # pymodbus computes the CRCs itself: the log shows them verbatim
            self.assertEqual(gw.requests(), [harness.hex_line(request(1, 0, 2)),
                                             harness.hex_line(input_request(3, 0, 1))])


class CommandLineTest(unittest.TestCase):
    def test_usage_errors(self):
        gw = ["--gateway", "tcp", "--listen", "127.0.0.1:0"]
        rtu = ["--gateway", "rtu-over-tcp", "--listen", "127.0.0.1:0"]
        listen_error = "--listen needs HOST:PORT, HOST a numeric IPv4 address or an IPv6 address in brackets"
        cases = [
            (["--gateway", "udp", "--listen", "127.0.0.1:0"], "--gateway takes tcp or rtu-over-tcp, got 'udp'"),
            (["--gateway", "tcp"], "--gateway needs --listen HOST:PORT"),
            (["--gateway"], "--gateway needs a value"),
            (["--listen", "127.0.0.1:0"], "--link PATH is required, or --gateway KIND with --listen HOST:PORT"),
            (["--link", "/nonexistent/x", "--listen", "127.0.0.1:0"], "--listen goes with --gateway"),
            (["--gateway", "tcp", "--listen", "localhost:502"], listen_error),
            (["--gateway", "tcp", "--listen", "::1:502"], listen_error),
            (["--gateway", "tcp", "--listen", "[::1]"], listen_error),
            (["--gateway", "tcp", "--listen", "[127.0.0.1]:502"], listen_error),
            (["--gateway", "tcp", "--listen", "127.0.0.1"], listen_error),
            (["--gateway", "tcp", "--listen", "127.0.0.1:"], listen_error),
            (["--gateway", "tcp", "--listen", "127.0.0.1:65536"], listen_error),
            (["--gateway", "tcp", "--listen", ":502"], listen_error),
            (["--gateway", "tcp", "--listen", "[]:502"], listen_error),
            (["--gateway", "tcp", "--listen", "1.2.3:502"], listen_error),
            ([*gw, "--link", "/tmp/x"], "--link is for the pseudo-terminal, not for --gateway"),
            ([*gw, "--chatter", "nmea"], "--chatter is for the pseudo-terminal, not for --gateway"),
            ([*rtu, "--noise", "during"], "--noise is for the pseudo-terminal, not for --gateway"),
            ([*gw, "--hangup-after", "1"], "--hangup-after is for the pseudo-terminal, not for --gateway"),
            ([*gw, "--echo"], "--echo and --echo-split go with a serial line"),
            ([*gw, "--echo-split", "2"], "--echo and --echo-split go with a serial line"),
            ([*rtu, "--absent", "silent"], "--absent goes with --gateway tcp"),
            ([*gw, "--absent", "loud"], "--absent takes exception, exception:MS (MS 0 to 3600000) or silent"),
            ([*gw, "--absent", "exception:"], "--absent takes"),
            ([*gw, "--absent", "exception:3600001"], "--absent takes"),
            ([*gw, "--absent", "silent:5"], "--absent takes"),
            ([*gw, "--close-after", "0"], "--close-after needs a number of requests of at least 1, got '0'"),
            ([*gw, "--accept-limit", "x"], "--accept-limit needs a number of connections of at least 1"),
            ([*gw, "--stop-reading-after", "-1"], "--stop-reading-after needs a number of requests of at least 1"),
            (["--link", "/nonexistent/x", "--absent", "silent"], "--absent goes with --gateway"),
            (["--link", "/nonexistent/x", "--close-after", "1"], "--close-after goes with --gateway"),
            (["--link", "/nonexistent/x", "--accept-limit", "1"], "--accept-limit goes with --gateway"),
            (["--link", "/nonexistent/x", "--stop-reading-after", "1"], "--stop-reading-after goes with --gateway"),
            # Of several options out of place, the same one is named whatever their order.
            ([*gw, "--hangup-after", "1", "--noise", "during", "--chatter", "nmea", "--link", "/tmp/x"],
             "--link is for the pseudo-terminal, not for --gateway"),
            ([*gw, "--hangup-after", "1", "--noise", "during", "--chatter", "nmea"],
             "--chatter is for the pseudo-terminal, not for --gateway"),
            (["--link", "/nonexistent/x", "--stop-reading-after", "1", "--accept-limit", "1", "--close-after", "1",
              "--absent", "silent", "--listen", "127.0.0.1:0"], "--listen goes with --gateway"),
            (["--link", "/nonexistent/x", "--stop-reading-after", "1", "--accept-limit", "1", "--close-after", "1"],
             "--close-after goes with --gateway"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = run_sim(*args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")

    def test_good_command_lines_serve(self):
        cases = [
            ["--gateway", "tcp", "--listen=127.0.0.1:0", "--absent=exception:3600000", "--close-after", "1",
             "--accept-limit", "4294967295", "--stop-reading-after", "7"],
            ["--gateway=rtu-over-tcp", "--listen", "[::1]:0", "--echo-split", "7", "--echo-gap", "0", "--seed", "3"],
            ["--gateway", "tcp", "--listen", "[0:0:0:0:0:0:0:1]:0", "--absent", "silent"],
        ]
        for args in cases:
            with self.subTest(args=args):
                proc = run_sim(*args, "--lifetime", "0.1", "1=1:line=9600-8N1:junk=00")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertRegex(proc.stdout.decode(), r"^ready (tcp|rtu-over-tcp) (127\.0\.0\.1|\[::1\]):\d+\n$")

    def test_a_port_in_use_is_reported(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            proc = run_sim("--gateway", "tcp", "--listen", "127.0.0.1:%d" % port, "1=1")
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stdout, b"")
            self.assertIn("binding 127.0.0.1:%d: Address already in use" % port, proc.stderr.decode())

    def test_help_documents_the_gateway(self):
        proc = run_sim("--help")
        self.assertEqual(proc.returncode, 0)
        text = " ".join(proc.stdout.decode().split())
        for words in ["kortel-sim --gateway KIND --listen HOST:PORT [options] [SLAVE...]", "--gateway KIND",
                      "tcp Modbus TCP", "rtu-over-tcp RTU frames", "--listen HOST:PORT", "[::1]", "PORT 0",
                      "--absent exception[:MS]", "--absent silent", "exception 11", "--close-after N",
                      "--accept-limit K", "--stop-reading-after N", "one at a time",
                      "TRANSACTION 0000 LENGTH UNIT PDU", "badcrc, junk= and extra=", "from= puts ADDR2 in the unit id",
                      "trickle= sends the frame one byte at a time", "line= slaves always answer",
                      "ready tcp 127.0.0.1:40123", "ready rtu-over-tcp [::1]:40124", "after the pid",
                      "mbpoll -m tcp -p 1502 -a 1 -r 1 -c 2 -1 127.0.0.1"]:
            self.assertIn(words, text)


if __name__ == "__main__":
    unittest.main()
