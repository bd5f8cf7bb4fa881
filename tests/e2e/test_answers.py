"""Every slave that answers is found: behind another slave's late reply,
behind stray bytes and an adapter's echo, with a reply that takes longer
on the wire than the timeout, with an exception, from its input registers,
and at a second attempt. None of it makes a slave that is not there."""

import time
import unittest

from expected import done, found_line, matches, request_hex, start_banner, sweep
from harness import Sim, run_kortel


class AnswerTestCase(unittest.TestCase):
    def assertStderr(self, expected, err):
        text = err.decode("latin-1")
        if not matches(expected, text):
            self.assertEqual(expected, text)  # shows the difference


def banner(path, first, last, timeout, line="115200-8N1", count=1, start=0, kind=""):
    return ("kortel: scanning %s %s, addresses %d-%d, timeout %dms\n"
            "kortel: reading %d %sregister(s) starting at %d\n\n"
            % (path, line, first, last, timeout, count, kind, start))


class LateAndStrayBytes(AnswerTestCase):
    def test_late_reply_of_the_previous_address_does_not_hide_the_next(self):
        # Slave 3 answers 135 ms after its request, 35 ms past its timeout
        # and some 33 ms into the wait for address 4, whose own reply
        # follows 60 ms after its request. A busy machine that wakes the
        # scanner late (it then still takes what came meanwhile) or delays
        # the bus has tens of milliseconds of room each way.
        with Sim("3=33:delay=135", "4=44:delay=60") as sim:
            rc, out, err = run_kortel("-v", "-o", "100", "-f", "3", "-t", "5", sim.path)
        self.assertEqual((rc, out), (0, found_line(4, "115200-8N1", [44]).encode()))
        self.assertStderr(start_banner(3, 5) + banner(sim.path, 3, 5, 100)
                          + sweep(3, 5, found={4}, verbose=True) + done(1), err)

    def test_stray_bytes_before_the_reply(self):
        for junk in ("00", "FF", "00FF", "FF00FF"):
            with self.subTest(junk=junk), Sim("5=42:junk=" + junk, "6=7") as sim:
                rc, out, err = run_kortel("-v", "-f", "4", "-t", "7", "-o", "200", sim.path)
            self.assertEqual((rc, out), (0, (found_line(5, "115200-8N1", [42])
                                             + found_line(6, "115200-8N1", [7])).encode()))
            self.assertStderr(start_banner(4, 7) + banner(sim.path, 4, 7, 200)
                              + sweep(4, 7, found={5, 6}, verbose=True) + done(2), err)

    def test_stray_bytes_alone_are_an_invalid_reply_counting_every_byte(self):
        # A slave whose reply is spoilt behind its junk: only the bytes.
        with Sim("5=42:junk=00FF:badcrc") as sim:
            rc, out, err = run_kortel("-v", "-f", "5", "-t", "5", "-o", "200", sim.path)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b" -- got 9 bytes but invalid response\n", err)


class Echo(AnswerTestCase):
    def test_every_slave_behind_an_echoing_adapter_is_found(self):
        slaves = ("2=20", "9=90,91", "17=170,171", "30=300,301")
        truth = (found_line(2, "115200-8N1", [20, 0]) + found_line(9, "115200-8N1", [90, 91])
                 + found_line(17, "115200-8N1", [170, 171])
                 + found_line(30, "115200-8N1", [300, 301])).encode()
        for echo in (["--echo"], ["--echo-split", "3"], ["--echo-split", "7"]):
            with self.subTest(echo=echo), Sim(*slaves, options=echo) as sim:
                rc, out, err = run_kortel("-v", "-t", "32", "-o", "100", "-c", "2", sim.path)
            self.assertEqual((rc, out), (0, truth))
            # Every other address heard its whole echo and nothing more.
            invalid = {a: 8 for a in range(1, 33) if a not in (2, 9, 17, 30)}
            self.assertStderr(start_banner(1, 32) + banner(sim.path, 1, 32, 100, count=2)
                              + sweep(1, 32, found={2, 9, 17, 30}, verbose=True, invalid=invalid)
                              + done(4), err)

    def test_an_echo_cut_in_two_that_reads_as_a_reply_is_not_one(self):
        # Address 4 from register 512 with 116 registers: the first seven
        # bytes of the request are a whole reply with a correct CRC. The
        # rest follows 1 ms later, well within what a USB adapter may hold
        # bytes back for, also on a busy machine.
        for cut in ("5", "6", "7"):
            with self.subTest(cut=cut), Sim(options=["--echo-split", cut, "--echo-gap", "1"]) as sim:
                rc, out, err = run_kortel("-v", "-f", "3", "-t", "5", "-o", "200", "-r", "512",
                                          "-c", "116", sim.path)
            self.assertEqual((rc, out), (1, b""))
            self.assertEqual(err.count(b" -- got 8 bytes but invalid response\n"), 3)


