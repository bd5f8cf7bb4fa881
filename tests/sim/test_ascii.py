"""Modbus ASCII on the simulated line. Every frame expected here is laid out
by this file from the standard ("MODBUS over Serial Line", 2.5.2: ':', each
byte as two hex digits, the LRC, CR LF) with its own LRC; the request log is
checked against the RTU form built with the harness's CRC. pymodbus's ASCII
client is the independent master."""

import re
import subprocess
import time
import unittest

from simtest import RawMaster, harness, joined, listen, set_line

Sim = harness.Sim
with_crc = harness.with_crc


def lrc(message):
    """The two's complement of the 8-bit sum of the bytes."""
    return -sum(message) & 0xFF


def ascii_frame(message, lrc_byte=None):
    """':', each byte of message as two upper-case hex digits, the LRC the
    same way, CR LF."""
    check = lrc(message) if lrc_byte is None else lrc_byte
    return b":" + bytes(message).hex().upper().encode() + b"%02X" % check + b"\r\n"


def spoiled(message):
    """The frame with its LRC inverted, as badcrc sends it."""
    return ascii_frame(message, lrc(message) ^ 0xFF)


def read(address, function, start, count):
    return [address, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF]


def registers(address, function, values):
    message = [address, function, 2 * len(values)]
    for value in values:
        message += [value >> 8, value & 0xFF]
    return message


def exception(address, function, code):
    return [address, function | 0x80, code]


def logged(message):
    """An ASCII request as the request log shows it: its RTU form."""
    return harness.hex_line(with_crc(message))


FRAME = re.compile(rb":((?:[0-9A-Fa-f]{2})+)\r\n")


def ascii_frames_in(data):
    """Every well-formed ASCII frame in data, from any ':' on: hex pairs,
    CR LF, and bytes whose sum with their LRC is 0 modulo 256."""
    found = []
    for start in range(len(data)):
        match = FRAME.match(data, start) if data[start] == ord(":") else None
        if match and sum(bytes.fromhex(match.group(1).decode())) % 256 == 0:
            found.append(match.group(0))
    return found


def rtu_frames_in(data):
    """Every run of data that a listener cutting by CRC could take for an RTU
    frame: an 8-byte request (function 1 to 127), a reply to functions 1 to
    4 by its byte count, or an exception reply."""
    found = []
    for start in range(len(data) - 3):
        function = data[start + 1]
        sizes = [8] if 1 <= function <= 127 else []
        if function in (1, 2, 3, 4) and start + 2 < len(data):
            sizes.append(5 + data[start + 2])
        if function >= 0x81:
            sizes.append(5)
        for size in sizes:
            frame = data[start:start + size]
            if len(frame) == size and with_crc(frame[:-2]) == frame:
                found.append(frame)
    return found


def exchange(test, sim, master, cases):
    """Send each request, compare what comes back with the expected bytes,
    then check that the log holds each request in its RTU form, in order."""
    for message, expected in cases:
        with test.subTest(request=ascii_frame(message)):
            got = master.transact(ascii_frame(message), len(expected), timeout=1.0 if expected else 0.2)
            test.assertEqual(got, expected)
    test.assertEqual(sim.requests(), [logged(message) for message, _ in cases])


