"""The bus's own master (--poll): a listener on the pty hears the master's
requests and the slaves' replies, whole at the bus's setting and as noise
at any other."""

import os
import select
import subprocess
import time
import unittest

from pymodbus.utilities import computeCRC

from simtest import harness, joined, listen, set_line
from test_traffic import cpu_seconds

Sim = harness.Sim
with_crc = harness.with_crc


def poll_request(address, function, start, count):
    """ADDR FUNCTION START COUNT CRC, as a master sends a register read."""
    return with_crc([address, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF])


def good_crc(frame):
    """pymodbus's CRC, a second implementation beside the one that builds
    the expected frames."""
    return len(frame) >= 4 and computeCRC(frame[:-2]).to_bytes(2, "big") == frame[-2:]


def frames_in(data):
    """Every run of data that a listener cutting by CRC could take for a
    frame: an 8-byte request (function 1 to 127), a reply to function 3 or
    4 by its byte count, or an exception reply (ADDR FUNCTION+0x80 CODE
    CRC)."""
    found = []
    for start in range(len(data) - 3):
        function = data[start + 1]
        sizes = []
        if 1 <= function <= 127:
            sizes.append(8)
        if function in (3, 4) and start + 2 < len(data):
            sizes.append(5 + data[start + 2])
        if function >= 0x81:
            sizes.append(5)
        for size in sizes:
            frame = data[start:start + size]
            if len(frame) == size and good_crc(frame):
                found.append(bytes(frame))
    return found


# Slaves and what the master asks of them, with the reply each gets by the
# Modbus standard, or None for no reply at all.
SLAVES = ["1=10,20,30", "2:exception=2", "3:input=7,8:input_base=100", "4=9:silent",
          "6=1:line=9600-8N1", "7=5:line=19200-8N1", "8=0x1234:from=9"]
CYCLE = [
    ((1, 3, 0, 3), with_crc([1, 3, 6, 0, 10, 0, 20, 0, 30])),
    ((2, 3, 0, 1), with_crc([2, 0x83, 2])),
    ((3, 4, 100, 2), with_crc([3, 4, 4, 0, 7, 0, 8])),
    ((4, 3, 0, 1), None),  # silent
    ((5, 3, 0, 1), None),  # no slave there
    ((0, 3, 0, 1), None),  # a broadcast
    ((1, 1, 0, 8), with_crc([1, 0x81, 1])),  # a function the slave lacks
    ((1, 3, 0, 126), with_crc([1, 0x83, 3])),  # a count past 125
    ((6, 3, 0, 1), None),  # a slave set to another line than the bus
    ((7, 3, 0, 1), with_crc([7, 3, 2, 0, 5])),
    ((8, 3, 0, 1), with_crc([9, 3, 2, 0x12, 0x34])),
]


def poll_options(cycle, period, bus="19200-8N1"):
    options = ["--bus", bus, "--poll-period", str(period)]
    for (address, function, start, count), _ in cycle:
        options += ["--poll", "%d:%d:%d:%d" % (address, function, start, count)]
    return options


