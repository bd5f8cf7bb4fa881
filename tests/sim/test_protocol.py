"""kortel-sim's slaves as seen by an independent master (mbpoll) and by a
raw master that checks every byte on the line."""

import os
import select
import time
import unittest

from simtest import RawMaster, harness, input_request, mbpoll

Sim = harness.Sim
request = harness.read_request
with_crc = harness.with_crc


class MbpollTest(unittest.TestCase):
    def test_values_of_two_slaves(self):
        with Sim("1=42,7,0x1234", "17=100,200:base=10") as sim:
            self.assertEqual(mbpoll(sim.path, 1, start=0, count=3)[:2], (0, {0: 42, 1: 7, 2: 4660}))
            self.assertEqual(mbpoll(sim.path, 1, start=2, count=2)[:2], (0, {2: 4660, 3: 0}))
            # base=10: V0 is register 10; registers around the values read 0
            self.assertEqual(mbpoll(sim.path, 17, start=9, count=4)[:2],
                             (0, {9: 0, 10: 100, 11: 200, 12: 0}))
            self.assertEqual(sim.requests(), [
                harness.hex_line(request(1, 0, 3)),
                harness.hex_line(request(1, 2, 2)),
                harness.hex_line(request(17, 9, 4)),
            ])

    def test_request_log_has_the_bytes_on_the_wire(self):
        with Sim("1=5") as sim:
            mbpoll(sim.path, 1, start=0, count=1)
            # mbpoll computes this CRC itself: the log must show it verbatim
            self.assertEqual(sim.requests(), ["01 03 00 00 00 01 84 0A"])

    def test_exception_slaves(self):
        messages = {1: "Illegal function", 2: "Illegal data address", 3: "Illegal data value",
                    4: "Slave device or server failure"}
        slaves = ["%d:exception=%d" % (10 + code, code) for code in messages]
        with Sim(*slaves) as sim:
            for code, message in messages.items():
                with self.subTest(code=code):
                    rc, values, out = mbpoll(sim.path, 10 + code)
                    self.assertNotEqual(rc, 0)
                    self.assertEqual(values, {})
                    self.assertIn(message, out)

    def test_absent_and_silent_slaves_time_out_but_are_logged(self):
        with Sim("1=1", "4:silent") as sim:
            for address in (3, 4):
                with self.subTest(address=address):
                    rc, values, out = mbpoll(sim.path, address, timeout=0.2)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("timed out", out)
            self.assertEqual(sim.requests(), [harness.hex_line(request(3, 0, 1)),
                                              harness.hex_line(request(4, 0, 1))])

    def test_line_setting_decides_who_answers(self):
        with Sim("1=11:line=9600-8N1", "2=22") as sim:
            rc, values, out = mbpoll(sim.path, 1, baud=115200, timeout=0.3)
            self.assertIn("timed out", out)
            self.assertEqual(mbpoll(sim.path, 2, baud=115200)[:2], (0, {0: 22}))
            self.assertEqual(mbpoll(sim.path, 1, baud=9600)[:2], (0, {0: 11}))
            self.assertEqual(mbpoll(sim.path, 2, baud=9600)[:2], (0, {0: 22}))

    def test_input_registers(self):
        with Sim("1=42,7:input=0x1234,5,6:input_base=3", "2=9:only=3", "3:input=1:exception=2") as sim:
            self.assertEqual(mbpoll(sim.path, 1, start=2, count=5, table="input")[:2],
                             (0, {2: 0, 3: 4660, 4: 5, 5: 6, 6: 0}))
            # the holding registers are a table of their own
            self.assertEqual(mbpoll(sim.path, 1, start=0, count=2)[:2], (0, {0: 42, 1: 7}))
            rc, values, out = mbpoll(sim.path, 2, table="input")
            self.assertNotEqual(rc, 0)
            self.assertEqual(values, {})
            self.assertIn("Illegal function", out)
            self.assertEqual(mbpoll(sim.path, 2)[:2], (0, {0: 9}))
            rc, values, out = mbpoll(sim.path, 3, table="input")
            self.assertNotEqual(rc, 0)
            self.assertIn("Illegal data address", out)
            # mbpoll computes the CRCs itself: the log shows them verbatim
            self.assertEqual(sim.requests(), [harness.hex_line(frame) for frame in [
                input_request(1, 2, 5), request(1, 0, 2), input_request(2, 0, 1), request(2, 0, 1),
                input_request(3, 0, 1)]])

    def test_hangup_after_n_requests(self):
        with Sim("1=5", options=["--hangup-after", "2"]) as sim:
            self.assertEqual(mbpoll(sim.path, 1)[:2], (0, {0: 5}))
            self.assertEqual(mbpoll(sim.path, 1)[:2], (0, {0: 5}))
            self.assertEqual(sim.proc.wait(5), 0)
            rc, values, out = mbpoll(sim.path, 1)
            self.assertNotEqual(rc, 0)
            self.assertEqual(values, {})
            self.assertFalse(os.path.lexists(sim.path))