class StandardExampleTest(unittest.TestCase):
    def test_the_example_of_the_standard(self):
        # The standard's own example, and this file's encoder agreeing with it.
        request = b":010300000001FB\r\n"
        self.assertEqual(ascii_frame(read(1, 3, 0, 1)), request)
        # 01 03 02 12 34 sum to 4C, whose two's complement is B4.
        expected = b":0103021234B4\r\n"
        self.assertEqual(ascii_frame(registers(1, 3, [0x1234])), expected)
        with Sim("1=0x1234:ascii") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(request, len(expected)), expected)
            # The RTU form of the same request, as any RTU master sends it.
            self.assertEqual(sim.requests(), ["01 03 00 00 00 01 84 0A"])

    def test_lower_case_is_taken_and_upper_case_sent(self):
        with Sim("1=0xABCD", "42=0xABCD", options=["--framing", "ascii"]) as sim, \
                RawMaster(sim.path) as master:
            # 01 03 02 AB CD sum to 0x17E: LRC 82.
            self.assertEqual(master.transact(b":010300000001fb\r\n", 15), b":010302ABCD82\r\n")
            lower = ascii_frame(read(42, 3, 0, 1)).lower()
            self.assertEqual(lower, b":2a0300000001d2\r\n")
            self.assertEqual(master.transact(lower, 15), ascii_frame(registers(42, 3, [0xABCD])))
            self.assertEqual(master.transact(b":2A0300000001d2\r\n", 15), ascii_frame(registers(42, 3, [0xABCD])))


class RecognitionTest(unittest.TestCase):
    """Which characters make a request."""

    def test_malformed_frames_get_no_reply(self):
        good = ascii_frame(read(1, 3, 0, 1))
        body = good[1:-4]  # the hex digits of the address, function and data
        cases = [
            ("a wrong LRC", b":" + body + b"FC\r\n"),
            ("an odd number of digits", b":" + body[:-1] + b"FB\r\n"),
            ("one digit more", b":" + body + b"0FB\r\n"),
            ("a character that is no hex digit", b":0103000G0001FB\r\n"),
            ("a space", b":01030000 0001FB\r\n"),
            ("LF alone", b":" + body + b"FB\n"),
            ("LF CR", b":" + body + b"FB\n\r"),
            ("CR alone, then more", b":" + body + b"FB\rX"),
            ("CR alone, and nothing after", b":" + body + b"FB\r"),
            ("no end at all", b":" + body + b"FB"),
            ("an address alone", b":01FF\r\n"),
            ("no ':'", body + b"FB\r\n"),
            ("the RTU form's bytes in hex", b":" + with_crc(read(1, 3, 0, 1)).hex().upper().encode() + b"\r\n"),
        ]
        with Sim("1=42:ascii") as sim, RawMaster(sim.path) as master:
            for what, sent in cases:
                with self.subTest(what):
                    # Whatever a case leaves unfinished, the ':' of the next ends.
                    self.assertEqual(master.transact(sent, 1, timeout=0.25), b"")
            self.assertEqual(sim.requests(), [])
            # Still answering: nothing above was taken for a request.
            self.assertEqual(master.transact(good, 15), ascii_frame(registers(1, 3, [42])))
            self.assertEqual(sim.requests(), [logged(read(1, 3, 0, 1))])

    def test_what_comes_around_a_frame(self):
        good = ascii_frame(read(1, 3, 0, 1))
        reply = ascii_frame(registers(1, 3, [42]))
        cases = [
            # what the master sends, how many replies come back
            (b"\x00\xffAB12\r\n" + good, 1),  # characters before ':' are skipped
            (b"::" + good, 1),
            (b":0103" + good, 1),  # a ':' in the middle starts a new frame
            (good[:-1] + good, 1),  # CR not followed by LF
            (good[:-2] + good, 1),
            (good + b"\r\n" + good, 2),
            (good + good, 2),
            (good.lower(), 1),
        ]
        with Sim("1=42:ascii") as sim, RawMaster(sim.path) as master:
            for sent, replies in cases:
                with self.subTest(sent=sent):
                    self.assertEqual(master.transact(sent, len(reply) * replies), reply * replies)
            self.assertEqual(sim.requests(), [logged(read(1, 3, 0, 1))] * sum(n for _, n in cases))

    def test_a_frame_in_pieces(self):
        good = ascii_frame(read(1, 3, 0, 2))
        with Sim("1=42,43:ascii") as sim, RawMaster(sim.path) as master:
            master.send(good[:5])
            self.assertEqual(master.read(0.1), b"")
            master.send(good[5:-1])  # all but LF
            self.assertEqual(master.read(0.1), b"")
            self.assertEqual(master.transact(good[-1:], 19), ascii_frame(registers(1, 3, [42, 43])))

    def test_the_longest_frame(self):
        # An unknown function 0x41 with 252 bytes of data: the address, 253
        # bytes of PDU and the LRC make 513 characters, the most a frame may
        # have. An ASCII frame gives its length, so the slave refuses the
        # function (exception 1), as over Modbus TCP; one byte more is no
        # frame.
        longest = [1, 0x41] + [0x5A] * 252
        too_long = longest + [0x5A]
        self.assertEqual(len(ascii_frame(longest)), 513)
        with Sim("1:ascii") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(ascii_frame(too_long), 11, timeout=0.3), b"")
            self.assertEqual(master.transact(ascii_frame(longest), 11), ascii_frame(exception(1, 0x41, 1)))
            self.assertEqual(sim.requests(), [logged(longest)])


