"""What the scanner says about a port that refuses writes."""

import unittest

from harness import Sim, run_kortel, write_fault_env

OPENING = ("kortel: 3 consecutive write errors on %s at %s\n"
           "kortel: port may be occupied by another device.\n"
           "kortel: listening for incoming data (500ms)...\n")


class BusyLine(unittest.TestCase):
    def test_each_kind_of_traffic_is_named(self):
        kinds = [
            ("nmea", "GPS/NMEA stream"),
            ("at", "AT/LTE modem"),
            ("esp", "ESP8266/ESP32 boot log"),
            ("modbus", "Modbus master traffic"),
            ("text", "unknown text protocol"),
            ("binary", "unknown binary data"),
        ]
        for kind, label in kinds:
            with self.subTest(kind=kind), Sim(options=["--chatter", kind + ":20"]) as sim:
                rc, out, err = run_kortel("-t", "10", "-o", "10", sim.path,
                                          env=write_fault_env("eio"))
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertTrue(err.decode().endswith(
                    "\r[3/10] Scanning address 3...    "
                    "\nWrite error at address 3: Input/output error\n"
                    + OPENING % (sim.path, "115200-8N1")
                    + "kortel: detected: %s\n" % label
                    + "kortel: skipping port %s.\n" % sim.path
                    + "\n\nkortel: done in 00:00. Found 0 device(s).\n"), err)

    def test_quiet_line_and_the_next_port(self):
        with Sim() as quiet, Sim("2=9") as other:
            rc, out, err = run_kortel("-t", "3", "-o", "10", "-b", "9600", quiet.path, other.path,
                                      env=write_fault_env("eio"))
        # The shim fails every write, so the second port is given up too,
        # but it is scanned: the listener does not end the run.
        err = err.decode()
        self.assertEqual(rc, 1)
        for sim in (quiet, other):
            self.assertIn(OPENING % (sim.path, "9600-8N1")
                          + "kortel: no incoming data (wrong baud rate or hardware issue).\n"
                          + "kortel: skipping port %s.\n" % sim.path, err)

    def test_listening_window_lasts_half_a_second(self):
        import time
        with Sim() as sim:
            start = time.monotonic()
            run_kortel("-t", "3", "-o", "10", sim.path, env=write_fault_env("eio"))
            took = time.monotonic() - start
        self.assertGreater(took, 0.5)
        self.assertLess(took, 1.5)

    def test_flooded_line_ends_the_window_early(self):
        import time
        with Sim(options=["--chatter", "binary:0"]) as sim:
            start = time.monotonic()
            _, _, err = run_kortel("-t", "3", "-o", "10", sim.path, env=write_fault_env("eio"))
            took = time.monotonic() - start
        self.assertIn(b"kortel: detected: unknown binary data\n", err)
        self.assertLess(took, 0.45)


if __name__ == "__main__":
    unittest.main()
