"""Every line setting a device may use: --bauds, --formats and --all-settings
against slaves that answer only under their own setting, and the adapters'
options on a pseudo-terminal (which has neither low latency nor RS-485
mode).

A pty keeps the baud rate, two stop bits (CSTOPB) and odd parity (PARODD),
but not even parity: 8E1 cannot be told from 8N1 here, while 8O1 and 8N2
can be told from both."""

import re
import unittest

from expected import done, found_line, matches, register_window, start_banner, stopped
from harness import Sim, run_kortel

HEADER = re.compile(r"\n\[(\d+)/(\d+)\] (\S+)  \((\d{2,}:\d{2}) elapsed, ~(\d{2,}:\d{2}) remaining\)\n")


def headers(err):
    return [(int(m[1]), int(m[2]), m[3]) for m in HEADER.finditer(err.decode())]


class Lists(unittest.TestCase):
    def test_bauds_find_slaves_at_those_bauds(self):
        with Sim("3=48:line=4800-8N1", "4=576:line=57600-8N1", "5=96:line=9600-8N1") as sim:
            rc, out, err = run_kortel("--bauds=4800,57600", "-t", "6", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, (found_line(3, "4800-8N1", [48])
                                         + found_line(4, "57600-8N1", [576])).encode()))
        self.assertEqual(headers(err), [(1, 2, "4800-8N1"), (2, 2, "57600-8N1")])
        self.assertIn(("kortel: universal scan on %s, addresses 1-6, timeout 200ms\n"
                       "kortel: scanning 2 combination(s), ETA ~00:02\n" % sim.path
                       + register_window()).encode(), err)

    def test_odd_parity_and_two_stop_bits_are_told_apart(self):
        with Sim("5=1:line=19200-8O1", "6=2:line=9600-8N2", "7=3:line=9600-8N1") as sim:
            rc, out, err = run_kortel("--bauds=9600,19200", "--formats=8N1,8O1,8N2", "-t", "8",
                                      "-o", "100", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out, (found_line(7, "9600-8N1", [3]) + found_line(6, "9600-8N2", [2])
                               + found_line(5, "19200-8O1", [1])).encode())
        self.assertEqual([h[2] for h in headers(err)],
                         ["9600-8N1", "9600-8O1", "9600-8N2", "19200-8N1", "19200-8O1",
                          "19200-8N2"])

    def test_rates_above_115200_from_the_list_only(self):
        with Sim("2=23:line=230400-8N1") as sim:
            rc, out, err = run_kortel("--bauds=230400", "-t", "3", "-o", "200", sim.path)
            plain = run_kortel("-b", "230400", "-t", "3", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, found_line(2, "230400-8N1", [23]).encode()))
        self.assertNotIn(b"Unsupported", err)
        # -b keeps its own table: the line runs at 115200 and says so.
        self.assertEqual(plain[:2], (1, b""))
        self.assertIn(b"Unsupported baud rate: 230400\n", plain[2])

    def test_refused_lists_end_before_any_port_is_touched(self):
        cases = [("--bauds=9600,14400", 'Error: --bauds takes baud rates among 1200, 2400, 4800, '
                  '9600, 19200, 38400, 57600, 115200, 230400, 460800 and 921600, not "14400"\n'),
                 ("--formats=8N1,8X1", "Error: --formats takes formats of data bits 7 or 8, "
                  'parity N, E or O and stop bits 1 or 2, not "8X1"\n'),
                 ("--bauds=1200,2400,4800,9600,19200,38400,57600,115200,230400",
                  "Error: the sweep has 72 line settings; at most 64 can be swept\n")]
        for option, said in cases:
            with self.subTest(option=option), Sim() as sim:
                args = [option]
                if option.startswith("--bauds=1200"):
                    args.append("--formats=8N1,8E1,8O1,8N2,7N1,7E1,7O1,7N2")
                rc, out, err = run_kortel(*args, sim.path)
                requests = sim.requests()
            self.assertEqual((rc, out, err.decode()), (1, b"", said))
            self.assertEqual(requests, [])


    def test_an_entry_given_again_adds_nothing(self):
        # 65 entries of one rate, 100 of two formats: two settings to sweep.
        with Sim("5=96:line=9600-8N1", "6=92:line=9600-8N2") as sim:
            rc, out, err = run_kortel("--bauds=" + ",".join(["9600"] * 65),
                                      "--formats=" + ",".join(["8N1", "8n2"] * 50),
                                      "-t", "6", "-o", "10", sim.path)
        self.assertEqual((rc, out), (0, (found_line(5, "9600-8N1", [96])
                                         + found_line(6, "9600-8n2", [92])).encode()))
        self.assertEqual(headers(err), [(1, 2, "9600-8N1"), (2, 2, "9600-8n2")])
        # Lists that name more settings than a sweep takes are refused for
        # that, however many times each setting is named.
        with Sim() as sim:
            rc, out, err = run_kortel("--bauds=" + ",".join(["1200,2400,4800,9600,19200,38400,"
                                                             "57600,115200,230400"] * 20),
                                      "--formats=" + ",".join(["8N1,8E1,8O1,8N2,7N1,7E1,7O1,"
                                                               "7N2"] * 20), sim.path)
            requests = sim.requests()
        self.assertEqual((rc, out, err.decode(), requests),
                         (1, b"", "Error: the sweep has 72 line settings; at most 64 can be "
                                  "swept\n", []))