class ReplyTest(unittest.TestCase):
    def test_replies_and_their_options(self):
        cases = [
            # slave, request, expected reply
            ("3=1,2,3:base=100", read(3, 3, 99, 3), ascii_frame(registers(3, 3, [0, 1, 2]))),
            ("4=0xBEEF:badcrc", read(4, 3, 0, 1), spoiled(registers(4, 3, [0xBEEF]))),
            ("5=1:from=9", read(5, 3, 0, 1), ascii_frame(registers(9, 3, [1]))),
            ("6=1,2:count=7", read(6, 3, 0, 2), ascii_frame([6, 3, 7, 0, 1, 0, 2])),
            ("7=1:extra=FFEE01", read(7, 3, 0, 1), ascii_frame(registers(7, 3, [1])) + b"\xff\xee\x01"),
            ("8=1:junk=00", read(8, 3, 0, 1), b"\x00" + ascii_frame(registers(8, 3, [1]))),
            ("10:exception=4:from=11:badcrc:junk=FF:extra=EE", read(10, 3, 0, 1),
             b"\xff" + spoiled(exception(11, 3, 4)) + b"\xee"),
            ("12:exception=2", read(12, 4, 0, 1), ascii_frame(exception(12, 4, 2))),
            ("13:input=7,8:input_base=10", read(13, 4, 10, 2), ascii_frame(registers(13, 4, [7, 8]))),
            ("13:input=7,8:input_base=10", read(13, 3, 0, 126), ascii_frame(exception(13, 3, 3))),
            ("13:input=7,8:input_base=10", read(13, 3, 65535, 2), ascii_frame(exception(13, 3, 2))),
            ("14=1:only=4", read(14, 3, 0, 1), ascii_frame(exception(14, 3, 1))),
            # coils at odd addresses read 1
            ("15:coils=0-15", read(15, 1, 0, 10), ascii_frame([15, 1, 2, 0xAA, 0x02])),
            ("15:coils=0-15", read(15, 2, 0, 1), ascii_frame(exception(15, 2, 1))),
            ("16:regs=0-4:silent_missing", read(16, 3, 0, 2), ascii_frame(registers(16, 3, [0, 1]))),
            ("16:regs=0-4:silent_missing", read(16, 3, 3, 3), b""),
            ("17:regs=0-4", read(17, 3, 4, 2), ascii_frame(exception(17, 3, 2))),
            ("18:maxblock=2", read(18, 3, 0, 3), ascii_frame(exception(18, 3, 3))),
            ("19=1:silent", read(19, 3, 0, 1), b""),
            ("20=1:line=9600-8N1", read(20, 3, 0, 1), b""),  # the master is at 115200
            ("21=1", read(22, 3, 0, 1), b""),  # nobody at 22
            ("23:server_id=2AFF", [23, 0x11], ascii_frame([23, 0x11, 2, 0x2A, 0xFF])),
            ("21=1", [21, 0x11], ascii_frame(exception(21, 0x11, 1))),
            # An ASCII frame gives its length: a function not known is
            # refused, and a known one of the wrong length.
            ("21=1", [21, 0x06, 0, 0, 0, 1], ascii_frame(exception(21, 6, 1))),
            ("21=1", [21, 0x03, 0, 0, 0], ascii_frame(exception(21, 3, 3))),
            ("21=1", [21, 0x2B, 0x0D, 1, 0], ascii_frame(exception(21, 0x2B, 1))),
            ("19=1:silent", [19, 0x06, 0, 0, 0, 1], b""),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves, options=["--framing", "ascii"]) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, [(message, expected) for _, message, expected in cases])

    def test_identification(self):
        basic = "vendor=Kortel:product=K-1:revision=1.0"
        objects = [(0, b"Kortel"), (1, b"K-1"), (2, b"1.0")]

        def ident_reply(address, code, more, next_id, listed, conformity=0x81):
            message = [address, 0x2B, 0x0E, code, conformity, more, next_id, len(listed)]
            for object_id, data in listed:
                message += [object_id, len(data), *data]
            return ascii_frame(message)

        longest = b"x" * 244
        cases = [
            ([1, 0x2B, 0x0E, 1, 0], ident_reply(1, 1, 0, 0, objects)),
            ([2, 0x2B, 0x0E, 1, 0], ident_reply(2, 1, 0xFF, 2, objects[:2])),
            ([2, 0x2B, 0x0E, 1, 2], ident_reply(2, 1, 0, 0, objects[2:])),
            ([1, 0x2B, 0x0E, 4, 0], ascii_frame(exception(1, 0x2B, 3))),
            ([3, 0x2B, 0x0E, 1, 0], ascii_frame(exception(3, 0x2B, 1))),
            # the longest reply: 254 bytes with the address, 513 characters
            ([4, 0x2B, 0x0E, 1, 0], ident_reply(4, 1, 0, 0, [(0, longest)])),
        ]
        self.assertEqual(len(cases[-1][1]), 513)
        slaves = ["1:ascii:" + basic, "2:ascii:id_per_reply=2:" + basic, "3=1:ascii",
                  "4:ascii:vendor=" + longest.decode()]
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, cases)