class ReplyBytesTest(unittest.TestCase):
    """Exact replies, checked against this file's own CRC."""

    def test_check_vectors(self):
        with Sim("1=42") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 03 00 00 00 01 84 0A"), 7),
                             bytes.fromhex("01 03 02 00 2A 39 9B"))
        with Sim("1:exception=2") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(request(1, 0, 1), 5), bytes.fromhex("018302C0F1"))
            self.assertEqual(master.transact(bytes.fromhex("01 04 00 00 00 01 31 CA"), 5),
                             bytes.fromhex("01 84 02 C2 C1"))
        with Sim("17:input=10:input_base=8") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("11 04 00 08 00 01 B2 98"), 7),
                             bytes.fromhex("11 04 02 00 0A F8 F4"))

    def test_reply_options(self):
        spoiled = bytearray(with_crc([4, 3, 2, 0xBE, 0xEF]))
        spoiled[-1] ^= 0xFF
        exception_spoiled = bytearray(with_crc([10, 0x83, 4]))
        exception_spoiled[-1] ^= 0xFF
        cases = [
            # slave, request, expected reply
            ("3=1,2,3:base=100", request(3, 99, 3), with_crc([3, 3, 6, 0, 0, 0, 1, 0, 2])),
            ("3=1,2,3:base=100", request(3, 102, 2), with_crc([3, 3, 4, 0, 3, 0, 0])),
            ("4=0xBEEF:badcrc", request(4, 0, 1), bytes(spoiled)),
            ("5=1:from=9", request(5, 0, 1), with_crc([9, 3, 2, 0, 1])),
            ("6=1,2:count=7", request(6, 0, 2), with_crc([6, 3, 7, 0, 1, 0, 2])),
            ("6=1,2:count=7", request(6, 0, 1), with_crc([6, 3, 7, 0, 1])),
            ("7=1:extra=FFEE01", request(7, 0, 1), with_crc([7, 3, 2, 0, 1]) + b"\xff\xee\x01"),
            ("8:exception=4:from=10:badcrc:extra=AA", request(8, 0, 1), bytes(exception_spoiled) + b"\xaa"),
            ("14=1:junk=00", request(14, 0, 1), b"\x00" + with_crc([14, 3, 2, 0, 1])),
            ("15:exception=2:junk=FF00:extra=EE", request(15, 0, 1), b"\xff\x00" + with_crc([15, 0x83, 2]) + b"\xee"),
            ("9=65535", request(9, 0, 1), with_crc([9, 3, 2, 0xFF, 0xFF])),
            ("9=65535", request(9, 0, 0), with_crc([9, 0x83, 3])),
            ("9=65535", request(9, 0, 126), with_crc([9, 0x83, 3])),
            ("9=65535", request(9, 65535, 2), with_crc([9, 0x83, 2])),
            ("9=65535", request(9, 65535, 1), with_crc([9, 3, 2, 0, 0])),
            ("9=65535", request(9, 0, 125), with_crc([9, 3, 250, 0xFF, 0xFF] + [0] * 248)),
            ("10:silent", request(10, 0, 1), b""),
            ("11=1:line=9600-8N1", request(11, 0, 1), b""),  # the master is at 115200
            ("12=1", request(13, 0, 1), b""),  # nobody at 13
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            for slave, req, expected in cases:
                with self.subTest(slave=slave, request=req.hex()):
                    got = master.transact(req, len(expected), timeout=1.0 if expected else 0.15)
                    self.assertEqual(got.hex(" "), expected.hex(" "))
            self.assertEqual(sim.requests(), [harness.hex_line(req) for _, req, _ in cases])

    def test_junk_comes_with_the_reply_in_one_write(self):
        cases = [
            # slave, what the master's first read must hold
            ("1=0x1234:junk=00", bytes.fromhex("00 01 03 02 12 34 B5 33")),
            ("1=0x1234:junk=FF", bytes.fromhex("FF 01 03 02 12 34 B5 33")),
            ("1=0x1234:junk=00FF:delay=50", bytes.fromhex("00 FF 01 03 02 12 34 B5 33")),
            # trickled, the junk still leaves at once with the first byte
            ("1=0x1234:junk=FF:trickle=150", bytes.fromhex("FF 01")),
        ]
        for slave, first_read in cases:
            with self.subTest(slave=slave), Sim(slave) as sim, RawMaster(sim.path) as master:
                master.send(request(1, 0, 1))
                readable, _, _ = select.select([master.fd], [], [], 2.0)
                self.assertTrue(readable)
                self.assertEqual(os.read(master.fd, 4096).hex(" "), first_read.hex(" "))

    def test_only_well_formed_requests_are_found(self):
        good = request(1, 0, 1)
        reply = with_crc([1, 3, 2, 0, 42])
        bad_crc = bytearray(good)
        bad_crc[-1] ^= 1
        bad_crc_4 = bytearray(input_request(1, 0, 1))
        bad_crc_4[-2] ^= 0x80
        write_register = with_crc([1, 6, 0, 0, 0, 1])
        cases = [
            # what the master sends, how many replies come back
            (b"\x00\xff\x01\x03" + good, 1),
            (b"\x01\x03\x00" + good + b"\x55", 1),
            (bytes(bad_crc), 0),
            (bytes(bad_crc_4), 0),
            (write_register, 0),
            (good[:7], 0),
            (good + good, 2),
        ]
        with Sim("1=42") as sim, RawMaster(sim.path) as master:
            for sent, replies in cases:
                with self.subTest(sent=sent.hex()):
                    termios_flush(master)
                    got = master.transact(sent, len(reply) * replies, timeout=1.0 if replies else 0.15)
                    self.assertEqual(got, reply * replies)
                    # what was left over must not join the next case
                    master.send(b"\x00" * 8)
            self.assertEqual(sim.requests(), [harness.hex_line(good)] * 4)

    def test_request_split_over_two_writes(self):
        good = request(1, 0, 1)
        with Sim("1=42") as sim, RawMaster(sim.path) as master:
            master.send(good[:3])
            self.assertEqual(master.read(0.1), b"")
            self.assertEqual(master.transact(good[3:], 7), with_crc([1, 3, 2, 0, 42]))

    def test_echo_comes_before_the_reply(self):
        with Sim("1=42", options=["--echo"]) as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(request(1, 0, 1), 15), request(1, 0, 1) + with_crc([1, 3, 2, 0, 42]))
            # nobody at 2: the echo alone
            self.assertEqual(master.transact(request(2, 0, 1), 8), request(2, 0, 1))
            self.assertEqual(master.transact(b"\x12\x34", 2), b"\x12\x34")

    def test_line_settings_table(self):
        slaves = ["1=1:line=9600-8N1", "2=2:line=19200-8O2", "3=3:line=38400-8E1", "4=4"]
        cases = [
            # line the master sets, who answers
            (dict(baud=9600), {1, 4}),
            (dict(baud=115200), {4}),
            (dict(baud=19200, parity="O", stop_bits=2), {2, 4}),
            (dict(baud=19200, parity="N", stop_bits=2), {4}),
            (dict(baud=19200, parity="O", stop_bits=1), {4}),
            (dict(baud=38400, parity="E"), {3, 4}),
            (dict(baud=38400, parity="O"), {4}),
            (dict(baud=38400, stop_bits=2), {4}),
            # a pty clears PARENB: even parity and none look alike
            (dict(baud=38400, parity="N"), {3, 4}),
            (dict(baud=9600, parity="E"), {1, 4}),
        ]
        with Sim(*slaves) as sim:
            for line, answering in cases:
                with self.subTest(line=line):
                    with RawMaster(sim.path, **line) as master:
                        seen = set()
                        for address in (1, 2, 3, 4):
                            if master.transact(request(address, 0, 1), 7, timeout=0.3):
                                seen.add(address)
                        self.assertEqual(seen, answering)


