"""Sweeps of several line settings against the simulated bus.

A Linux pty carries the baud rate but cannot take even parity: when a change
would leave everything else as it is, the line refuses it. So on a pty every
8E1 entry that follows the same baud's 8N1 entry fails to be set, which is the
scanner's failed-change path reached for real."""

import re
import unittest

from expected import found_line, matches, register_window, start_banner, sweep
from harness import Sim, run_kortel

HEADER = re.compile(r"\n\[(\d+)/(\d+)\] (\S+)  \((\d{2,}):(\d{2}) elapsed, ~(\d{2,}):(\d{2}) remaining\)\n")


def plan_banners(path, first, last, timeout, size, eta):
    return ("kortel: universal scan on %s, addresses %d-%d, timeout %dms\n" % (path, first, last, timeout)
            + "kortel: scanning %d combination(s), ETA ~%s\n" % (size, eta))


def tag(index, size, line):
    return "[%d/%d %s] " % (index, size, line)


def headers(err):
    """(number, size, line, elapsed seconds, remaining seconds) of each header."""
    return [(int(m[1]), int(m[2]), m[3], int(m[4]) * 60 + int(m[5]), int(m[6]) * 60 + int(m[7]))
            for m in HEADER.finditer(err)]


def without_headers(err):
    return HEADER.sub("\n[HEADER]\n", err)


class TotalScan(unittest.TestCase):
    def test_slaves_found_only_under_their_own_baud(self):
        with Sim("5=55:line=9600-8N1", "9=99:line=38400-8N1") as sim:
            rc, out, err = run_kortel("-T", "-t", "12", "-o", "100", sim.path)
        err = err.decode()
        self.assertEqual(rc, 0)
        self.assertEqual(out, (found_line(5, "9600-8N1", [55])
                               + found_line(9, "38400-8N1", [99])).encode())
        expected = (start_banner(1, 12)
                    + plan_banners(sim.path, 1, 12, 100, 8, "00:09")
                    + register_window()
                    + "\n[HEADER]\n" + sweep(1, 12, {5}, tag(1, 8, "9600-8N1"))
                    + "Failed to reconfigure port to 9600-8E1\n"
                    + "\n[HEADER]\n" + sweep(1, 12, set(), tag(3, 8, "19200-8N1"))
                    + "Failed to reconfigure port to 19200-8E1\n"
                    + "\n[HEADER]\n" + sweep(1, 12, {9}, tag(5, 8, "38400-8N1"))
                    + "Failed to reconfigure port to 38400-8E1\n"
                    + "\n[HEADER]\n" + sweep(1, 12, set(), tag(7, 8, "115200-8N1"))
                    + "Failed to reconfigure port to 115200-8E1\n"
                    + "\n\n=== Scan results ===\n"
                    + "  %-16s  Slave   5 at 9600-8N1: [0]=55\n" % sim.path
                    + "  %-16s  Slave   9 at 38400-8N1: [0]=99\n" % sim.path
                    + "\n\nkortel: done in MM:SS. Found 2 device(s).\n")
        actual = without_headers(err)
        if not matches(expected, actual):
            self.assertEqual(expected, actual)

        shown = headers(err)
        self.assertEqual([(h[0], h[1], h[2]) for h in shown],
                         [(1, 8, "9600-8N1"), (3, 8, "19200-8N1"), (5, 8, "38400-8N1"),
                          (7, 8, "115200-8N1")])
        # The first header shows the estimate itself; later ones the average
        # time per setting so far, times eight, less the time spent. A refused
        # setting counts in the index although it took no time.
        self.assertEqual(shown[0][3:], (0, 9))
        for number, size, _, elapsed, remaining in shown[1:]:
            index = number - 1
            self.assertEqual(remaining, max(0, int(elapsed * size / index) - elapsed))
        # Each sweep of 12 addresses takes a little over a second.
        self.assertEqual([h[3] for h in shown[1:]], [1, 2, 3])

    def test_banners_on_each_of_two_ports_with_the_same_estimate(self):
        with Sim() as a, Sim("2=3") as b:
            rc, out, err = run_kortel("-T", "-t", "3", "-o", "200", a.path, b.path)
        err = err.decode()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode().count("Found slave   2 at "), 4)
        for position, sim in enumerate((a, b), start=1):
            self.assertIn("\n=== Port %s [%d/2] ===\n" % (sim.path, position)
                          + plan_banners(sim.path, 1, 3, 200, 8, "00:04")
                          + register_window()
                          + "\n[1/8] 9600-8N1  (00:00 elapsed, ~00:04 remaining)\n"
                          + "\r[1/8 9600-8N1] [1/3] Scanning address 1...    ", err)
        self.assertEqual(err.count("\n[1/8] 9600-8N1  "), 2)
        self.assertEqual(err.count("Failed to reconfigure port to"), 8)

    def test_total_scan_ignores_baud_and_format_options(self):
        with Sim() as sim:
            _, _, err = run_kortel("-T", "-b", "300", "-d", "7E1", "-t", "1", "-o", "5", sim.path)
        err = err.decode()
        self.assertNotIn("Unsupported baud rate", err)
        self.assertEqual(re.findall(r"\[\d/8\] (\S+)  \(", err),
                         ["9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1"])