class TimingTest(unittest.TestCase):
    def test_delay_and_trickle_send_a_character_at_a_time(self):
        expected = ascii_frame(registers(1, 3, [9]))
        with Sim("1=9:ascii:delay=200:trickle=30") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(ascii_frame(read(1, 3, 0, 1)))
            chunks = master.read_chunks(3.0, stop_after=len(expected))
            self.assertEqual(joined(chunks), expected)
            self.assertGreaterEqual(chunks[0][0] - start, 0.19)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.19 + 0.03 * (len(expected) - 1) * 0.95)
            self.assertGreaterEqual(len(chunks), len(expected) // 2)

    def test_junk_goes_with_the_first_character(self):
        with Sim("1=0x1234:ascii:junk=00:trickle=300") as sim, RawMaster(sim.path) as master:
            master.send(ascii_frame(read(1, 3, 0, 1)))
            first = master.read(2.0, stop_after=1)
            self.assertEqual(first, b"\x00:")

    def test_wire_time_counts_the_characters(self):
        # At 9600 baud the request's 17 characters and the reply's 15 take
        # 32 * 11 / 9600 s, 36.7 ms; their RTU forms (8 and 7 bytes) would
        # take 17.2 ms.
        request = ascii_frame(read(1, 3, 0, 1))
        expected = ascii_frame(registers(1, 3, [7]))
        wire = (len(request) + len(expected)) * 11 / 9600
        with Sim("1=7:ascii", options=["--wire-time"]) as sim, RawMaster(sim.path, baud=9600) as master:
            time.sleep(0.1)  # the simulator sees the master's setting once it has one
            began = time.monotonic()
            master.send(request)
            chunks = master.read_chunks(2.0, stop_after=len(expected))
        self.assertEqual(joined(chunks), expected)
        delay = chunks[0][0] - began
        self.assertGreaterEqual(delay, wire)
        self.assertLess(delay, wire + 0.5)

    def test_the_echo_comes_first(self):
        request = ascii_frame(read(1, 3, 0, 1))
        expected = ascii_frame(registers(1, 3, [5]))
        with Sim("1=5:ascii", options=["--echo-split", "3", "--echo-gap", "50"]) as sim, \
                RawMaster(sim.path) as master:
            self.assertEqual(master.transact(request, len(request) + len(expected)), request + expected)

    def test_hangup_after_an_ascii_request(self):
        expected = ascii_frame(registers(1, 3, [5]))
        with Sim("1=5:ascii", options=["--hangup-after", "1"]) as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.read(0.05), b"")
            master.send(ascii_frame(read(1, 3, 0, 1)))
            self.assertEqual(master.read(3.0), expected)
            self.assertEqual(sim.proc.wait(5), 0)