def termios_flush(master):
    import termios
    time.sleep(0.02)
    termios.tcflush(master.fd, termios.TCIOFLUSH)


class InputRegistersTest(unittest.TestCase):
    def test_function_4_replies(self):
        def spoiled(frame):
            frame = bytearray(with_crc(frame))
            frame[-1] ^= 0xFF
            return bytes(frame)

        cases = [
            # slave, request, expected reply
            ("1=9,9,9:input=1,2,0xABCD", input_request(1, 0, 3), with_crc([1, 4, 6, 0, 1, 0, 2, 0xAB, 0xCD])),
            ("1=9,9,9:input=1,2,0xABCD", request(1, 0, 3), with_crc([1, 3, 6, 0, 9, 0, 9, 0, 9])),
            ("2=5:input=0x1234,7:input_base=100", input_request(2, 99, 4),
             with_crc([2, 4, 8, 0, 0, 0x12, 0x34, 0, 7, 0, 0])),
            ("2=5:input=0x1234,7:input_base=100", input_request(2, 0, 1), with_crc([2, 4, 2, 0, 0])),
            ("2=5:input=0x1234,7:input_base=100", request(2, 0, 1), with_crc([2, 3, 2, 0, 5])),
            ("2=5:input=0x1234,7:input_base=100", request(2, 100, 1), with_crc([2, 3, 2, 0, 0])),
            ("3=5", input_request(3, 0, 2), with_crc([3, 4, 4, 0, 0, 0, 0])),
            ("4:exception=2", input_request(4, 0, 1), with_crc([4, 0x84, 2])),
            ("5=1:input=2:only=3", input_request(5, 0, 1), with_crc([5, 0x84, 1])),
            ("5=1:input=2:only=3", request(5, 0, 1), with_crc([5, 3, 2, 0, 1])),
            ("6=1:input=2:only=4", request(6, 0, 1), with_crc([6, 0x83, 1])),
            ("6=1:input=2:only=4", input_request(6, 0, 1), with_crc([6, 4, 2, 0, 2])),
            # a device refuses a function it lacks before anything else
            ("7:only=3:exception=4", input_request(7, 0, 1), with_crc([7, 0x84, 1])),
            ("7:only=3:exception=4", request(7, 0, 1), with_crc([7, 0x83, 4])),
            ("8:input=1", input_request(8, 0, 0), with_crc([8, 0x84, 3])),
            ("8:input=1", input_request(8, 0, 126), with_crc([8, 0x84, 3])),
            ("8:input=1", input_request(8, 65535, 2), with_crc([8, 0x84, 2])),
            ("8:input=1", input_request(8, 65535, 1), with_crc([8, 4, 2, 0, 0])),
            ("9:input=1:from=10:count=7:junk=00:extra=AA", input_request(9, 0, 1),
             b"\x00" + with_crc([10, 4, 7, 0, 1]) + b"\xaa"),
            ("11:input=0xBEEF:badcrc", input_request(11, 0, 1), spoiled([11, 4, 2, 0xBE, 0xEF])),
            ("12:input=1:silent", input_request(12, 0, 1), b""),
            ("13:input=1:line=9600-8N1", input_request(13, 0, 1), b""),  # the master is at 115200
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            for slave, req, expected in cases:
                with self.subTest(slave=slave, request=req.hex()):
                    got = master.transact(req, len(expected), timeout=1.0 if expected else 0.15)
                    self.assertEqual(got.hex(" "), expected.hex(" "))
            self.assertEqual(sim.requests(), [harness.hex_line(req) for _, req, _ in cases])


class SplitEchoTest(unittest.TestCase):
    def test_pieces_then_the_reply(self):
        cases = [
            # split, gap (ms), slave, request, reply, earliest reply (s)
            (3, 250, "1=42", request(1, 0, 1), with_crc([1, 3, 2, 0, 42]), 0.25),
            (1, 250, "1=42:delay=100", request(1, 0, 1), with_crc([1, 3, 2, 0, 42]), 0.25),
            (7, 150, "1=42:delay=400", request(1, 0, 1), with_crc([1, 3, 2, 0, 42]), 0.4),
            (5, 200, "1:input=7:trickle=20:junk=00", input_request(1, 0, 1), b"\x00" + with_crc([1, 4, 2, 0, 7]),
             0.2),
            (2, 200, "1=42", request(9, 0, 1), b"", None),  # nobody at 9: the echo alone
        ]
        for split, gap, slave, req, reply, reply_after in cases:
            with self.subTest(split=split, gap=gap, slave=slave), \
                    Sim(slave, options=["--echo-split", str(split), "--echo-gap", str(gap)]) as sim, \
                    RawMaster(sim.path) as master:
                start = time.monotonic()
                master.send(req)
                chunks = master.read_chunks(3.0, stop_after=len(req) + len(reply))
                chunks += master.read_chunks(0.05)
                # all of the echo first, in order, then the reply: nothing
                # overtakes the echo or gets between its pieces
                self.assertEqual(b"".join(d for _, d in chunks).hex(" "), (req + reply).hex(" "))
                self.assertEqual(chunks[0][1], req[:split])
                self.assertTrue(chunks[1][1].startswith(req[split:]), chunks)
                self.assertLess(chunks[0][0] - start, gap / 1000)
                self.assertGreaterEqual(chunks[1][0] - start, gap / 1000 * 0.95)
                self.assertLess(chunks[1][0] - start, gap / 1000 + 1.5)
                if reply:
                    sent = 0
                    for at, data in chunks:
                        sent += len(data)
                        if sent > len(req):
                            self.assertGreaterEqual(at - start, reply_after * 0.95)
                            break

    def test_default_gap(self):
        # --echo-split alone turns the echo on, with a gap of 5 ms
        reply = with_crc([1, 3, 2, 0, 42])
        with Sim("1=42", options=["--echo-split", "4"]) as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(request(1, 0, 1))
            chunks = master.read_chunks(2.0, stop_after=8 + len(reply))
            self.assertEqual(b"".join(d for _, d in chunks), request(1, 0, 1) + reply)
            sent = 0
            for at, data in chunks:
                sent += len(data)
                if sent >= 8:
                    self.assertGreaterEqual(at - start, 0.0045)
                    break

    def test_a_second_request_waits_for_the_first_echo(self):
        first, second = request(1, 0, 1), request(2, 0, 1)
        with Sim("1=1", "2=2", options=["--echo-split", "3", "--echo-gap", "200"]) as sim, \
                RawMaster(sim.path) as master:
            master.send(first)
            sim.wait_requests(1)
            master.send(second)  # while the first echo is still in its gap
            got = master.read(3.0, stop_after=2 * (8 + 7)) + master.read(0.05)
            self.assertEqual(got.hex(" "), (first + with_crc([1, 3, 2, 0, 1]) + second
                                            + with_crc([2, 3, 2, 0, 2])).hex(" "))

    def test_hangup_waits_for_the_whole_echo(self):
        with Sim("1=1", options=["--echo-split", "3", "--echo-gap", "150", "--hangup-after", "1"]) as sim, \
                RawMaster(sim.path) as master:
            master.send(request(9, 0, 1))  # nobody answers: only the echo is due
            self.assertEqual(master.read(3.0), request(9, 0, 1))
            self.assertEqual(sim.proc.wait(5), 0)

    def test_noise_between_stays_out_of_the_echo(self):
        for seed in range(1, 6):
            with self.subTest(seed=seed), \
                    Sim("1=1", options=["--echo-split", "3", "--echo-gap", "100", "--noise", "between",
                                        "--seed", str(seed)]) as sim, \
                    RawMaster(sim.path) as master:
                master.send(request(9, 0, 1))
                self.assertEqual(master.read(2.0, stop_after=8)[:8], request(9, 0, 1))


class TimingTest(unittest.TestCase):
    def test_a_slow_slave_does_not_hold_up_the_others(self):
        with Sim("1=1:delay=400", "2=2") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(request(1, 0, 1))
            master.send(request(2, 0, 1))
            chunks = master.read_chunks(2.0, stop_after=14)
            data = b"".join(d for _, d in chunks)
            self.assertEqual(data, with_crc([2, 3, 2, 0, 2]) + with_crc([1, 3, 2, 0, 1]))
            first_at = chunks[0][0] - start
            last_at = chunks[-1][0] - start
            self.assertLess(first_at, 0.2)
            self.assertGreaterEqual(last_at, 0.38)
            self.assertLess(last_at, 1.0)

    def test_trickled_reply_comes_byte_by_byte(self):
        expected = with_crc([1, 3, 6, 0, 1, 0, 2, 0, 3])
        with Sim("1=1,2,3:trickle=40") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(request(1, 0, 3))
            chunks = master.read_chunks(3.0, stop_after=len(expected))
            self.assertEqual(b"".join(d for _, d in chunks), expected)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.04 * (len(expected) - 1) * 0.95)
            # bytes 40 ms apart: a fast reader gets them one or two at a time
            self.assertGreaterEqual(len(chunks), len(expected) // 2)

    def test_delay_and_trickle_together(self):
        for req, expected in [(request(1, 0, 1), with_crc([1, 3, 2, 0, 9])),
                              (input_request(1, 0, 1), with_crc([1, 4, 2, 0, 8]))]:
            with self.subTest(request=req.hex()), Sim("1=9:input=8:delay=200:trickle=20") as sim, \
                    RawMaster(sim.path) as master:
                start = time.monotonic()
                master.send(req)
                chunks = master.read_chunks(3.0, stop_after=len(expected))
                self.assertEqual(b"".join(d for _, d in chunks), expected)
                self.assertGreaterEqual(chunks[0][0] - start, 0.19)
                self.assertGreaterEqual(chunks[-1][0] - start, 0.19 + 0.02 * 6)


if __name__ == "__main__":
    unittest.main()
