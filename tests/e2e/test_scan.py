"""The scanner end to end at one line setting, against the simulated bus."""

import re
import unittest

from expected import (done, found_line, matches, request_hex, single_banner, start_banner,
                      stopped, sweep)
from harness import KORTEL, Sim, run_kortel, write_fault_env


class ScanTestCase(unittest.TestCase):
    def assertStderr(self, expected, err):
        text = err.decode("latin-1")
        if not matches(expected, text):
            self.assertEqual(expected, text)  # shows the difference


class ScanOneLine(ScanTestCase):
    def test_two_slaves_found_with_their_values(self):
        with Sim("5=258", "17=42") as sim:
            rc, out, err = run_kortel("-t", "20", "-o", "200", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, (found_line(5, "115200-8N1", [258])
                               + found_line(17, "115200-8N1", [42])).encode())
        self.assertStderr(start_banner(1, 20)
                          + single_banner(sim.path, "115200-8N1", 1, 20, 200)
                          + sweep(1, 20, found={5, 17})
                          + done(2), err)
        self.assertEqual(requests[0], "01 03 00 00 00 01 84 0A")
        self.assertEqual(requests, [request_hex(a) for a in range(1, 21)])

    def test_register_window_and_unsigned_values(self):
        with Sim("3=1,32768,65535:base=100") as sim:
            rc, out, err = run_kortel("-f", "2", "-t", "4", "-r", "100", "-c", "3", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   3 at 115200-8N1: [100]=1 [101]=32768 [102]=65535\n")
        self.assertStderr(start_banner(2, 4)
                          + single_banner(sim.path, "115200-8N1", 2, 4, 100, count=3, start=100)
                          + sweep(2, 4, found={3}) + done(1), err)
        self.assertEqual(requests, [request_hex(a, 100, 3) for a in (2, 3, 4)])

    def test_start_register_beyond_16_bits_is_sent_low_and_shown_whole(self):
        with Sim("1=7:base=4") as sim:
            rc, out, _ = run_kortel("-t", "1", "-r", "65540", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"Found slave   1 at 115200-8N1: [65540]=7\n")
        self.assertEqual(requests, ["01 03 00 04 00 01 " + request_hex(1, 4)[-5:]])

    def test_stop_on_first_slave(self):
        with Sim("5=1", "9=2") as sim:
            rc, out, err = run_kortel("-S", "-t", "20", "-o", "200", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(5, "115200-8N1", [1]).encode())
        self.assertStderr(start_banner(1, 20)
                          + single_banner(sim.path, "115200-8N1", 1, 20, 200)
                          + sweep(1, 5, found={5}).replace("/5]", "/20]")
                          + stopped(1), err)
        self.assertEqual(len(requests), 5)

    def test_stop_on_first_without_a_slave_ends_with_the_done_line(self):
        with Sim() as sim:
            rc, out, err = run_kortel("-S", "-f", "10", "-t", "12", "-o", "10", sim.path)
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertStderr(start_banner(10, 12)
                          + single_banner(sim.path, "115200-8N1", 10, 12, 10)
                          + sweep(10, 12) + done(0), err)

    def test_nothing_found(self):
        with Sim("100=1") as sim:
            rc, out, err = run_kortel("-t", "5", "-o", "10", sim.path)
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertTrue(err.endswith(b"\n\nkortel: done in 00:00. Found 0 device(s).\n"))

    def test_verbose_reports_invalid_replies_but_not_silence(self):
        with Sim("2=5", "3=6:badcrc", "4=7:exception=2", "5=8:from=9") as sim:
            rc, out, err = run_kortel("-v", "-t", "6", "-o", "200", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(2, "115200-8N1", [5]).encode())
        self.assertStderr(start_banner(1, 6)
                          + single_banner(sim.path, "115200-8N1", 1, 6, 200)
                          + sweep(1, 6, found={2}, verbose=True, invalid={3: 7, 4: 5, 5: 7})
                          + done(1), err)

    def test_without_verbose_invalid_replies_are_quiet(self):
        with Sim("3=6:badcrc") as sim:
            rc, _, err = run_kortel("-t", "4", "-o", "30", sim.path)
        self.assertEqual(rc, 1)
        self.assertNotIn(b"invalid", err)

    def test_slave_behind_an_echoing_adapter_is_found_and_the_echo_is_not(self):
        # From start register 768 to 1023 an echo reads as a well-formed reply.
        for start, value in ((0, 5), (800, 0)):
            with self.subTest(start=start), Sim("2=5", options=["--echo"]) as sim:
                rc, out, err = run_kortel("-v", "-t", "3", "-o", "200", "-r", start, sim.path)
            self.assertEqual(rc, 0)
            self.assertEqual(out, found_line(2, "115200-8N1", [value], start).encode())
            # The silent addresses show their echo refused, 8 bytes each.
            self.assertStderr(start_banner(1, 3)
                              + single_banner(sim.path, "115200-8N1", 1, 3, 200, start=start)
                              + sweep(1, 3, found={2}, verbose=True, invalid={1: 8, 3: 8})
                              + done(1), err)

    def test_options_after_the_port_are_ports(self):
        with Sim("1=1") as sim:
            rc, out, err = run_kortel("-t", "1", sim.path, "-v")
        self.assertEqual(rc, 0)
        self.assertIn(b"\n=== Port -v [2/2] ===\nCannot open -v: No such file or directory\n"
                      b"kortel: skipping -v (cannot open)\n", err)
        self.assertNotIn(b"Trying", err)


class PortsThatFail(ScanTestCase):
    def test_missing_port_among_two(self):
        with Sim("4=44") as sim:
            rc, out, err = run_kortel("-t", "5", "-o", "200", "/nonexistent/tty0", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(4, "115200-8N1", [44]).encode())
        self.assertStderr(start_banner(1, 5)
                          + "\n=== Port /nonexistent/tty0 [1/2] ===\n"
                          + "Cannot open /nonexistent/tty0: No such file or directory\n"
                          + "kortel: skipping /nonexistent/tty0 (cannot open)\n"
                          + "\n=== Port %s [2/2] ===\n" % sim.path
                          + single_banner(sim.path, "115200-8N1", 1, 5, 200)
                          + sweep(1, 5, found={4})
                          + "\n\n=== Scan results ===\n"
                          + "  %-16s  Slave   4 at 115200-8N1: [0]=44\n" % sim.path
                          + done(1), err)

    def test_dev_null_is_not_a_terminal(self):
        rc, out, err = run_kortel("/dev/null")
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertStderr(start_banner()
                          + "tcsetattr failed: Inappropriate ioctl for device\n"
                          + "kortel: skipping /dev/null (cannot open)\n"
                          + done(0), err)

    def test_unplugged_bus_gives_up_the_port_and_scans_the_next(self):
        with Sim("1=1", options=["--hangup-after", "2"]) as gone, Sim("3=33") as sim:
            rc, out, err = run_kortel("-t", "6", "-o", "200", gone.path, sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, (found_line(1, "115200-8N1", [1])
                               + found_line(3, "115200-8N1", [33])).encode())
        first_port = ("\n=== Port %s [1/2] ===\n" % gone.path
                      + single_banner(gone.path, "115200-8N1", 1, 6, 200)
                      + sweep(1, 2, found={1}).replace("/2]", "/6]"))
        for address in (3, 4, 5):
            first_port += ("\r[%d/6] Scanning address %d...    " % (address, address)
                           + "\nWrite error at address %d: Input/output error\n" % address)
        first_port += ("kortel: 3 consecutive write errors on %s at 115200-8N1\n" % gone.path
                       + "kortel: port may be occupied by another device.\n"
                       + "kortel: listening for incoming data (500ms)...\n"
                       + "kortel: no incoming data (wrong baud rate or hardware issue).\n"
                       + "kortel: skipping port %s.\n" % gone.path)
        self.assertStderr(start_banner(1, 6) + first_port
                          + "\n=== Port %s [2/2] ===\n" % sim.path
                          + single_banner(sim.path, "115200-8N1", 1, 6, 200)
                          + sweep(1, 6, found={3})
                          + "\n\n=== Scan results ===\n"
                          + "  %-16s  Slave   1 at 115200-8N1: [0]=1\n" % gone.path
                          + "  %-16s  Slave   3 at 115200-8N1: [0]=33\n" % sim.path
                          + done(2), err)

    def test_short_write_is_named_as_such(self):
        with Sim("1=1") as sim:
            rc, out, err = run_kortel("-t", "4", "-o", "200", sim.path,
                                      env=write_fault_env("short", short=5, passes=1))
        self.assertEqual(rc, 0)
        text = err.decode()
        # The first request goes out whole; the next three put out 5 bytes.
        for address in (2, 3, 4):
            self.assertIn("\nWrite error at address %d: short write (5 of 8 bytes)\n" % address,
                          text)
        self.assertIn("kortel: skipping port %s.\n" % sim.path, text)

    def test_a_whole_write_breaks_the_streak_of_write_errors(self):
        # Writes fail at addresses 1 and 2, go out at 3, fail at 4, 5 and 6:
        # only the failure at 6 is the third in a row.
        with Sim() as sim:
            rc, out, err = run_kortel("-t", "8", "-o", "10", sim.path,
                                      env=write_fault_env("eio", pattern="FFPFFF"))
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        expected = start_banner(1, 8) + single_banner(sim.path, "115200-8N1", 1, 8, 10)
        for address in range(1, 7):
            expected += "\r[%d/8] Scanning address %d...    " % (address, address)
            if address != 3:
                expected += "\nWrite error at address %d: Input/output error\n" % address
        expected += ("kortel: 3 consecutive write errors on %s at 115200-8N1\n" % sim.path
                     + "kortel: port may be occupied by another device.\n"
                     + "kortel: listening for incoming data (500ms)...\n"
                     + "kortel: no incoming data (wrong baud rate or hardware issue).\n"
                     + "kortel: skipping port %s.\n" % sim.path + done(0))
        self.assertStderr(expected, err)

    def test_the_streak_starts_again_with_each_setting(self):
        # Two failures end the first sweep, one opens the second: no three in
        # a row within one setting, so the port is not given up.
        with Sim() as sim:
            rc, _, err = run_kortel("-B", "-t", "3", "-o", "10", sim.path,
                                    env=write_fault_env("eio", pattern="PFFF"))
        text = err.decode()
        self.assertEqual(rc, 1)
        self.assertEqual(text.count("Write error at address"), 3)
        self.assertNotIn("listening", text)
        self.assertIn("\n[4/4] 115200-8N1  (", text)


class CommandLineErrors(ScanTestCase):
    def test_exit_status_and_streams(self):
        cases = [
            ((), 1, "Error: PORT is required\n\n"),
            (("-f", "300", "x"), 1, "Error: FROM (300) > TO (247)\n"),
            (("-t", "abc", "x"), 1, "Error: FROM (1) > TO (0)\n"),
            (("-h",), 0, "Usage: %s [options] PORT\n" % KORTEL),
            (("-q", "x"), 1, "%s: invalid option -- 'q'\nUsage: " % KORTEL),
            (("x", "-b"), None, None),
        ]
        for args, status, start in cases:
            with self.subTest(args=args):
                rc, out, err = run_kortel(*args)
                self.assertEqual(out, b"")
                if status is None:
                    continue
                self.assertEqual(rc, status)
                self.assertTrue(err.decode().startswith(start), err)

    def test_usage_ends_with_an_empty_line_and_names_the_program_five_times(self):
        _, _, err = run_kortel("-h")
        text = err.decode()
        self.assertEqual(text.count(KORTEL), 5)
        self.assertTrue(text.endswith("/dev/ttyS1\n\n"))
        self.assertEqual(text.count("\n"), 30)


if __name__ == "__main__":
    unittest.main()