class LineTest(unittest.TestCase):
    def test_line_7e1_looks_like_8n1_on_a_pty(self):
        cases = [
            # the master's line, answered
            (dict(baud=9600), True),
            (dict(baud=9600, parity="E"), True),  # the pty clears PARENB
            (dict(baud=9600, parity="O"), False),
            (dict(baud=9600, stop_bits=2), False),
            (dict(baud=19200), False),
        ]
        expected = ascii_frame(registers(1, 3, [5]))
        with Sim("1=5:ascii:line=9600-7E1") as sim:
            for line, answered in cases:
                with self.subTest(line=line), RawMaster(sim.path, **line) as master:
                    got = master.transact(ascii_frame(read(1, 3, 0, 1)), len(expected),
                                          timeout=1.0 if answered else 0.25)
                    self.assertEqual(got, expected if answered else b"")

    def assert_frameless(self, got, expected):
        self.assertEqual(len(got), len(expected), got)
        self.assertNotEqual(got, expected)
        self.assertEqual(ascii_frames_in(got), [])
        self.assertEqual(rtu_frames_in(got), [])

    def test_a_late_reply_after_a_line_change_is_garbled(self):
        expected = ascii_frame(registers(1, 3, list(range(1, 11))))
        for seed in range(1, 6):
            with self.subTest(seed=seed), \
                    Sim("1=1,2,3,4,5,6,7,8,9,10:ascii:delay=500", options=["--seed", str(seed)]) as sim, \
                    RawMaster(sim.path, baud=9600) as master:
                sent_at = time.monotonic()
                master.send(ascii_frame(read(1, 3, 0, 10)))
                self.assertEqual(len(sim.wait_requests(1)), 1)
                set_line(master.fd, baud=19200)
                self.assertLess(time.monotonic() - sent_at, 0.4, "the line changed too late to test anything")
                got = master.read(3.0, stop_after=len(expected)) + master.read(0.05)
            self.assert_frameless(got, expected)
            # garbled bytes are never ':' or LF, so no ASCII frame can begin or end in them
            self.assertNotIn(b":", got)
            self.assertNotIn(b"\n", got)

    def test_a_trickled_reply_is_garbled_from_the_change_on(self):
        expected = ascii_frame(registers(1, 3, [1, 2, 3]))
        with Sim("1=1,2,3:ascii:trickle=80") as sim, RawMaster(sim.path, baud=9600) as master:
            master.send(ascii_frame(read(1, 3, 0, 3)))
            head = master.read(3.0, stop_after=3)
            set_line(master.fd, baud=19200)
            got = head + master.read(3.0, stop_after=len(expected) - len(head)) + master.read(0.2)
        self.assertEqual(head, expected[:len(head)])
        self.assertLess(len(head), len(expected) - 2)
        self.assertEqual(len(got), len(expected), got)
        self.assertEqual(ascii_frames_in(got), [])
        # the one LF was due last, long after the change
        self.assertNotIn(b"\n", got)


