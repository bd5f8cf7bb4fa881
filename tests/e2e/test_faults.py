"""The scanner on a misbehaving line: noise, late and trickled replies,
garbage behind a reply, an echoing adapter, a line that hangs up and a slave
that floods the line. Whatever happens, every slave reported must exist,
under the setting it answered at, with its own register values."""

import re
import time
import unittest

from expected import (done, found_line, matches, progress, register_window, single_banner,
                      start_banner, sweep)
from harness import Sim, read_request, run_kortel

FOUND = re.compile(r"Found slave +(\d+) at (\S+):((?: \[-?\d+\]=\d+)*)\n")
INVALID = re.compile(r"\[\d+/\d+\] Trying address (\d+)\.\.\.\n -- got (\d+) bytes but invalid response\n")
HEADER = re.compile(r"\n\[\d+/\d+\] \S+  \(\d{2,}:\d{2} elapsed, ~\d{2,}:\d{2} remaining\)\n")


def found_slaves(out):
    """(address, line, values) of each found-slave line; the whole of
    standard output must be such lines."""
    text = out.decode()
    slaves = [(int(m[1]), m[2], tuple(int(v) for v in re.findall(r"=(\d+)", m[3])))
              for m in FOUND.finditer(text)]
    if "".join(m[0] for m in FOUND.finditer(text)) != text:
        raise AssertionError("standard output holds more than found-slave lines: %r" % text)
    return slaves


def invalid_replies(err):
    """{address: bytes received} of the invalid-reply lines of a -v run."""
    return {int(m[1]): int(m[2]) for m in INVALID.finditer(err.decode())}


class FaultTestCase(unittest.TestCase):
    def assertStderr(self, expected, err):
        text = err.decode("latin-1")
        if not matches(expected, text):
            self.assertEqual(expected, text)  # shows the difference

    def assertOnlyTrueSlaves(self, rc, out, err, truth):
        """Every slave reported is in `truth` ({(address, line): values}),
        none twice, and the count and status agree with what was printed."""
        slaves = found_slaves(out)
        for address, line, values in slaves:
            self.assertIn((address, line), truth, "false slave %d at %s" % (address, line))
            self.assertEqual(values, truth[(address, line)], "wrong values for %d" % address)
        self.assertEqual(len(slaves), len({(a, l) for a, l, _ in slaves}), "a slave twice")
        self.assertTrue(err.decode().endswith("Found %d device(s).\n" % len(slaves)), err[-200:])
        self.assertEqual(rc, 0 if slaves else 1)
        return slaves


class Noise(FaultTestCase):
    SLAVES = ("5=258", "6=7,8", "17=42", "30=65535")
    TRUTH = {(5, "115200-8N1"): (258, 0), (6, "115200-8N1"): (7, 8),
             (17, "115200-8N1"): (42, 0), (30, "115200-8N1"): (65535, 0)}

    def test_bursts_between_replies_lose_no_slave_and_add_none(self):
        for seed in ("1", "2", "3"):
            with self.subTest(seed=seed):
                with Sim(*self.SLAVES, options=["--noise", "between", "--seed", seed]) as sim:
                    rc, out, err = run_kortel("-t", "40", "-o", "20", "-c", "2", sim.path)
                    _, _, verbose_err = run_kortel("-v", "-t", "40", "-o", "20", "-c", "2", sim.path)
                self.assertEqual(rc, 0)
                self.assertEqual(out, "".join(found_line(a, l, v) for (a, l), v
                                              in sorted(self.TRUTH.items())).encode())
                # Without -v the noise leaves no trace at all.
                self.assertStderr(start_banner(1, 40)
                                  + single_banner(sim.path, "115200-8N1", 1, 40, 20, count=2)
                                  + sweep(1, 40, found={5, 6, 17, 30}) + done(4), err)
                # It was there: -v shows bursts of 1 to 6 bytes at silent
                # addresses, and never at a slave's.
                noise = invalid_replies(verbose_err)
                self.assertGreater(len(noise), 5)
                self.assertTrue(set(noise.values()) <= set(range(1, 7)), noise)
                self.assertFalse(set(noise) & {5, 6, 17, 30}, noise)

    def test_bursts_during_replies_may_spoil_them_but_never_make_a_slave(self):
        # Trickled replies give the noise time to get inside them.
        slaves = ("5=258:trickle=2", "6=7,8", "17=42:trickle=1", "30=65535")
        spoiled = 0
        for seed in ("1", "2", "3", "4", "5"):
            with self.subTest(seed=seed):
                with Sim(*slaves, options=["--noise", "during", "--seed", seed]) as sim:
                    rc, out, err = run_kortel("-v", "-t", "40", "-o", "30", "-c", "2", sim.path)
                found = self.assertOnlyTrueSlaves(rc, out, err, self.TRUTH)
                spoiled += len(self.TRUTH) - len(found)
                self.assertTrue(invalid_replies(err))
        self.assertGreater(spoiled, 0, "the noise never got inside a reply")


