"""Who a slave says it is: Report Server ID (function 0x11) and Read Device
Identification (function 0x2B, MEI type 0x0E), checked byte by byte against
frames laid out here with this file's own CRC, and against mbpoll and
pymodbus as independent masters."""

import subprocess
import time
import unittest

from simtest import MBPOLL, RawMaster, harness

Sim = harness.Sim
with_crc = harness.with_crc
read_request = harness.read_request


def server_id_request(address):
    """ADDR 11 CRC: Report Server ID."""
    return with_crc([address, 0x11])


def server_id_reply(address, data):
    """ADDR 11 COUNT DATA CRC."""
    return with_crc([address, 0x11, len(data), *data])


def ident_request(address, code, object_id):
    """ADDR 2B 0E CODE OBJECT CRC: Read Device Identification."""
    return with_crc([address, 0x2B, 0x0E, code, object_id])


def ident_reply(address, code, conformity, more, next_id, objects, mei=0x0E):
    """ADDR 2B MEI CODE CONFORMITY MORE NEXT COUNT, then the id, the length
    and the bytes of each object, CRC."""
    frame = [address, 0x2B, mei, code, conformity, more, next_id, len(objects)]
    for object_id, data in objects:
        frame += [object_id, len(data), *data]
    return with_crc(frame)


def read_ident_reply(master, timeout=2.0):
    """Read one identification reply as a master frames it: the header, then
    each object by its length byte, then the CRC. Returns the bytes read,
    which may stop short when the slave sends less."""
    deadline = time.monotonic() + timeout
    data = b""

    def need(n):
        nonlocal data
        while len(data) < n and time.monotonic() < deadline:
            data += master.read(deadline - time.monotonic(), stop_after=n - len(data))
        return len(data) >= n

    if not need(8):
        return data
    at = 8
    for _ in range(data[7]):
        if not need(at + 2):
            return data
        at += 2 + data[at + 1]
    need(at + 2)
    return data


def spoiled(frame):
    """frame with the high byte of its CRC inverted, as badcrc sends it."""
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


def exchange(test, sim, master, cases):
    """Send each request, compare what comes back with the expected bytes,
    then check the request log holds every request in order."""
    for req, expected in cases:
        with test.subTest(request=req.hex(" ")):
            got = master.transact(req, len(expected), timeout=1.0 if expected else 0.15)
            test.assertEqual(got.hex(" "), expected.hex(" "))
    test.assertEqual(sim.requests(), [harness.hex_line(req) for req, _ in cases])


def mbpoll_report(path, address, timeout=1.0):
    """mbpoll -u (Report Server ID); returns its output, stdout and stderr
    together (it exits 0 even when the slave refuses)."""
    cmd = [MBPOLL, "-m", "rtu", "-b", "115200", "-P", "none", "-d", "8", "-s", "1", "-a", str(address),
           "-u", "-1", "-o", str(timeout), path]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return (proc.stdout + proc.stderr).decode("utf-8", "replace")