class MixedBusTest(unittest.TestCase):
    """Slaves of both framings on one line: each answers its own."""

    def test_each_slave_answers_its_own_framing(self):
        ascii_request, rtu_request = ascii_frame(read(1, 3, 0, 1)), with_crc(read(2, 3, 0, 1))
        ascii_reply, rtu_reply = ascii_frame(registers(1, 3, [11])), with_crc(registers(2, 3, [22]))
        configs = [
            ("--framing rtu", ["1=11:ascii", "2=22"], ["--framing", "rtu"]),
            ("the default", ["1=11:ascii", "2=22"], []),
            ("--framing ascii", ["1=11", "2=22:rtu"], ["--framing", "ascii"]),
        ]
        cases = [
            # what the master sends, what comes back
            (ascii_request, ascii_reply),
            (with_crc(read(1, 3, 0, 1)), b""),  # RTU to the ASCII slave
            (rtu_request, rtu_reply),
            (ascii_frame(read(2, 3, 0, 1)), b""),  # ASCII to the RTU slave
            (rtu_request + ascii_request, rtu_reply + ascii_reply),  # in one write, in order
            (ascii_request + rtu_request, ascii_reply + rtu_reply),
        ]
        for name, slaves, options in configs:
            with self.subTest(name), Sim(*slaves, options=options) as sim, RawMaster(sim.path) as master:
                for sent, expected in cases:
                    got = master.transact(sent, len(expected), timeout=1.0 if expected else 0.25)
                    self.assertEqual(got, expected, sent)
                # every request on the line is logged, in RTU form
                self.assertEqual(sim.requests(), [logged(m) for m in [
                    read(1, 3, 0, 1), read(1, 3, 0, 1), read(2, 3, 0, 1), read(2, 3, 0, 1),
                    read(2, 3, 0, 1), read(1, 3, 0, 1), read(1, 3, 0, 1), read(2, 3, 0, 1)]])

    def test_quiet_after_counts_requests_of_its_own_framing(self):
        with Sim("1=5:ascii:quiet_after=1") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(with_crc(read(1, 3, 0, 1)), 7, timeout=0.25), b"")
            self.assertEqual(master.transact(ascii_frame(read(1, 3, 0, 1)), 15), ascii_frame(registers(1, 3, [5])))
            self.assertEqual(master.transact(ascii_frame(read(1, 3, 0, 1)), 15, timeout=0.25), b"")


# The bus's own master in ASCII, its slaves and what each answers by the
# standard, or None for nothing.
POLL_SLAVES = ["1=10,20,30", "2:exception=2", "3=5:rtu", "4=9:line=9600-8N1"]
POLL_CYCLE = [
    ((1, 3, 0, 3), registers(1, 3, [10, 20, 30])),
    ((2, 3, 0, 1), exception(2, 3, 2)),
    ((3, 3, 0, 1), None),  # an RTU slave cannot read the request
    ((4, 3, 0, 1), None),  # a slave set to another line than the bus
    ((5, 3, 0, 1), None),  # no slave there
    ((1, 6, 0, 1), exception(1, 6, 1)),  # a function the slave lacks
]


def poll_options(period=20, bus="19200-8N1"):
    options = ["--framing", "ascii", "--bus", bus, "--poll-period", str(period)]
    for (address, function, start, count), _ in POLL_CYCLE:
        options += ["--poll", "%d:%d:%d:%d" % (address, function, start, count)]
    return options