class LateAndSlowReplies(FaultTestCase):
    def test_reply_after_the_timeout_does_not_count_for_the_next_address(self):
        # Slave 5 answers 100 ms after its request, 40 ms past its timeout:
        # by then address 6 has been answered and address 7 is being waited
        # for. The late reply carries address 5 and must be refused there.
        with Sim("5=42:delay=100", "6=43") as sim:
            rc, out, err = run_kortel("-v", "-t", "10", "-o", "60", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(6, "115200-8N1", [43]).encode())
        self.assertEqual(invalid_replies(err), {7: 7})

    def test_reply_late_for_one_setting_is_not_the_next_settings_answer(self):
        # One address, four baud rates. The slave answers at 9600 only, 60 ms
        # after the request: 30 ms after the timeout, while the line settles
        # (50 ms) at 19200. The same address is asked next, so only the
        # flush before each request keeps that reply from being taken for
        # an answer at 19200.
        with Sim("5=42:line=9600-8N1:delay=60") as sim:
            rc, out, err = run_kortel("-B", "-v", "-f", "5", "-t", "5", "-o", "30", sim.path)
        self.assertEqual((rc, out), (1, b""))
        self.assertNotIn(b"invalid response", err)
        self.assertTrue(err.endswith(b"Found 0 device(s).\n"))

    def test_late_reply_alone_on_the_line_finds_nothing(self):
        for delay, timeout in (("30", "10"), ("100", "60")):
            with self.subTest(delay=delay, timeout=timeout):
                with Sim("5=42:delay=" + delay) as sim:
                    rc, out, err = run_kortel("-t", "12", "-o", timeout, sim.path)
                self.assertEqual((rc, out), (1, b""))
                self.assertStderr(start_banner(1, 12)
                                  + single_banner(sim.path, "115200-8N1", 1, 12, int(timeout))
                                  + sweep(1, 12) + done(0), err)

    def test_reply_within_the_timeout_is_found_however_slow(self):
        with Sim("5=42:delay=40") as sim:
            rc, out, _ = run_kortel("-f", "4", "-t", "6", "-o", "100", sim.path)
        self.assertEqual((rc, out), (0, found_line(5, "115200-8N1", [42]).encode()))

    def test_trickled_reply_is_collected_across_long_gaps(self):
        # 5 ms between bytes is some 57 character times at 115200 baud and 4
        # at 9600: a gap between bytes does not end the frame, its length does.
        for line, options in (("115200-8N1", []), ("9600-8N1", ["-b", "9600"])):
            with self.subTest(line=line), Sim("5=42,43:trickle=5") as sim:
                start = time.monotonic()
                rc, out, _ = run_kortel(*options, "-f", "4", "-t", "6", "-o", "150", "-c", "2",
                                        sim.path)
                took = time.monotonic() - start
            self.assertEqual((rc, out), (0, found_line(5, line, [42, 43]).encode()))
            # Two silent addresses cost their timeout; the slave only its
            # nine bytes, not a third timeout.
            self.assertLess(took, 0.3 + 0.045 + 1.0)

    def test_trickled_reply_cut_by_the_timeout_is_not_a_slave_here_or_later(self):
        # Bytes 20 ms apart: 3 of the 7 are in by the 50 ms deadline; the
        # rest trickle into the waits for the next addresses.
        with Sim("5=42:trickle=20", "6=9") as sim:
            rc, out, err = run_kortel("-v", "-f", "4", "-t", "9", "-o", "50", sim.path)
        self.assertEqual((rc, out), (0, found_line(6, "115200-8N1", [9]).encode()))
        invalid = invalid_replies(err)
        self.assertEqual(invalid.get(5), 3)
        # What trickled on came after address 6 was answered (a byte that
        # falls into the pause before a request is flushed with it).
        self.assertNotIn(6, invalid)
        self.assertLessEqual(sum(invalid.values()), 7)


