"""Sparse tables in kortel-sim: the addresses a slave lacks, its coils and
discrete inputs, a limit on the size of a read, silence for a missing
address, a slave that falls silent, and replies timed as on a real line.
The expected bytes are written out from the Modbus application protocol;
mbpoll (libmodbus) reads the bits as an independent master."""

import re
import subprocess
import time
import unittest

from simtest import MBPOLL, RawMaster, harness

Sim = harness.Sim
with_crc = harness.with_crc


def read(address, function, start, count):
    return with_crc([address, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF])


def registers(address, function, values):
    data = [address, function, 2 * len(values)]
    for v in values:
        data += [v >> 8, v & 0xFF]
    return with_crc(data)


def bits(address, function, flags):
    packed = [0] * ((len(flags) + 7) // 8)
    for i, flag in enumerate(flags):
        if flag:
            packed[i // 8] |= 1 << (i % 8)
    return with_crc([address, function, len(packed)] + packed)


def exception(address, function, code):
    return with_crc([address, function | 0x80, code])


class SparseTables(unittest.TestCase):
    def test_replies_to_sparse_tables(self):
        cases = [
            # slave, request, expected reply
            ("5:regs=0-3,10", read(5, 3, 0, 4), registers(5, 3, [0, 1, 2, 3])),
            ("5:regs=0-3,10", read(5, 3, 0, 5), exception(5, 3, 2)),
            ("5:regs=0-3,10", read(5, 3, 10, 1), registers(5, 3, [10])),
            ("5:regs=0-3,10", read(5, 3, 9, 2), exception(5, 3, 2)),
            ("5:regs=0-3,10", read(5, 3, 4, 1), exception(5, 3, 2)),
            # the input registers stay a whole table of their own
            ("5:regs=0-3,10", read(5, 4, 4, 2), registers(5, 4, [0, 0])),
            # values where they are given, the address elsewhere
            ("6=7,8:regs=0-1,65535", read(6, 3, 0, 2), registers(6, 3, [7, 8])),
            ("6=7,8:regs=0-1,65535", read(6, 3, 65535, 1), registers(6, 3, [65535])),
            ("6=7,8:regs=0-1,65535", read(6, 3, 65534, 2), exception(6, 3, 2)),
            ("13:inregs=100-101:input=9:input_base=101", read(13, 4, 100, 2),
             registers(13, 4, [100, 9])),
            ("13:inregs=100-101:input=9:input_base=101", read(13, 4, 99, 2), exception(13, 4, 2)),
            ("14:regs=", read(14, 3, 0, 1), exception(14, 3, 2)),
            # coils: 1 at odd addresses; discrete inputs: 1 at multiples of 3
            ("7:coils=0-9,20:discrete=0-2", read(7, 1, 0, 10), bits(7, 1, [a % 2 for a in range(10)])),
            ("7:coils=0-9,20:discrete=0-2", read(7, 1, 3, 4), bits(7, 1, [1, 0, 1, 0])),
            ("7:coils=0-9,20:discrete=0-2", read(7, 1, 9, 2), exception(7, 1, 2)),
            ("7:coils=0-9,20:discrete=0-2", read(7, 1, 20, 1), bits(7, 1, [0])),
            ("7:coils=0-9,20:discrete=0-2", read(7, 2, 0, 3), bits(7, 2, [1, 0, 0])),
            ("7:coils=0-9,20:discrete=0-2", read(7, 2, 0, 4), exception(7, 2, 2)),
            # a slave without coils or discrete inputs has no such table
            ("8=1", read(8, 1, 0, 1), exception(8, 1, 1)),
            ("8=1", read(8, 2, 0, 1), exception(8, 2, 1)),
            ("11=1:only=3:coils=0-9", read(11, 1, 0, 1), exception(11, 1, 1)),
            # the count before the addresses: 1..125 registers, 1..2000 bits, maxblock=
            ("9:maxblock=16:coils=0-99", read(9, 3, 0, 16), registers(9, 3, [0] * 16)),
            ("9:maxblock=16:coils=0-99", read(9, 3, 0, 17), exception(9, 3, 3)),
            ("9:maxblock=16:coils=0-99", read(9, 1, 0, 17), exception(9, 1, 3)),
            ("9:maxblock=16:coils=0-99", read(9, 1, 90, 16), exception(9, 1, 2)),
            ("12:coils=0-65535", read(12, 1, 0, 2000), bits(12, 1, [a % 2 for a in range(2000)])),
            ("12:coils=0-65535", read(12, 1, 0, 2001), exception(12, 1, 3)),
            ("12:coils=0-65535", read(12, 1, 65535, 2), exception(12, 1, 2)),
            # silent_missing: nothing for an absent address, the rest as usual
            ("10:silent_missing:regs=0-3", read(10, 3, 0, 4), registers(10, 3, [0, 1, 2, 3])),
            ("10:silent_missing:regs=0-3", read(10, 3, 0, 5), b""),
            ("10:silent_missing:regs=0-3", read(10, 3, 0, 126), exception(10, 3, 3)),
            ("10:silent_missing:regs=0-3", read(10, 1, 0, 1), exception(10, 1, 1)),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            for slave, request, expected in cases:
                with self.subTest(slave=slave, request=request.hex(" ")):
                    got = master.transact(request, len(expected), timeout=1.0 if expected else 0.15)
                    self.assertEqual(got.hex(" "), expected.hex(" "))
            self.assertEqual(sim.requests(), [harness.hex_line(r) for _, r, _ in cases])

    def test_bad_ranges_are_refused(self):
        for slave, message in [("1:regs=5-3", "ends before it begins"),
                               ("1:coils=0-65536", "is not a number from 0 to 65535"),
                               ("1:regs=1,x", "is not a number"),
                               ("1:maxblock=0", "maxblock takes 1 to 2000"),
                               ("1:maxblock=2001", "maxblock takes 1 to 2000"),
                               ("1:silent_missing=1", "takes no value")]:
            with self.subTest(slave=slave):
                proc = subprocess.run([harness.SIM, "--link", "/nonexistent/x", slave],
                                      capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())

    def test_mbpoll_reads_the_bits(self):
        with Sim("7:coils=0-9:discrete=0-5") as sim:
            for data_type, count, expected in (("0", 10, [a % 2 for a in range(10)]),
                                               ("1", 6, [int(a % 3 == 0) for a in range(6)])):
                proc = subprocess.run(
                    [MBPOLL, "-m", "rtu", "-b", "115200", "-P", "none", "-d", "8", "-s", "1",
                     "-a", "7", "-0", "-r", "0", "-c", str(count), "-t", data_type, "-1",
                     "-o", "1", sim.path], capture_output=True, timeout=30)
                values = [int(v) for v in re.findall(rb"^\[\d+\]:\s+(\d)", proc.stdout, re.M)]
                self.assertEqual(values, expected, proc.stdout + proc.stderr)

    def test_quiet_after_answers_that_many_requests_then_none(self):
        with Sim("12=5:quiet_after=2", "13=6") as sim, RawMaster(sim.path) as master:
            answered = registers(12, 3, [5])
            self.assertEqual(master.transact(read(12, 3, 0, 1), 7), answered)
            self.assertEqual(master.transact(read(13, 3, 0, 1), 7), registers(13, 3, [6]))
            self.assertEqual(master.transact(read(12, 3, 0, 1), 7), answered)
            self.assertEqual(master.transact(read(12, 3, 0, 1), 7, timeout=0.15), b"")
            self.assertEqual(master.transact(read(12, 1, 0, 1), 5, timeout=0.15), b"")
            self.assertEqual(master.transact(read(13, 3, 0, 1), 7), registers(13, 3, [6]))


class WireTime(unittest.TestCase):
    def reply_delay(self, baud, request, expected):
        with Sim("1:coils=0-65535:regs=0", options=["--wire-time"]) as sim, \
                RawMaster(sim.path, baud=baud) as master:
            # The simulator sees the master's setting once it has one.
            time.sleep(0.1)
            began = time.monotonic()
            master.send(request)
            chunks = master.read_chunks(2.0, stop_after=len(expected))
            self.assertEqual(b"".join(c for _, c in chunks), expected)
            return chunks[0][0] - began

    def test_a_reply_comes_when_a_real_line_would_bring_it(self):
        cases = [
            # baud, request, reply: (8 + its length) characters of 11 bits
            (115200, read(1, 1, 0, 2000), bits(1, 1, [a % 2 for a in range(2000)])),
            (9600, read(1, 3, 0, 1), registers(1, 3, [0])),
            (19200, read(1, 3, 0, 2), exception(1, 3, 2)),
        ]
        for baud, request, reply in cases:
            with self.subTest(baud=baud, reply=len(reply)):
                wire = (len(request) + len(reply)) * 11 / baud
                delay = self.reply_delay(baud, request, reply)
                self.assertGreaterEqual(delay, wire)
                # Generous: a loaded machine may wake the simulator late.
                self.assertLess(delay, wire + 0.5)

    def test_without_it_a_reply_comes_at_once(self):
        with Sim("1=7") as sim, RawMaster(sim.path, baud=9600) as master:
            time.sleep(0.1)
            began = time.monotonic()
            master.send(read(1, 3, 0, 1))
            chunks = master.read_chunks(2.0, stop_after=7)
            # 15 characters at 9600 baud would take 17 ms.
            self.assertLess(chunks[0][0] - began, 0.017)


if __name__ == "__main__":
    unittest.main()