class PollTest(unittest.TestCase):
    def test_the_listener_at_the_bus_setting_hears_ascii_frames(self):
        exchanges = [ascii_frame(read(*poll)) + (ascii_frame(reply) if reply else b"")
                     for poll, reply in POLL_CYCLE]
        with Sim(*POLL_SLAVES, options=poll_options()) as sim:
            data = joined(listen(sim.path, 1.5, baud=19200))
            self.assertEqual(sim.requests(), [])  # the master's requests are not logged
        # From the first request heard on, the exchanges of the cycle whole
        # and in order, the last perhaps cut short by the end of listening.
        starts = [(data.find(ascii_frame(read(*poll))), i) for i, (poll, _) in enumerate(POLL_CYCLE)]
        first, index = min((at, i) for at, i in starts if at >= 0)
        self.assertLessEqual(first, max(len(e) for e in exchanges), data[:first])
        at, heard = first, 0
        while at < len(data):
            expected = exchanges[index % len(exchanges)]
            self.assertEqual(data[at:at + len(expected)], expected[:len(data) - at], "at byte %d" % at)
            at += len(expected)
            index += 1
            heard += 1
        self.assertGreaterEqual(heard, 2 * len(POLL_CYCLE))

    def test_another_setting_hears_frameless_bytes(self):
        for line in (dict(baud=9600), dict(baud=19200, parity="O")):
            with self.subTest(line=line), Sim(*POLL_SLAVES, options=poll_options()) as sim:
                data = joined(listen(sim.path, 1.0, **line))
            self.assertGreater(len(data), 200)
            self.assertNotIn(b":", data)
            self.assertNotIn(b"\n", data)
            self.assertEqual(ascii_frames_in(data), [])
            self.assertEqual(rtu_frames_in(data), [])


class NoiseTest(unittest.TestCase):
    def test_noise_holds_no_frame(self):
        # Seed 2855 draws, some 0.57 s into --noise during, a burst of 5
        # bytes that would pass for an RTU exception reply with a good CRC:
        # the simulator must draw it again.
        for seed in (2855, 1, 2):
            with self.subTest(seed=seed), \
                    Sim("1=42:ascii", options=["--noise", "during", "--seed", str(seed)]) as sim, \
                    RawMaster(sim.path) as master:
                data = master.read(2.5)
            self.assertGreater(len(data), 300)
            self.assertNotIn(b":", data)
            self.assertNotIn(b"\n", data)
            self.assertEqual(ascii_frames_in(data), [])
            self.assertEqual(rtu_frames_in(data), [])

    def test_noise_between_stays_off_ascii_replies(self):
        expected = ascii_frame(registers(1, 3, [42]))
        with Sim("1=42:ascii", options=["--noise", "between", "--seed", "3"]) as sim, \
                RawMaster(sim.path) as master:
            for _ in range(20):
                got = master.transact(ascii_frame(read(1, 3, 0, 1)), len(expected))
                self.assertEqual(got[:len(expected)], expected)
                self.assertNotIn(b":", got[len(expected):])
                time.sleep(0.003)

    def test_chatter_holds_no_ascii_frame(self):
        for kind in ("nmea", "at", "esp", "text", "binary"):
            with self.subTest(kind=kind), Sim(options=["--chatter", kind + ":2"]) as sim, \
                    RawMaster(sim.path) as master:
                data = master.read(0.8)
            self.assertGreater(len(data), 1000)
            self.assertEqual(ascii_frames_in(data), [])


class PymodbusTest(unittest.TestCase):
    """pymodbus's ASCII client, a framer and LRC of its own, as the master."""

    @classmethod
    def setUpClass(cls):
        # Debian's python3-pymodbus (3.0)
        try:
            from pymodbus.client import ModbusSerialClient
            from pymodbus.transaction import ModbusAsciiFramer
        except ImportError as e:
            raise unittest.SkipTest("pymodbus is missing: %s" % e)
        cls.client_class, cls.framer = ModbusSerialClient, ModbusAsciiFramer

    def test_reads_registers(self):
        slaves = ["1=42,7,0x1234:input=5,6,7:input_base=100", "2:exception=2", "3=9:rtu"]
        with Sim(*slaves, options=["--framing", "ascii"]) as sim:
            client = self.client_class(sim.path, framer=self.framer, baudrate=115200, timeout=1, retries=0)
            self.assertTrue(client.connect())
            self.addCleanup(client.close)
            self.assertEqual(client.read_holding_registers(0, 3, slave=1).registers, [42, 7, 0x1234])
            self.assertEqual(client.read_input_registers(100, 3, slave=1).registers, [5, 6, 7])
            self.assertEqual(client.read_holding_registers(1, 1, slave=1).registers, [7])
            refused = client.read_holding_registers(0, 1, slave=2)
            self.assertTrue(refused.isError())
            self.assertEqual(refused.exception_code, 2)
            # The RTU slave does not hear an ASCII master.
            try:
                silent = client.read_holding_registers(0, 1, slave=3)
            except Exception:  # a timeout is an exception in some versions
                silent = None
            self.assertFalse(hasattr(silent, "registers"), silent)
            # pymodbus computes the LRCs itself: the log has each request in
            # its RTU form.
            self.assertEqual(sim.requests(), [logged(m) for m in [
                read(1, 3, 0, 3), read(1, 4, 100, 3), read(1, 3, 1, 1), read(2, 3, 0, 1), read(3, 3, 0, 1)]])