class ReportServerIdTest(unittest.TestCase):
    def test_check_vectors(self):
        # written out in full once; mbpoll's log below shows the same request CRC
        with Sim("1:server_id=2AFF") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 11 C0 2C"), 7).hex(" "), "01 11 02 2a ff e2 1c")
        with Sim("1=7") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 11 C0 2C"), 5).hex(" "), "01 91 01 8c 50")

    def test_replies(self):
        longest = bytes(range(251))  # a PDU of 253 bytes, a frame of 256
        cases = [
            # slave, request, expected reply
            ("1:server_id=2AFF", server_id_request(1), server_id_reply(1, b"\x2a\xff")),
            ("2:server_id=00", server_id_request(2), server_id_reply(2, b"\x00")),
            ("3:server_id=" + longest.hex(), server_id_request(3), server_id_reply(3, longest)),
            # no server_id=: the function is unknown to it
            ("4=1,2", server_id_request(4), with_crc([4, 0x91, 1])),
            # exception=, only= and count= concern the reads alone
            ("5=9:server_id=4B:exception=4:only=4:count=9", server_id_request(5), server_id_reply(5, b"\x4b")),
            ("5=9:server_id=4B:exception=4:only=4:count=9", read_request(5, 0, 1), with_crc([5, 0x83, 1])),
            # the reply options apply as they do to a read
            ("6:server_id=0102:from=9:junk=00:extra=EEFF", server_id_request(6),
             b"\x00" + server_id_reply(9, b"\x01\x02") + b"\xee\xff"),
            ("7:server_id=0102:badcrc", server_id_request(7), spoiled(server_id_reply(7, b"\x01\x02"))),
            ("8:badcrc:from=10", server_id_request(8), spoiled(with_crc([10, 0x91, 1]))),
            ("11:server_id=01:silent", server_id_request(11), b""),
            ("12:server_id=01:line=9600-8N1", server_id_request(12), b""),  # the master is at 115200
            ("1:server_id=2AFF", server_id_request(13), b""),  # nobody at 13
            # the register reads are as they were
            ("2:server_id=00", read_request(2, 0, 1), with_crc([2, 3, 2, 0, 0])),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, [(req, expected) for _, req, expected in cases])

    def test_mbpoll_reads_it(self):
        # libmodbus takes the second byte for the run status (FF: on)
        with Sim("1:server_id=2AFF6B6F7274656C", "2=5", "3:server_id=07") as sim:
            out = mbpoll_report(sim.path, 1)
            self.assertRegex(out, r"Length: 8\s+Id\s*: 0x2A\s+Status: On\s+Data\s*: kortel\s")
            self.assertIn("Illegal function", mbpoll_report(sim.path, 2))
            self.assertIn("timed out", mbpoll_report(sim.path, 4, timeout=0.2))
            # mbpoll computes the CRCs itself: the log shows them verbatim
            self.assertEqual(sim.requests(), [harness.hex_line(server_id_request(a)) for a in (1, 2, 4)])

    def test_delay_and_trickle(self):
        expected = server_id_reply(1, b"\x2a\xff\x01")
        with Sim("1:server_id=2AFF01:delay=200:trickle=20") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(server_id_request(1))
            chunks = master.read_chunks(3.0, stop_after=len(expected))
            self.assertEqual(b"".join(d for _, d in chunks).hex(" "), expected.hex(" "))
            self.assertGreaterEqual(chunks[0][0] - start, 0.19)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.19 + 0.02 * (len(expected) - 1) * 0.95)
            self.assertGreaterEqual(len(chunks), len(expected) // 2)


BASIC = "vendor=Kortel:product=K-1:revision=1.0"
BASIC_OBJECTS = [(0, b"Kortel"), (1, b"K-1"), (2, b"1.0")]
ALL = "vendor=V:product=P:revision=R:url=U:name=N:model=M:application=A"
ALL_OBJECTS = [(0, b"V"), (1, b"P"), (2, b"R"), (3, b"U"), (4, b"N"), (5, b"M"), (6, b"A")]


class DeviceIdentificationTest(unittest.TestCase):
    def test_check_vectors(self):
        # written out in full once, with the request as pymodbus sends it:
        # slave 1 with VendorName "AB", the basic stream; then one without
        # objects
        with Sim("1:vendor=AB") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 2b 0e 01 00 70 77"), 14).hex(" "),
                             "01 2b 0e 01 81 00 00 01 00 02 41 42 9e 8d")
        with Sim("1=7") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 2b 0e 01 00 70 77"), 5).hex(" "), "01 ab 01 9e f0")

    def test_replies(self):
        cases = [
            # slave, request, expected reply
            # code 01: the basic objects from the one asked for on
            ("1:" + BASIC, ident_request(1, 1, 0), ident_reply(1, 1, 0x81, 0, 0, BASIC_OBJECTS)),
            ("1:" + BASIC, ident_request(1, 1, 1), ident_reply(1, 1, 0x81, 0, 0, BASIC_OBJECTS[1:])),
            ("1:" + BASIC, ident_request(1, 1, 2), ident_reply(1, 1, 0x81, 0, 0, BASIC_OBJECTS[2:])),
            # code 02 from a slave without regular objects: the basic ones
            ("1:" + BASIC, ident_request(1, 2, 0), ident_reply(1, 2, 0x81, 0, 0, BASIC_OBJECTS)),
            # past the last object of the stream: again from object 0
            ("1:" + BASIC, ident_request(1, 1, 3), ident_reply(1, 1, 0x81, 0, 0, BASIC_OBJECTS)),
            ("1:" + BASIC, ident_request(1, 2, 0x80), ident_reply(1, 2, 0x81, 0, 0, BASIC_OBJECTS)),
            ("1:" + BASIC, ident_request(1, 1, 0xFF), ident_reply(1, 1, 0x81, 0, 0, BASIC_OBJECTS)),
            # only codes 01 and 02 are known
            ("1:" + BASIC, ident_request(1, 0, 0), with_crc([1, 0xAB, 3])),
            ("1:" + BASIC, ident_request(1, 3, 0), with_crc([1, 0xAB, 3])),
            ("1:" + BASIC, ident_request(1, 4, 0), with_crc([1, 0xAB, 3])),
            ("1:" + BASIC, ident_request(1, 0xFF, 0), with_crc([1, 0xAB, 3])),
            # code 02 with regular objects: basic and regular, conformity 82
            ("2:" + ALL, ident_request(2, 2, 0), ident_reply(2, 2, 0x82, 0, 0, ALL_OBJECTS)),
            ("2:" + ALL, ident_request(2, 1, 0), ident_reply(2, 1, 0x82, 0, 0, ALL_OBJECTS[:3])),
            ("2:" + ALL, ident_request(2, 2, 4), ident_reply(2, 2, 0x82, 0, 0, ALL_OBJECTS[4:])),
            ("2:" + ALL, ident_request(2, 2, 6), ident_reply(2, 2, 0x82, 0, 0, ALL_OBJECTS[6:])),
            ("2:" + ALL, ident_request(2, 2, 7), ident_reply(2, 2, 0x82, 0, 0, ALL_OBJECTS)),
            ("2:" + ALL, ident_request(2, 1, 3), ident_reply(2, 1, 0x82, 0, 0, ALL_OBJECTS[:3])),
            # objects the slave lacks are left out; one asked for that it
            # lacks starts the reply at the next it has
            ("3:vendor=V:model=M", ident_request(3, 2, 1), ident_reply(3, 2, 0x82, 0, 0, [(5, b"M")])),
            ("3:vendor=V:model=M", ident_request(3, 2, 6), ident_reply(3, 2, 0x82, 0, 0, [(0, b"V"), (5, b"M")])),
            ("3:vendor=V:model=M", ident_request(3, 1, 1), ident_reply(3, 1, 0x82, 0, 0, [(0, b"V")])),
            # regular objects alone: the basic stream is empty
            ("4:url=U", ident_request(4, 1, 0), ident_reply(4, 1, 0x82, 0, 0, [])),
            ("4:url=U", ident_request(4, 2, 0), ident_reply(4, 2, 0x82, 0, 0, [(3, b"U")])),
            # conformity=, an empty object
            ("5=1:conformity=0x83:vendor=", ident_request(5, 1, 0), ident_reply(5, 1, 0x83, 0, 0, [(0, b"")])),
            ("6:conformity=1:url=:revision=r", ident_request(6, 2, 0),
             ident_reply(6, 2, 0x01, 0, 0, [(2, b"r"), (3, b"")])),
            # no objects at all: the function is unknown to it, whatever the code
            ("7=1,2:server_id=01", ident_request(7, 1, 0), with_crc([7, 0xAB, 1])),
            ("7=1,2:server_id=01", ident_request(7, 9, 0), with_crc([7, 0xAB, 1])),
            # exception=, only= and count= concern the reads alone
            ("8:vendor=V:exception=4:only=3:count=9", ident_request(8, 1, 0),
             ident_reply(8, 1, 0x81, 0, 0, [(0, b"V")])),
            # the reply options apply as they do to a read
            ("9:vendor=V:from=10:junk=00FF:extra=EE", ident_request(9, 1, 0),
             b"\x00\xff" + ident_reply(10, 1, 0x81, 0, 0, [(0, b"V")]) + b"\xee"),
            ("11:vendor=V:badcrc", ident_request(11, 1, 0), spoiled(ident_reply(11, 1, 0x81, 0, 0, [(0, b"V")]))),
            ("12:badcrc", ident_request(12, 1, 0), spoiled(with_crc([12, 0xAB, 1]))),
            ("13:vendor=V:silent", ident_request(13, 1, 0), b""),
            ("14:vendor=V:line=9600-8N1", ident_request(14, 1, 0), b""),  # the master is at 115200
            ("1:" + BASIC, ident_request(15, 1, 0), b""),  # nobody at 15
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, [(req, expected) for _, req, expected in cases])

    def test_escapes_in_the_text(self):
        tricky = b'a"b\\c\x1bd:e\xfff%g'
        cases = [
            # option as given on the command line, the object's bytes
            ("vendor=a%22b%5Cc%1Bd%3Ae%FFf%25g", tricky),
            ("vendor=a%22b%5cc%1bd%3ae%fff%25g", tricky),
            # quotes, backslashes and '=' need no escape; %XX may stand for
            # any byte, printable or not
            ('vendor=q"\\x=\'', b'q"\\x=\''),
            ("vendor=%00%0D%0A%7F%80", b"\x00\r\n\x7f\x80"),
            ("vendor=%41%42", b"AB"),
            ("vendor=" + "%58" * 244, b"X" * 244),
            ("vendor=\u00e9t\u00e9", "\u00e9t\u00e9".encode()),
        ]
        for option, data in cases:
            with self.subTest(option=option), Sim("1:" + option) as sim, RawMaster(sim.path) as master:
                expected = ident_reply(1, 1, 0x81, 0, 0, [(0, data)])
                self.assertEqual(master.transact(ident_request(1, 1, 0), len(expected)).hex(" "),
                                 expected.hex(" "))

    def test_streams_followed_to_their_end(self):
        long_a, long_b, fits, too_long = b"a" * 200, b"b" * 200, b"c" * 42, b"c" * 43
        full = ident_reply(1, 2, 0x82, 0xFF, 3, [(1, long_b), (2, fits)])
        self.assertEqual(len(full), 256)
        cases = [
            # slave, code, [(object id asked for, reply)] in the order a
            # master following "more follows" and "next object id" sends them
            ("1:%s:id_per_reply=3" % ALL, 2, [
                (0, ident_reply(1, 2, 0x82, 0xFF, 3, ALL_OBJECTS[0:3])),
                (3, ident_reply(1, 2, 0x82, 0xFF, 6, ALL_OBJECTS[3:6])),
                (6, ident_reply(1, 2, 0x82, 0x00, 0, ALL_OBJECTS[6:7])),
            ]),
            ("1:%s:id_per_reply=1" % BASIC, 1, [
                (0, ident_reply(1, 1, 0x81, 0xFF, 1, BASIC_OBJECTS[0:1])),
                (1, ident_reply(1, 1, 0x81, 0xFF, 2, BASIC_OBJECTS[1:2])),
                (2, ident_reply(1, 1, 0x81, 0x00, 0, BASIC_OBJECTS[2:3])),
            ]),
            # the basic stream of a slave with regular objects too
            ("1:%s:id_per_reply=2" % ALL, 1, [
                (0, ident_reply(1, 1, 0x82, 0xFF, 2, ALL_OBJECTS[0:2])),
                (2, ident_reply(1, 1, 0x82, 0x00, 0, ALL_OBJECTS[2:3])),
            ]),
            # gaps: the next object id is the next the slave has
            ("1:vendor=V:revision=R:name=N:application=A:id_per_reply=2", 2, [
                (0, ident_reply(1, 2, 0x82, 0xFF, 4, [(0, b"V"), (2, b"R")])),
                (4, ident_reply(1, 2, 0x82, 0x00, 0, [(4, b"N"), (6, b"A")])),
            ]),
            # without id_per_reply=, as many as a frame of 256 bytes holds:
            # 8 bytes before the objects and 2 after them leave 246, so
            # 2 + 200 bytes leave no room for the next 2 + 200, but for
            # 2 + 42 and no more
            ("1:vendor=%s:product=%s:revision=%s:url=U" % (long_a.decode(), long_b.decode(), fits.decode()), 2, [
                (0, ident_reply(1, 2, 0x82, 0xFF, 1, [(0, long_a)])),
                (1, full),
                (3, ident_reply(1, 2, 0x82, 0x00, 0, [(3, b"U")])),
            ]),
            ("1:product=%s:revision=%s:url=U" % (long_b.decode(), too_long.decode()), 2, [
                (0, ident_reply(1, 2, 0x82, 0xFF, 2, [(1, long_b)])),
                (2, ident_reply(1, 2, 0x82, 0x00, 0, [(2, too_long), (3, b"U")])),
            ]),
        ]
        for slave, code, exchanges in cases:
            with self.subTest(slave=slave[:60], code=code), Sim(slave) as sim, RawMaster(sim.path) as master:
                # the test is the master: it asks for the next object id the
                # slave gave until the slave says nothing more follows
                object_id, seen = 0, []
                for _ in range(len(exchanges) + 2):
                    master.send(ident_request(1, code, object_id))
                    reply = read_ident_reply(master)
                    self.assertGreaterEqual(len(reply), 10, reply.hex(" "))
                    seen.append((object_id, reply))
                    if reply[5] != 0xFF:
                        break
                    object_id = reply[6]
                self.assertEqual([(o, r.hex(" ")) for o, r in seen], [(o, r.hex(" ")) for o, r in exchanges])
                self.assertEqual(sim.requests(), [harness.hex_line(ident_request(1, code, o)) for o, _ in exchanges])

    def test_delay_and_trickle(self):
        expected = ident_reply(1, 1, 0x81, 0, 0, [(0, b"V")])
        with Sim("1:vendor=V:delay=200:trickle=20") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(ident_request(1, 1, 0))
            chunks = master.read_chunks(3.0, stop_after=len(expected))
            self.assertEqual(b"".join(d for _, d in chunks).hex(" "), expected.hex(" "))
            self.assertGreaterEqual(chunks[0][0] - start, 0.19)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.19 + 0.02 * (len(expected) - 1) * 0.95)
            self.assertGreaterEqual(len(chunks), len(expected) // 2)


class FaultTest(unittest.TestCase):
    """id_fault=: identification replies a master must survive."""

    def test_faulty_replies(self):
        def overrun(frame_without_crc, length_at):
            frame = list(frame_without_crc)
            frame[length_at] += 10
            return with_crc(frame)

        cases = [
            # slave, request, expected reply
            # overrun: the length byte of the last object says 10 more
            # bytes than come; the CRC is that of what is sent
            ("1:vendor=AB:product=P:id_fault=overrun", ident_request(1, 1, 0),
             overrun([1, 0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 2, 0x41, 0x42, 1, 1, 0x50], 13)),
            ("1:vendor=AB:product=P:id_fault=overrun", ident_request(1, 1, 1),
             overrun([1, 0x2B, 0x0E, 1, 0x81, 0, 0, 1, 1, 1, 0x50], 9)),
            ("2:vendor=AB:product=P:id_fault=overrun:id_per_reply=1", ident_request(2, 1, 0),
             overrun([2, 0x2B, 0x0E, 1, 0x81, 0xFF, 1, 1, 0, 2, 0x41, 0x42], 9)),
            ("3:vendor=:id_fault=overrun", ident_request(3, 2, 0),
             overrun([3, 0x2B, 0x0E, 2, 0x81, 0, 0, 1, 0, 0], 9)),
            # endless: more follows, and the next object is the one asked for
            ("4:vendor=V:product=P:id_fault=endless", ident_request(4, 1, 0),
             ident_reply(4, 1, 0x81, 0xFF, 0, [(0, b"V"), (1, b"P")])),
            ("4:vendor=V:product=P:id_fault=endless", ident_request(4, 1, 1),
             ident_reply(4, 1, 0x81, 0xFF, 1, [(1, b"P")])),
            ("4:vendor=V:product=P:id_fault=endless", ident_request(4, 2, 9),
             ident_reply(4, 2, 0x81, 0xFF, 9, [(0, b"V"), (1, b"P")])),
            ("5:vendor=V:product=P:id_fault=endless:id_per_reply=1", ident_request(5, 1, 0),
             ident_reply(5, 1, 0x81, 0xFF, 0, [(0, b"V")])),
            # mei: 0D in place of 0E, in a stream as in its last reply
            ("6:vendor=V:product=P:id_fault=mei", ident_request(6, 1, 0),
             ident_reply(6, 1, 0x81, 0, 0, [(0, b"V"), (1, b"P")], mei=0x0D)),
            ("7:vendor=V:product=P:id_fault=mei:id_per_reply=1", ident_request(7, 1, 0),
             ident_reply(7, 1, 0x81, 0xFF, 1, [(0, b"V")], mei=0x0D)),
            ("7:vendor=V:product=P:id_fault=mei:id_per_reply=1", ident_request(7, 1, 1),
             ident_reply(7, 1, 0x81, 0, 0, [(1, b"P")], mei=0x0D)),
            # an exception has no MEI type, and other functions no objects
            ("7:vendor=V:product=P:id_fault=mei:id_per_reply=1", ident_request(7, 3, 0), with_crc([7, 0xAB, 3])),
            ("1:vendor=AB:product=P:id_fault=overrun", read_request(1, 0, 1), with_crc([1, 3, 2, 0, 0])),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, [(req, expected) for _, req, expected in cases])

    def test_a_master_that_trusts_the_length_waits_in_vain(self):
        sent = with_crc([1, 0x2B, 0x0E, 1, 0x81, 0, 0, 1, 0, 12, 0x41, 0x42])
        with Sim("1:vendor=AB:id_fault=overrun") as sim, RawMaster(sim.path) as master:
            master.send(ident_request(1, 1, 0))
            got = read_ident_reply(master, timeout=0.5)
            # all there is: 10 bytes short of what the length announces
            self.assertEqual(got.hex(" "), sent.hex(" "))
            self.assertEqual(8 + 2 + got[9] + 2 - len(got), 10)

    def test_an_endless_stream_never_ends(self):
        with Sim("1:%s:id_per_reply=2:id_fault=endless" % ALL) as sim, RawMaster(sim.path) as master:
            # a master that follows the stream is sent back for the same
            # objects each time; it has to give up on its own
            object_id, asked = 0, []
            for _ in range(5):
                asked.append(object_id)
                master.send(ident_request(1, 2, object_id))
                reply = read_ident_reply(master)
                self.assertEqual(reply.hex(" "), ident_reply(1, 2, 0x82, 0xFF, 0, ALL_OBJECTS[:2]).hex(" "))
                object_id = reply[6]
            self.assertEqual(asked, [0] * 5)
            self.assertEqual(len(sim.requests()), 5)


class PymodbusTest(unittest.TestCase):
    """pymodbus as the master: a Modbus stack of its own that frames the
    replies by their layout and decodes them."""

    @classmethod
    def setUpClass(cls):
        # Debian's python3-pymodbus (3.0); imported here so that only this
        # class needs it
        from pymodbus.client import ModbusSerialClient
        from pymodbus.framer.rtu_framer import ModbusRtuFramer
        from pymodbus.mei_message import ReadDeviceInformationRequest
        from pymodbus.other_message import ReportSlaveIdRequest
        cls.client_class, cls.framer = ModbusSerialClient, ModbusRtuFramer
        cls.ident, cls.report = ReadDeviceInformationRequest, ReportSlaveIdRequest

    def client(self, path):
        client = self.client_class(path, framer=self.framer, baudrate=115200, timeout=1, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def test_identification(self):
        slaves = ["1:vendor=Kortel:product=K-1:revision=1.0:url=U%3A1:model=M%FF:id_per_reply=2", "2=5",
                  "3:server_id=2A6B6FFF"]
        with Sim(*slaves) as sim:
            client = self.client(sim.path)
            # the regular stream, followed as pymodbus reports it
            objects, asked = {}, []
            object_id = 0
            for _ in range(6):
                asked.append(object_id)
                reply = client.execute(self.ident(read_code=2, object_id=object_id, unit=1))
                self.assertFalse(reply.isError(), reply)
                self.assertEqual((reply.read_code, reply.conformity), (2, 0x82))
                objects.update(reply.information)
                if reply.more_follows != 0xFF:
                    break
                object_id = reply.next_object_id
            self.assertEqual(asked, [0, 2, 5])
            self.assertEqual(objects, {0: b"Kortel", 1: b"K-1", 2: b"1.0", 3: b"U:1", 5: b"M\xff"})

            basic = client.execute(self.ident(read_code=1, object_id=1, unit=1))
            self.assertEqual((basic.information, basic.more_follows, basic.next_object_id),
                             ({1: b"K-1", 2: b"1.0"}, 0, 0))
            restarted = client.execute(self.ident(read_code=1, object_id=0x7F, unit=1))
            self.assertEqual((restarted.information, restarted.more_follows, restarted.next_object_id),
                             ({0: b"Kortel", 1: b"K-1"}, 0xFF, 2))
            self.assertEqual(client.execute(self.ident(read_code=4, object_id=0, unit=1)).exception_code, 3)
            self.assertEqual(client.execute(self.ident(read_code=1, object_id=0, unit=2)).exception_code, 1)

            server_id = client.execute(self.report(unit=3))
            self.assertEqual((server_id.identifier, server_id.status), (b"\x2a\x6b\x6f\xff", True))
            self.assertEqual(client.execute(self.report(unit=2)).exception_code, 1)

            # pymodbus computes the CRCs itself: the log shows them verbatim
            self.assertEqual(sim.requests(), [harness.hex_line(r) for r in [
                ident_request(1, 2, 0), ident_request(1, 2, 2), ident_request(1, 2, 5), ident_request(1, 1, 1),
                ident_request(1, 1, 0x7F), ident_request(1, 4, 0), ident_request(2, 1, 0), server_id_request(3),
                server_id_request(2)]])


class RecognitionTest(unittest.TestCase):
    """Which bytes make a request of the new lengths."""

    def test_requests_among_other_bytes(self):
        good = server_id_request(1)
        reply = server_id_reply(1, b"\x2a")
        read = read_request(1, 0, 1)
        read_reply = with_crc([1, 3, 2, 0, 5])
        ident = ident_request(1, 1, 0)
        ident_answer = ident_reply(1, 1, 0x81, 0, 0, [(0, b"V")])
        cases = [
            # what the master sends, what comes back, the requests logged
            (b"\x00\xff\x01" + good, reply, [good]),
            (good[:-1] + bytes([good[-1] ^ 1]), b"", []),
            (good[:3], b"", []),
            (good + good, reply + reply, [good, good]),
            (good + read, reply + read_reply, [good, read]),
            # the start of a read, too short yet to be checked, before it:
            # the whole request behind is answered without waiting for more
            (read[:2] + good, reply, [good]),
            (read[:3] + good, reply, [good]),
            (read[:5] + good, reply, [good]),
            # identification: MEI type 0E alone, with a good CRC
            (b"\x2b\x0e" + ident, ident_answer, [ident]),
            (ident[:-2] + bytes([ident[-2] ^ 0x10, ident[-1]]), b"", []),
            (with_crc([1, 0x2B, 0x0D, 1, 0]), b"", []),
            (ident[:5], b"", []),
            (ident + good + read, ident_answer + reply + read_reply, [ident, good, read]),
            (good + ident, reply + ident_answer, [good, ident]),
        ]
        for sent, expected, logged in cases:
            with self.subTest(sent=sent.hex(" ")), Sim("1=5:server_id=2A:vendor=V") as sim, \
                    RawMaster(sim.path) as master:
                got = master.transact(sent, len(expected), timeout=1.0 if expected else 0.15)
                self.assertEqual(got.hex(" "), expected.hex(" "))
                self.assertEqual(sim.requests(), [harness.hex_line(r) for r in logged])


if __name__ == "__main__":
    unittest.main()
