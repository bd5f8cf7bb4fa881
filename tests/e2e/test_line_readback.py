"""The setting a port runs at is read back after every change: a driver may
take part of a setting (tcsetattr() succeeds when any change was applied)
and drop the parity, a second stop bit, a character size or a rate without
a word. A pty cannot show that, so these tests preload a shim (line_fault.c)
that makes the pty look like a UART whose driver drops what it is told to,
and counts the characters it misreads when the bus runs at another format.

What a found line names must be the setting in force: in a run of one
setting the port is scanned at what it runs at, after one line that says
so; in a sweep of several, a setting not taken is skipped as one refused."""

import os
import re
import termios
import unittest

from expected import found_line, single_banner
from harness import Sim, run_kortel

SHIM = os.environ["KORTEL_LINE_FAULT_LIB"]


def driver(drop=None, bus=None):
    """The environment of a scanner whose port's driver drops `drop` (a
    comma-separated list) and sits on a bus of format `bus`."""
    env = {"LD_PRELOAD": SHIM, "LINE_FAULT_DROP": drop or "", "LINE_FAULT_BUS": bus or ""}
    return env


SPEEDS = {getattr(termios, "B%d" % b): b for b in (1200, 2400, 4800, 9600, 19200, 38400, 57600,
                                                     115200)}


def rate_before(path):
    """The rate the pty runs at before the scanner sets it: the one a driver
    that drops a new rate keeps."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return SPEEDS[termios.tcgetattr(fd)[5]]
    finally:
        os.close(fd)


def not_taken(path, asked, running):
    return "kortel: %s did not take %s: it runs at %s\n" % (path, asked, running)


def failed(line):
    return "Failed to reconfigure port to %s\n" % line


class OneSetting(unittest.TestCase):
    """The port is scanned at the setting it runs; the found lines, the
    banner and the table name that one."""

    CASES = [
        # (what the driver drops, -d or -b given, asked, what it runs at)
        ("parity,size", ["-d", "7O2"], "115200-7O2", "115200-8N2"),
        ("stop", ["-d", "8E2"], "115200-8E2", "115200-8E1"),
        ("speed", ["-b", "57600"], "57600-8N1", "%d-8N1"),
    ]

    def test_found_lines_name_the_setting_in_force(self):
        for drop, option, asked, running in self.CASES:
            with self.subTest(drop=drop), Sim("1=42", "3=7") as sim:
                if "%d" in running:
                    running = running % rate_before(sim.path)
                    self.assertNotEqual(running, asked)
                rc, out, err = run_kortel(*option, "-t", "4", "-o", "100", "-R", sim.path,
                                          env=driver(drop=drop))
            err = err.decode()
            self.assertEqual(rc, 0, err)
            self.assertEqual(out.decode(),
                             found_line(1, running, [42]) + found_line(3, running, [7]))
            notice = not_taken(sim.path, asked, running)
            self.assertIn(notice + single_banner(sim.path, running, 1, 4, 100), err)
            self.assertEqual(err.count("did not take"), 1)
            self.assertNotIn(asked, err.replace(notice, ""))
            self.assertIn("Slave   1 at %s: [0]=42" % running, err)

    def test_a_setting_taken_whole_says_nothing_more(self):
        with Sim("1=42") as sim:
            rc, out, err = run_kortel("-d", "7O2", "-t", "2", "-o", "100", sim.path,
                                      env=driver())
        self.assertEqual((rc, out.decode()), (0, found_line(1, "115200-7O2", [42])))
        self.assertNotIn(b"did not take", err)


class Sweep(unittest.TestCase):
    """A setting the port did not take whole is skipped with the line a
    refused one gets, the first of the plan included."""

    def test_settings_whose_parity_was_dropped_are_skipped(self):
        with Sim("1=42") as sim:
            rc, out, err = run_kortel("--bauds=9600,19200", "--formats=8E1", "-t", "2",
                                      "-o", "100", sim.path, env=driver(drop="parity"))
        err = err.decode()
        self.assertEqual((rc, out), (1, b""), err)
        self.assertIn(failed("9600-8E1"), err)
        self.assertIn(failed("19200-8E1"), err)
        self.assertNotIn("Scanning address", err)

    def test_only_the_settings_taken_are_swept(self):
        with Sim("1=42") as sim:
            rc, out, err = run_kortel("--bauds=9600,19200", "--formats=8N1,8N2", "-t", "2",
                                      "-o", "100", sim.path, env=driver(drop="stop"))
        err = err.decode()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode(), found_line(1, "9600-8N1", [42])
                         + found_line(1, "19200-8N1", [42]))
        self.assertEqual([failed("9600-8N2"), failed("19200-8N2")],
                         re.findall(r"Failed to reconfigure port to \S+\n", err))

    def test_a_rate_the_driver_keeps_from_before_is_not_named(self):
        with Sim("1=42") as sim:
            self.assertNotEqual(rate_before(sim.path), 57600)
            rc, out, err = run_kortel("-D", "-b", "57600", "-t", "2", "-o", "100", sim.path,
                                      env=driver(drop="speed"))
        err = err.decode()
        self.assertEqual((rc, out), (1, b""), err)
        self.assertIn(failed("57600-8N1"), err)
        self.assertIn(failed("57600-8E1"), err)


class Passive(unittest.TestCase):
    """Listening never names a setting the port did not take, and with -S a
    setting at which the port misread most frames is not the match."""

    POLL = ["--poll", "1:3:0:2", "--poll-period", "40", "--bus", "19200-8N1"]

    def test_a_misread_setting_is_not_the_match(self):
        # 19200-8E1 comes before 19200-8N1 in --all-settings; a pty cannot
        # tell them apart, the UART of the shim counts parity errors there.
        with Sim("1=5,6", options=self.POLL) as sim:
            rc, out, err = run_kortel("--passive", "--all-settings", "-S", "--listen-time=700",
                                      sim.path, env=driver(bus="8N1"), timeout=120)
        out, err = out.decode(), err.decode()
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"heard at 19200-8E1: \d+ frame\(s\), [1-9]\d* exchange\(s\).*"
                              r"[1-9]\d* parity error\(s\)")
        self.assertTrue(out.rstrip("\n").splitlines()[-1].startswith("Heard slave   1 at 19200-8N1"),
                        out)
        self.assertRegex(err, r"heard at 19200-8N1: .* 0 framing error\(s\), 0 parity error\(s\)\n")
        self.assertIn("kortel: stopped (-S)", err)

    def test_a_setting_not_taken_is_not_listened_to(self):
        with Sim("1=5,6", options=self.POLL) as sim:
            rc, out, err = run_kortel("--passive", "--bauds=19200", "--formats=8E1,8N1",
                                      "--listen-time=500", sim.path,
                                      env=driver(drop="parity"), timeout=60)
        out, err = out.decode(), err.decode()
        self.assertEqual(rc, 0, err)
        self.assertIn(failed("19200-8E1"), err)
        self.assertNotIn("heard at 19200-8E1", err)
        self.assertNotIn("19200-8E1", out)
        self.assertIn("Heard slave   1 at 19200-8N1", out)


if __name__ == "__main__":
    unittest.main()