class CommandLineTest(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([harness.SIM, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)

    def test_usage_errors(self):
        tcp = ["--gateway", "tcp", "--listen", "127.0.0.1:0"]
        rtu_over_tcp = ["--gateway", "rtu-over-tcp", "--listen", "127.0.0.1:0"]
        cases = [
            (["--link", "/nonexistent/x", "--framing", "modbus"], "--framing takes rtu or ascii, got 'modbus'"),
            (["--link", "/nonexistent/x", "--framing=ASCII"], "--framing takes rtu or ascii, got 'ASCII'"),
            (["--link", "/nonexistent/x", "--framing"], "--framing needs a value"),
            (["--link", "/nonexistent/x", "1:ascii:rtu"], "slave '1:ascii:rtu': ascii and rtu exclude each other"),
            (["--link", "/nonexistent/x", "1:ascii=1"], "option 'ascii=1' takes no value"),
            (["--link", "/nonexistent/x", "1:rtu:rtu"], "option 'rtu' given twice"),
            (tcp + ["--framing", "ascii"], "--framing ascii is for the pseudo-terminal, not for --gateway"),
            (rtu_over_tcp + ["--framing=ascii"], "--framing ascii is for the pseudo-terminal, not for --gateway"),
            (rtu_over_tcp + ["1", "7:ascii"], "slave 7: ascii is for the pseudo-terminal, not for --gateway"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.run_sim(*args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")

    def test_good_command_lines_are_accepted(self):
        # reaching the link means the arguments were accepted
        for args in (["--framing=ascii", "1:rtu", "2:ascii", "3"], ["--framing", "rtu", "1:ascii"],
                     ["--framing", "ascii", "--poll", "1:3:0:1", "--bus", "9600-7E1"]):
            with self.subTest(args=args):
                proc = self.run_sim("--link", "/nonexistent/x", *args)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(b"/nonexistent/x", proc.stderr)
        # a gateway speaks RTU: saying so is no fault
        proc = self.run_sim("--gateway", "rtu-over-tcp", "--listen", "127.0.0.1:0", "--lifetime", "0.1",
                            "--framing", "rtu", "1:rtu")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.startswith(b"ready rtu-over-tcp 127.0.0.1:"), proc.stdout)

    def test_help_documents_ascii(self):
        text = " ".join(self.run_sim("--help").stdout.decode().split())
        for phrase in ["--framing KIND", "rtu (the default) or ascii", "Modbus ASCII:",
                       ":010300000001FB CR LF", "two's complement of the 8-bit sum",
                       "logged in its RTU form", "01 03 00 00 00 01 84 0A", "513 characters",
                       "badcrc spoils the LRC", "ascii speak Modbus ASCII whatever --framing says",
                       "rtu speak RTU whatever --framing says", "never ':' (3A) or LF (0A)",
                       "9600-7E1 (the usual setting of Modbus ASCII)", "--gateway refuses ascii"]:
            self.assertIn(phrase, text)


if __name__ == "__main__":
    unittest.main()