class AllSettings(unittest.TestCase):
    def test_stop_at_a_slave_at_4800_under_its_own_entry(self):
        with Sim("9=48:line=4800-8N1") as sim:
            rc, out, err = run_kortel("--all-settings", "-S", "-f", "8", "-t", "10", "-o", "200",
                                      sim.path)
        self.assertEqual((rc, out), (0, found_line(9, "4800-8N1", [48]).encode()))
        self.assertEqual(headers(err)[-1], (8, 32, "4800-8N1"))
        self.assertTrue(matches(stopped(1), err.decode()[-len(stopped(1)):]), err[-200:])

    def test_the_estimate_and_the_headers_of_32_settings(self):
        with Sim() as sim:
            rc, _, err = run_kortel("--all-settings", "-f", "1", "-t", "5", "-o", "20", sim.path)
        self.assertEqual(rc, 1)
        # 20 ms x 5 addresses x 32 settings: 3.2 s, shown as 00:03.
        self.assertTrue(err.startswith((start_banner(1, 5)
                                        + "kortel: universal scan on %s, addresses 1-5, timeout "
                                          "20ms\nkortel: scanning 32 combination(s), ETA ~00:03\n"
                                        % sim.path + register_window()).encode()), err[:400])
        shown = headers(err)
        # On a pty an even-parity setting can be refused (when only the
        # parity would change); its header is then left out, the others
        # count on to 32.
        self.assertEqual(shown[0], (1, 32, "9600-8N1"))
        self.assertEqual(shown[-1], (32, 32, "1200-8N2"))
        self.assertTrue(all(total == 32 for _, total, _ in shown))
        self.assertGreaterEqual(len(shown), 28)
        self.assertIn("[5/32 38400-8N1] [5/5] Scanning address 5...    ", err.decode())
        self.assertTrue(matches(done(0), err.decode()[-len(done(0)):]))


class Adapters(unittest.TestCase):
    def test_rs485_mode_on_a_port_that_has_none(self):
        with Sim("1=1") as sim, Sim("2=2") as other:
            rc, out, err = run_kortel("--rs485", "-t", "2", "-o", "10", sim.path, other.path)
            requests = sim.requests()
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(requests, [])
        for path in (sim.path, other.path):
            self.assertIn(("kortel: skipping %s (RS-485 mode: Inappropriate ioctl for device)\n"
                           % path).encode(), err)

    def test_low_latency_is_asked_for_silently(self):
        # A pty has no low-latency setting: the scan is as it always was.
        with Sim("1=1") as sim:
            rc, out, err = run_kortel("-t", "2", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, found_line(1, "115200-8N1", [1]).encode()))
        self.assertNotIn(b"latency", err)


if __name__ == "__main__":
    unittest.main()