class BusMasterTest(unittest.TestCase):
    def assert_cycle(self, data, cycle, min_polls, lead=None):
        """data is the cycle's exchanges, whole and in order, from some
        request of it on, with nothing else between them (the last may be
        cut short by the end of the listening), after at most lead bytes of
        something else (by default, one exchange)."""
        exchanges = [poll_request(*poll) + (reply or b"") for poll, reply in cycle]
        starts = [data.find(poll_request(*poll)) for poll, _ in cycle]
        found = [(at, i) for i, at in enumerate(starts) if at >= 0]
        self.assertTrue(found, "no request of the cycle heard: " + data.hex(" "))
        first, index = min(found)
        # What came before the first request heard is what the simulator
        # wrote as the listener set its line and dropped its input: the
        # kernel may bring a write to the listener's side only after that.
        if lead is None:
            lead = max(len(e) for e in exchanges)
        self.assertLessEqual(first, lead, data[:first].hex(" "))
        at, polls = first, 0
        while at < len(data):
            expected = exchanges[index % len(cycle)]
            got = data[at:at + len(expected)]
            self.assertEqual(got.hex(" "), expected[:len(got)].hex(" "),
                             "exchange %d of the cycle, at byte %d" % (index % len(cycle), at))
            at += len(expected)
            index += 1
            polls += 1
        self.assertGreaterEqual(polls, min_polls)
        return polls

    def test_the_listener_at_the_bus_setting_hears_every_exchange_whole(self):
        with Sim(*SLAVES, options=poll_options(CYCLE, 20)) as sim:
            chunks = listen(sim.path, 1.5, baud=19200)
            logged = sim.requests()
        data = joined(chunks)
        # One request every 20 ms for 1.5 s: 75, or fewer on a busy machine.
        polls = self.assert_cycle(data, CYCLE, min_polls=2 * len(CYCLE))
        self.assertLessEqual(polls, 1.5 / 0.020 + 3)
        # Frames a CRC decoder finds are those of the cycle and no others.
        expected = set()
        for poll, reply in CYCLE:
            expected.add(poll_request(*poll))
            if reply:
                expected.add(reply)
        self.assertLessEqual(set(frames_in(data)), expected)
        # The master's requests are not the terminal's: nothing is logged.
        self.assertEqual(logged, [])

    def test_a_reply_comes_apart_from_its_request(self):
        cycle = [((1, 3, 0, 3), with_crc([1, 3, 6, 0, 10, 0, 20, 0, 30]))]
        request = poll_request(1, 3, 0, 3)
        with Sim("1=10,20,30", options=poll_options(cycle, 50)) as sim:
            chunks = listen(sim.path, 1.0, baud=19200)
        self.assert_cycle(joined(chunks), cycle, min_polls=5)
        # A reply is written a turnaround after its request; a reader held
        # up may take both at once, but not every time.
        apart = [data == request for _, data in chunks]
        self.assertGreaterEqual(apart.count(True), 3, [data.hex(" ") for _, data in chunks])

    def test_delay_holds_the_reply_back(self):
        cycle = [((1, 3, 0, 1), with_crc([1, 3, 2, 0, 42]))]
        request, reply = poll_request(1, 3, 0, 1), cycle[0][1]
        with Sim("1=42:delay=120", options=poll_options(cycle, 400)) as sim:
            chunks = listen(sim.path, 1.5, baud=19200)
        self.assert_cycle(joined(chunks), cycle, min_polls=2)
        # Each reply read on its own, after its request read on its own.
        gaps = [r_when - q_when for (q_when, q), (r_when, r) in zip(chunks, chunks[1:])
                if q == request and r == reply]
        self.assertTrue(gaps, [data.hex(" ") for _, data in chunks])
        # A request read late shortens what the listener sees of the delay.
        self.assertGreaterEqual(max(gaps), 0.12)
        self.assertGreaterEqual(min(gaps), 0.05)

    def test_the_default_period_is_100_ms(self):
        cycle = [((1, 3, 0, 1), with_crc([1, 3, 2, 0, 42]))]
        options = ["--poll", "1:3:0:1"]  # and the default bus, 19200-8N1
        with Sim("1=42", options=options) as sim:
            data = joined(listen(sim.path, 1.5, baud=19200))
        polls = self.assert_cycle(data, cycle, min_polls=5)
        self.assertLessEqual(polls, 1.5 / 0.100 + 2)

    def test_another_setting_hears_only_noise(self):
        cases = [
            # bus, the listener's line, heard whole
            ("19200-8N1", dict(baud=19200), True),
            ("19200-8N1", dict(baud=19200, parity="E"), True),  # the pty cannot tell E from N
            ("19200-8N1", dict(baud=9600), False),
            ("19200-8N1", dict(baud=38400), False),
            ("19200-8N1", dict(baud=19200, stop_bits=2), False),
            ("19200-8N1", dict(baud=19200, parity="O"), False),
            ("9600-8O1", dict(baud=9600, parity="O"), True),
            ("9600-8O1", dict(baud=9600), False),
            ("9600-8O1", dict(baud=9600, parity="E"), False),
            ("9600-8O1", dict(baud=19200, parity="O"), False),
        ]
        # Slave 6 is set to 9600-8N1: at neither bus does it answer.
        cycle = [c for c in CYCLE if c[0][0] in (1, 2, 5, 6)]
        exchange_bytes = sum(8 + len(reply or b"") for _, reply in cycle)
        for bus, line, whole in cases:
            with self.subTest(bus=bus, line=line):
                with Sim(*SLAVES, options=poll_options(cycle, 20, bus)) as sim:
                    data = joined(listen(sim.path, 1.0, **line))
                if whole:
                    self.assert_cycle(data, cycle, min_polls=len(cycle))
                    continue
                # About as many bytes as the exchanges carry, none of them a frame.
                self.assertGreaterEqual(len(data), 2 * exchange_bytes, data.hex(" "))
                self.assertEqual(frames_in(data), [], data.hex(" "))

    def test_noise_that_would_hold_a_frame_is_drawn_again(self):
        # Seed 31 draws, some 5000 bytes into this bus's noise, bytes that
        # hold a request with a good CRC across two writes: the simulator
        # must draw them again. Polling as fast as the exchanges go gets
        # there in about 2 s.
        cycle = [c for c in CYCLE if c[0][0] in (1, 2, 5, 6)]
        with Sim(*SLAVES, options=poll_options(cycle, 1) + ["--seed", "31"]) as sim:
            data = joined(listen(sim.path, 4.0, baud=9600))
        self.assertGreater(len(data), 6000)
        self.assertEqual(frames_in(data), [])

    def test_the_listener_changing_its_line_hears_noise_then_frames(self):
        cycle = CYCLE[:3]
        with Sim(*SLAVES, options=poll_options(cycle, 20)) as sim:
            whole = joined(listen(sim.path, 0.5, baud=19200))
            noise = joined(listen(sim.path, 0.5, baud=9600))
            again = joined(listen(sim.path, 0.5, baud=19200))
        self.assert_cycle(whole, cycle, min_polls=len(cycle))
        self.assertGreater(len(noise), 0)
        self.assertEqual(frames_in(noise), [], noise.hex(" "))
        self.assert_cycle(again, cycle, min_polls=len(cycle))

    def test_the_terminal_is_still_answered_and_logged(self):
        cycle = [((2, 3, 0, 1), with_crc([2, 3, 2, 0, 7]))]
        own = poll_request(1, 3, 0, 2)
        own_reply = with_crc([1, 3, 4, 0, 10, 0, 20])
        with Sim("1=10,20", "2=7", options=poll_options(cycle, 30)) as sim:
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                set_line(fd, baud=19200)
                deadline = time.monotonic() + 1.0
                data = b""
                sent = False
                while time.monotonic() < deadline:
                    if not sent and time.monotonic() > deadline - 0.7:
                        self.assertEqual(os.write(fd, own), len(own))
                        sent = True
                    readable, _, _ = select.select([fd], [], [], 0.05)
                    if readable:
                        data += harness.read_fd(fd, 65536)
            finally:
                os.close(fd)
            logged = sim.wait_requests(1)
        self.assertIn(own_reply, data)
        self.assertIn(poll_request(2, 3, 0, 1) + cycle[0][1], data)
        # Only the terminal's own request is logged.
        self.assertEqual(logged, [harness.hex_line(own)])

    def test_the_seed_draws_the_noise(self):
        def noise(seed):
            # The pty starts at 9600 baud, and the bus is at 19200: every
            # exchange is noise from the first, drawn in the same order.
            with Sim("1=10,20,30", options=["--seed", str(seed), "--poll", "1:3:0:3",
                                            "--poll-period", "40"]) as sim:
                return joined(listen(sim.path, 1.0, baud=9600))

        first, again, other = noise(5), noise(5), noise(6)
        # Each listener starts a little after its simulator: the noise
        # from the middle of one run is in the other of the same seed.
        self.assertGreater(len(first), 200)
        middle = again[len(again) // 2:len(again) // 2 + 17]
        self.assertIn(middle, first)
        self.assertNotIn(other[len(other) // 2:len(other) // 2 + 17], first)

    def test_polls_do_not_spin_or_pile_up_while_nobody_reads(self):
        # Replies of 125 registers, as fast as the exchanges go: some 40 KB
        # a second, and a pty holds about 20 KB.
        cycle = [((1, 3, 0, 125), with_crc([1, 3, 250] + [0] * 250))]
        with Sim("1", options=poll_options(cycle, 1)) as sim:
            time.sleep(0.7)  # the line fills up
            before = cpu_seconds(sim.pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(sim.pid) - before, 0.3)
            # What the line holds is dropped as the listener starts; the
            # polls then come whole, after the little held back for the
            # line (a request cut short, the reply due), not the polls
            # missed meanwhile.
            data = joined(listen(sim.path, 0.5, baud=19200))
        exchange = poll_request(1, 3, 0, 125) + cycle[0][1]
        self.assert_cycle(data, cycle, min_polls=10, lead=2 * len(exchange))

    def test_the_master_waits_for_the_reply(self):
        # At a period of 1 ms each request waits for the reply to the one
        # before and the turnaround after it (3 ms at 19200-8N1): the
        # exchanges follow each other whole, never overlapping.
        cycle = [((1, 3, 0, 3), with_crc([1, 3, 6, 0, 10, 0, 20, 0, 30])), ((5, 3, 0, 1), None),
                 ((2, 4, 0, 1), with_crc([2, 4, 2, 0, 0]))]
        with Sim("1=10,20,30", "2=1:delay=20", options=poll_options(cycle, 1)) as sim:
            chunks = listen(sim.path, 1.0, baud=19200)
        # The fastest cycle is about 3 + 3, 1, 3 + 20 + 3 ms: 33 ms, or 30
        # cycles in a second.
        polls = self.assert_cycle(joined(chunks), cycle, min_polls=3 * len(cycle))
        self.assertLessEqual(polls, 3 * 31)
        request = poll_request(2, 4, 0, 1)
        gaps = [r_when - q_when for (q_when, q), (r_when, r) in zip(chunks, chunks[1:])
                if q == request and r == cycle[2][1]]
        self.assertTrue(gaps, [data.hex(" ") for _, data in chunks])
        self.assertGreaterEqual(max(gaps), 0.02)


class CommandLineTest(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([harness.SIM, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)

    def test_usage_errors(self):
        poll_form = "--poll takes ADDR:FUNCTION:START:COUNT"
        cases = [
            (["--poll", "248:3:0:1"], poll_form),
            (["--poll", "1:0:0:1"], poll_form),
            (["--poll", "1:128:0:1"], poll_form),
            (["--poll", "1:3:65536:1"], poll_form),
            (["--poll", "1:3:0:65536"], poll_form),
            (["--poll", "1:3:0"], poll_form),
            (["--poll", "1:3:0:1:2"], poll_form),
            (["--poll", "1:3:0:"], poll_form),
            (["--poll", "x:3:0:1"], poll_form),
            (["--poll", ""], poll_form),
            (["--poll"], "--poll needs a value"),
            (["--poll", "1:3:0:1"] * 65, "--poll is given 64 times at most"),
            (["--poll", "1:3:0:1", "--poll-period", "0"], "--poll-period needs a number of milliseconds from 1 to 60000"),
            (["--poll", "1:3:0:1", "--poll-period", "60001"], "--poll-period needs"),
            (["--poll", "1:3:0:1", "--poll-period", "x"], "--poll-period needs"),
            (["--poll", "1:3:0:1", "--bus", "9600"], "line setting '9600'"),
            (["--poll", "1:3:0:1", "--bus", "9601-8N1"], "line setting"),
            (["--poll-period", "50"], "--poll-period goes with --poll"),
            (["--bus", "9600-8N1"], "--bus goes with --poll"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:4]):
                full = ["--link", "/nonexistent/x", *args]
                proc = self.run_sim(*full)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")

    def test_the_gateway_refuses_the_master(self):
        for option, value in (("--poll", "1:3:0:1"), ("--poll-period", "50"), ("--bus", "9600-8N1")):
            with self.subTest(option=option):
                proc = self.run_sim("--gateway", "tcp", "--listen", "127.0.0.1:0", option, value)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(option + " is for the pseudo-terminal, not for --gateway", proc.stderr.decode())

    def test_good_polls_are_accepted(self):
        # reaching the link means the arguments were accepted
        polls = ["0:3:0:1", "247:127:65535:65535", "0x11:0x2B:0x10:0", "1:4:0:125"]
        args = ["--link", "/nonexistent/x", "--bus", "4000000-7O2", "--poll-period", "60000"]
        for poll in polls + ["1:3:0:1"] * (64 - len(polls)):
            args += ["--poll", poll]
        proc = self.run_sim(*args, "--poll-period=1")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"/nonexistent/x", proc.stderr)

    def test_help_documents_the_master(self):
        text = " ".join(self.run_sim("--help").stdout.decode().split())
        for phrase in ["--poll ADDR:FUNCTION:START:COUNT", "--poll-period MS", "(default 100)",
                       "--bus BAUD-DPS", "(default 19200-8N1)", "up to 64 times",
                       "neither logged by --log", "exception 1 (illegal function)", "random bytes",
                       "no frame with a good CRC", "3 ms at 19200-8N1"]:
            self.assertIn(phrase, text)


if __name__ == "__main__":
    unittest.main()