class LongReplies(AnswerTestCase):
    def test_reply_longer_on_the_wire_than_the_timeout(self):
        # 125 registers at 9600 baud are 255 bytes, about 292 ms on the wire;
        # sent a byte a millisecond, it begins well within the 100 ms
        # timeout and ends long after it.
        values = ",".join(str(v * 7) for v in range(125))
        with Sim("5=" + values + ":trickle=1", "6=9") as sim:
            start = time.monotonic()
            rc, out, _ = run_kortel("-b", "9600", "-f", "4", "-t", "6", "-o", "100", "-c", "125",
                                    sim.path)
            took = time.monotonic() - start
        self.assertEqual(rc, 0)
        self.assertEqual(out, (found_line(5, "9600-8N1", [v * 7 for v in range(125)])
                               + found_line(6, "9600-8N1", [9] + [0] * 124)).encode())
        self.assertLess(took, 0.1 + 0.4 + 0.1 + 5.0)  # no address waits for ever

    def test_slave_that_stops_in_mid_frame_is_not_found_here_or_later(self):
        # Its byte count announces 250 bytes of data; only 5 come.
        with Sim("5=1:count=250", "6=9") as sim:
            rc, out, err = run_kortel("-v", "-b", "9600", "-f", "5", "-t", "6", "-o", "200",
                                      sim.path)
        self.assertEqual((rc, out), (0, found_line(6, "9600-8N1", [9]).encode()))
        self.assertIn(b"[1/2] Trying address 5...\n -- got 7 bytes but invalid response\n", err)