class GarbageAndEcho(FaultTestCase):
    def test_reply_with_bytes_behind_it_in_the_same_read_is_refused(self):
        for extra in ("00", "FFEE01", "0103020001"):
            with self.subTest(extra=extra), Sim("5=42:extra=" + extra, "6=9") as sim:
                rc, out, err = run_kortel("-v", "-f", "4", "-t", "7", "-o", "50", sim.path)
            self.assertEqual((rc, out), (0, found_line(6, "115200-8N1", [9]).encode()))
            self.assertEqual(invalid_replies(err), {5: 7 + len(extra) // 2})

    def test_behind_an_echoing_adapter_the_slave_is_found_and_no_echo_is(self):
        # From start register 768 to 1023 the echo reads as a whole reply of
        # one register with a correct CRC; at other registers it is a frame
        # of the wrong length. The reply of slave 5 comes behind the echo.
        for register in (0, 100, 768, 1000, 1023, 65535):
            with self.subTest(register=register), Sim("5=42", options=["--echo"]) as sim:
                rc, out, err = run_kortel("-v", "-t", "8", "-o", "30", "-r", register, sim.path)
            self.assertEqual((rc, out), (0, found_line(5, "115200-8N1", [42 if register == 0 else 0],
                                                       register).encode()))
            # Every other address heard only its echo, and -v shows it refused.
            self.assertEqual(invalid_replies(err), {a: 8 for a in range(1, 9) if a != 5})

    def test_replies_that_look_like_the_request_are_found(self):
        # Address 4, register 688: the reply with 0xB000 is the request's
        # first seven bytes. Register 1024, two registers whose values are
        # the request's bytes 3 to 6: the reply begins with the whole request.
        request = read_request(4, 1024, 2)
        second = 0x0200 | request[6]
        cases = [("4=0xB000:base=688", ["-r", "688"], [0xB000], 688),
                 ("4=0,%d:base=1024" % second, ["-r", "1024", "-c", "2"], [0, second], 1024)]
        for slave, options, values, start in cases:
            for echo in ([], ["--echo"]):
                with self.subTest(slave=slave, echo=echo), Sim(slave, options=echo) as sim:
                    rc, out, _ = run_kortel("-f", "3", "-t", "5", "-o", "50", *options, sim.path)
                self.assertEqual((rc, out), (0, found_line(4, "115200-8N1", values, start).encode()))


class HangUp(FaultTestCase):
    """A USB adapter pulled out in the middle of a baud sweep over two ports:
    the first port's writes fail, it is listened to and left; the second
    port is scanned as usual; what was found before the hang-up stays."""

    def expected(self, a, b, first_port):
        plan = ("kortel: universal scan on %s, addresses 1-30, timeout 10ms\n"
                "kortel: scanning 4 combination(s), ETA ~00:01\n" + register_window())
        bauds = ["9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1"]
        text = start_banner(1, 30) + "\n=== Port %s [1/2] ===\n" % a.path + plan % a.path
        text += first_port
        text += "\n=== Port %s [2/2] ===\n" % b.path + plan % b.path
        for i, line in enumerate(bauds, 1):
            text += "\n[HEADER]\n" + sweep(1, 30, {5}, "[%d/4 %s] " % (i, line))
        return text

    def run_sweep(self, hangup_after):
        with Sim("3=7", "20=9", options=["--hangup-after", hangup_after]) as a, Sim("5=5") as b:
            rc, out, err = run_kortel("-B", "-t", "30", "-o", "10", a.path, b.path)
            a_exit = a.proc.wait(5)
        self.assertEqual(a_exit, 0)
        return a, b, rc, out, HEADER.sub("\n[HEADER]\n", err.decode())

    def test_hang_up_inside_a_sweep(self):
        # The 35th request is address 5 at 19200: slave 3 has answered there
        # already; the writes for 6, 7 and 8 fail.
        a, b, rc, out, err = self.run_sweep("35")
        first_tag = "[1/4 9600-8N1] "
        second_tag = "[2/4 19200-8N1] "
        first_port = "\n[HEADER]\n" + sweep(1, 30, {3, 20}, first_tag) + "\n[HEADER]\n"
        for address in range(1, 9):
            first_port += progress(address, 1, 30, second_tag)
            if address == 3:
                first_port += "\n"
            if address >= 6:
                first_port += "\nWrite error at address %d: Input/output error\n" % address
        first_port += ("kortel: 3 consecutive write errors on %s at 19200-8N1\n"
                       "kortel: port may be occupied by another device.\n"
                       "kortel: listening for incoming data (500ms)...\n"
                       "kortel: no incoming data (wrong baud rate or hardware issue).\n"
                       "kortel: skipping port %s.\n" % (a.path, a.path))
        found_a = [(3, "9600-8N1", 7), (20, "9600-8N1", 9), (3, "19200-8N1", 7)]
        self.check(a, b, rc, out, err, first_port, found_a)

    def test_hang_up_between_two_settings(self):
        # The 30th request is the last of the 9600 sweep: every later setting
        # of that port fails to be set, and the port ends without a word more.
        a, b, rc, out, err = self.run_sweep("30")
        first_port = ("\n[HEADER]\n" + sweep(1, 30, {3, 20}, "[1/4 9600-8N1] ")
                      + "".join("Failed to reconfigure port to %s\n" % line
                                for line in ("19200-8N1", "38400-8N1", "115200-8N1")))
        self.check(a, b, rc, out, err, first_port, [(3, "9600-8N1", 7), (20, "9600-8N1", 9)])

    def check(self, a, b, rc, out, err, first_port, found_a):
        found_b = [(5, line, 5) for line in ("9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1")]
        self.assertEqual(rc, 0)
        self.assertEqual(out, "".join(found_line(n, line, [v]) for n, line, v
                                      in found_a + found_b).encode())
        rows = ["  %-16s  Slave %3d at %s: [0]=%d\n" % (port.path, n, line, v)
                for port, found in ((a, found_a), (b, found_b)) for n, line, v in found]
        expected = (self.expected(a, b, first_port) + "\n\n=== Scan results ===\n" + "".join(rows)
                    + "\n\nkortel: done in MM:SS. Found %d device(s).\n" % len(rows))
        if not matches(expected, err):
            self.assertEqual(expected, err)


class Flood(FaultTestCase):
    def test_flooded_line_ends_every_wait_in_time_and_makes_no_slave(self):
        truth = {(5, "115200-8N1"): (42,), (9, "115200-8N1"): (7,)}
        for seed in ("1", "2"):
            with self.subTest(seed=seed), \
                    Sim("5=42", "9=7", options=["--chatter", "binary:0", "--seed", seed]) as sim:
                start = time.monotonic()
                rc, out, err = run_kortel("-v", "-t", "40", "-o", "20", sim.path)
                took = time.monotonic() - start
            self.assertOnlyTrueSlaves(rc, out, err, truth)
            # 40 waits of at most 20 ms and their pauses; a wait that kept
            # reading the flood would take as long as the flood lasts.
            self.assertLess(took, 40 * 0.022 + 2.0)
            invalid = invalid_replies(err)
            self.assertGreaterEqual(len(invalid), 30)
            # Each wait stops once a full receive buffer's worth has come,
            # unless what came may still begin a reply: then at that frame's
            # announced end (at most 255 bytes more) at the latest.
            self.assertLessEqual(max(invalid.values()), 256 + 255)


if __name__ == "__main__":
    unittest.main()