class FormatScan(unittest.TestCase):
    def test_second_entry_refused_on_a_pty(self):
        with Sim("1=10") as sim:
            rc, out, err = run_kortel("-D", "-b", "19200", "-t", "2", "-o", "200", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(1, "19200-8N1", [10]).encode())
        expected = (start_banner(1, 2)
                    + plan_banners(sim.path, 1, 2, 200, 2, "00:00")
                    + register_window()
                    + "\n[1/2] 19200-8N1  (00:00 elapsed, ~00:00 remaining)\n"
                    + sweep(1, 2, {1}, tag(1, 2, "19200-8N1"))
                    + "Failed to reconfigure port to 19200-8E1\n"
                    + "\n\n=== Scan results ===\n"
                    + "  %-16s  Slave   1 at 19200-8N1: [0]=10\n" % sim.path
                    + "\n\nkortel: done in MM:SS. Found 1 device(s).\n")
        if not matches(expected, err.decode()):
            self.assertEqual(expected, err.decode())

    def test_unsupported_baud_is_reported_at_each_line_setup_and_shown_as_given(self):
        with Sim() as sim:
            rc, _, err = run_kortel("-D", "-b", "300", "-d", "7O2", "-t", "1", "-o", "5", sim.path)
        err = err.decode()
        self.assertEqual(rc, 1)
        # At the opening, and at the change to the second entry, which the
        # pty then refuses: 300 runs at 115200 either way.
        self.assertEqual(err.count("Unsupported baud rate: 300\n"), 2)
        self.assertIn("\n[1/2] 300-8N1  (", err)
        self.assertIn("\r[1/2 300-8N1] [1/1] Scanning address 1...    ", err)
        self.assertIn("Failed to reconfigure port to 300-8E1\n", err)


class BaudScan(unittest.TestCase):
    def test_slaves_at_two_bauds(self):
        with Sim("3=30:line=9600-8N1", "4=40:line=38400-8N1", "6=60") as sim:
            rc, out, err = run_kortel("-B", "-t", "6", "-o", "200", sim.path)
        err = err.decode()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(),
                         found_line(3, "9600-8N1", [30]) + found_line(6, "9600-8N1", [60])
                         + found_line(6, "19200-8N1", [60])
                         + found_line(4, "38400-8N1", [40]) + found_line(6, "38400-8N1", [60])
                         + found_line(6, "115200-8N1", [60]))
        self.assertEqual([(h[0], h[2]) for h in headers(err)],
                         [(1, "9600-8N1"), (2, "19200-8N1"), (3, "38400-8N1"), (4, "115200-8N1")])
        self.assertNotIn("Failed to reconfigure", err)
        # A slave found under four settings has four rows.
        self.assertEqual(err.count("Slave   6 at "), 4)

    def test_parity_letter_keeps_its_case_and_stop_bits_reach_the_line(self):
        with Sim("2=1:line=19200-8O2") as sim:
            rc, out, err = run_kortel("-B", "-d", "8o2", "-t", "2", "-o", "200", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, found_line(2, "19200-8o2", [1]).encode())
        self.assertIn("\r[4/4 115200-8o2] [2/2] Scanning address 2...    ", err.decode())


if __name__ == "__main__":
    unittest.main()