class Exceptions(AnswerTestCase):
    def test_exception_counts_as_a_device_when_asked(self):
        with Sim("3=7", "4:exception=2", "5:exception=6", "6:exception=0x2A") as sim:
            rc, out, err = run_kortel("--exceptions", "-R", "-f", "2", "-t", "7", "-o", "200",
                                      sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   3 at 115200-8N1: [0]=7\n"
                              b"Found slave   4 at 115200-8N1: exception 2 (illegal data address)\n"
                              b"Found slave   5 at 115200-8N1: exception 6 (server device busy)\n"
                              b"Found slave   6 at 115200-8N1: exception 42 (unknown exception)\n")
        row = "  %-16s  Slave %%3d at 115200-8N1: %%s\n" % sim.path
        self.assertStderr(start_banner(2, 7) + banner(sim.path, 2, 7, 200)
                          + sweep(2, 7, found={3, 4, 5, 6})
                          + "\n\n=== Scan results ===\n"
                          + row % (3, "[0]=7") + row % (4, "exception 2 (illegal data address)")
                          + row % (5, "exception 6 (server device busy)")
                          + row % (6, "exception 42 (unknown exception)")
                          + done(4), err)

    def test_every_exception_name(self):
        names = {1: "illegal function", 2: "illegal data address", 3: "illegal data value",
                 4: "server device failure", 5: "acknowledge", 6: "server device busy",
                 7: "unknown exception", 8: "memory parity error", 9: "unknown exception",
                 12: "unknown exception"}
        slaves = ["%d:exception=%d" % (code, code) for code in names]
        with Sim(*slaves) as sim:
            rc, out, _ = run_kortel("--exceptions", "-t", "12", "-o", "200", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), "".join(
            "Found slave %3d at 115200-8N1: exception %d (%s)\n" % (code, code, name)
            for code, name in sorted(names.items())))

    def test_gateway_exceptions_are_never_a_device(self):
        with Sim("4:exception=10", "5:exception=11") as sim:
            rc, out, err = run_kortel("--exceptions", "-v", "-f", "4", "-t", "5", "-o", "200",
                                      sim.path)
        self.assertEqual((rc, out), (1, b""))
        self.assertStderr(start_banner(4, 5) + banner(sim.path, 4, 5, 200)
                          + sweep(4, 5, verbose=True, invalid={4: 5, 5: 5}) + done(0), err)

    def test_without_the_option_an_exception_is_an_invalid_reply(self):
        with Sim("4:exception=2") as sim:
            rc, out, err = run_kortel("-v", "-f", "4", "-t", "4", "-o", "200", sim.path)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b" -- got 5 bytes but invalid response\n", err)

    def test_an_exception_stops_a_scan_that_stops_at_the_first_slave(self):
        with Sim("4:exception=2", "6=1") as sim:
            rc, out, err = run_kortel("--exceptions", "-S", "-t", "9", "-o", "200", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   4 at 115200-8N1: exception 2 (illegal data address)\n")
        self.assertTrue(err.endswith(b"kortel: stopped (-S). Found 1 device(s) in 00:00.\n"), err)
        self.assertEqual(len(requests), 4)


class InputRegisters(AnswerTestCase):
    def test_function_4_reads_the_input_registers(self):
        with Sim("5=1,2:input=500,501,502:input_base=10", "6=3:only=3") as sim:
            rc, out, err = run_kortel("--input-registers", "-v", "--exceptions", "-f", "4",
                                      "-t", "6", "-o", "200", "-r", "10", "-c", "2", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   5 at 115200-8N1: [10]=500 [11]=501\n"
                              b"Found slave   6 at 115200-8N1: exception 1 (illegal function)\n")
        self.assertStderr(start_banner(4, 6)
                          + banner(sim.path, 4, 6, 200, count=2, start=10, kind="input ")
                          + sweep(4, 6, found={5, 6}, verbose=True) + done(2), err)
        self.assertEqual(requests, [request_hex(a, 10, 2, function=4) for a in (4, 5, 6)])
        self.assertEqual(requests[0], "04 04 00 0A 00 02 51 9C")

    def test_holding_register_replies_are_not_taken_for_input_registers(self):
        # A slave that answers function 3 to a function 4 request.
        with Sim("5=1:only=3") as sim:
            rc, out, _ = run_kortel("--input-registers", "-f", "5", "-t", "5", "-o", "30", sim.path)
        self.assertEqual((rc, out), (1, b""))


class Retries(AnswerTestCase):
    def test_silent_and_refused_addresses_are_asked_again_answers_are_not(self):
        with Sim("2=5", "3:exception=2", "4=1:badcrc") as sim:
            rc, out, err = run_kortel("--retries=2", "-v", "-t", "5", "-o", "200", sim.path)
            requests = sim.requests()
        self.assertEqual((rc, out), (0, found_line(2, "115200-8N1", [5]).encode()))
        asked = [1, 1, 1, 2, 3, 4, 4, 4, 5, 5, 5]
        self.assertEqual(requests, [request_hex(a) for a in asked])
        # One progress line per address; a refused reply is shown each time.
        self.assertStderr(start_banner(1, 5) + banner(sim.path, 1, 5, 200)
                          + sweep(1, 5, found={2}, verbose=True, invalid={3: 5})
                          .replace("[4/5] Trying address 4...\n",
                                   "[4/5] Trying address 4...\n"
                                   + " -- got 7 bytes but invalid response\n" * 3)
                          + done(1), err)

    def test_a_late_answer_is_caught_by_the_next_attempt(self):
        # The slave answers 150 ms after each request, past the 100 ms
        # timeout: its answer to one attempt lands in the middle of the wait
        # of the next, some 48 ms in.
        with Sim("5=42:delay=150") as sim:
            alone = run_kortel("-f", "5", "-t", "5", "-o", "100", sim.path)
            again = run_kortel("--retries=3", "-f", "5", "-t", "5", "-o", "100", sim.path)
        self.assertEqual(alone[:2], (1, b""))
        self.assertEqual(again[:2], (0, found_line(5, "115200-8N1", [42]).encode()))


if __name__ == "__main__":
    unittest.main()
