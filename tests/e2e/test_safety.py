"""The scanner does no harm: no text on the bus when standard descriptors
are closed, no port opened from a cut -p value, no hang on a port that
cannot send, no pause that follows a mistyped baud, no success reported
for lost output, no port left in raw mode, a summary after Ctrl-C, and no
transmission on a port that another program holds."""

import fcntl
import os
import signal
import subprocess
import termios
import threading
import time
import unittest

from expected import done, found_line, matches, request_hex, single_banner, start_banner, sweep
from harness import KORTEL, Sim, cooked, read_fd, run_kortel


class RawLine:
    """A pty pair held by the test: the scanner opens the slave side, the
    test reads everything that goes out on the master side and may answer
    one address."""

    def __init__(self, answers=None):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.answers = answers or {}
        self.received = b""
        self.stop = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        import select
        pending = b""
        deadline = time.monotonic() + 60
        while not self.stop and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            chunk = read_fd(self.master, 4096)
            if not chunk:
                return
            self.received += chunk
            pending += chunk
            while len(pending) >= 8:
                request, pending = pending[:8], pending[8:]
                if request[0] in self.answers:
                    os.write(self.master, self.answers[request[0]])

    def close(self):
        self.stop = True
        self.reader.join(5)
        os.close(self.slave)
        os.close(self.master)


def run_closed(args, close, timeout=60):
    """Runs the scanner with the descriptors in `close` closed (through the
    shell's n>&- redirection); returns (status, stdout, stderr) of what
    stayed open."""
    redirections = " ".join("%d>&-" % fd for fd in close)
    proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" ' + redirections, KORTEL, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


class ClosedDescriptors(unittest.TestCase):
    def test_no_text_reaches_the_bus(self):
        reply = bytes.fromhex("02 03 02 00 2A 7D 9B")
        for close in ((2,), (1,), (1, 2), (0, 1, 2)):
            with self.subTest(close=close):
                line = RawLine({2: reply})
                try:
                    rc, _, _ = run_closed(["-v", "-t", "3", "-o", "200", line.path], close)
                    time.sleep(0.1)
                finally:
                    line.close()
                self.assertEqual(rc, 0)
                # Exactly the three requests went out: not a byte of text.
                self.assertEqual(line.received.hex(" ").upper(),
                                 " ".join(request_hex(a) for a in (1, 2, 3)))


class CutPortList(unittest.TestCase):
    def test_a_port_cut_short_is_never_opened(self):
        # The copy of -p keeps 1023 characters; the last field, .../ttyX10,
        # is cut to .../ttyX1, the path of a live simulated bus.
        with Sim("1=1") as sim:
            base = os.path.dirname(sim.path)
            other = os.path.join(base, "ttyX1")
            os.symlink(os.readlink(sim.path), other)
            fill = 1023 - len(other)
            first = "/nonexistent/" + "p" * (fill - len("/nonexistent/") - 1) + ","
            self.assertEqual(len(first) + len(other), 1023)
            rc, out, err = run_kortel("-t", "2", "-o", "10", "-p", first + other + "0")
            requests = sim.requests()
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(requests, [])
        self.assertIn(b'kortel: leaving out "%s": the -p value is cut at 1023 characters, and so '
                      b"is this port\n" % other.encode(), err)
        self.assertNotIn(other.encode() + b" ", err)


class StuckPort(unittest.TestCase):
    def test_a_port_that_cannot_send_ends_in_write_errors_and_the_listener(self):
        line = RawLine()
        holder = os.open(line.path, os.O_RDWR | os.O_NOCTTY)
        try:
            termios.tcflow(holder, termios.TCOOFF)
            start = time.monotonic()
            rc, out, err = run_kortel("-t", "5", "-o", "20", line.path, timeout=30)
            took = time.monotonic() - start
        finally:
            os.close(holder)
            line.close()
        self.assertEqual((rc, out), (1, b""))
        expected = start_banner(1, 5) + single_banner(line.path, "115200-8N1", 1, 5, 20)
        for address in (1, 2, 3):
            expected += ("\r[%d/5] Scanning address %d...    " % (address, address)
                         + "\nWrite error at address %d: Connection timed out\n" % address)
        expected += ("kortel: 3 consecutive write errors on %s at 115200-8N1\n" % line.path
                     + "kortel: port may be occupied by another device.\n"
                     + "kortel: listening for incoming data (500ms)...\n"
                     + "kortel: no incoming data (wrong baud rate or hardware issue).\n"
                     + "kortel: skipping port %s.\n" % line.path + done(0))
        if not matches(expected, err.decode()):
            self.assertEqual(expected, err.decode())
        # Three writes of at most 100 ms each and half a second of listening.
        self.assertLess(took, 0.3 + 0.5 + 5.0)
        self.assertGreater(took, 0.3 + 0.5)


class MistypedBaud(unittest.TestCase):
    def test_the_pause_follows_the_line_not_the_typed_baud(self):
        with Sim() as sim:
            start = time.monotonic()
            rc, out, err = run_kortel("-b", "1", "-t", "3", "-o", "10", sim.path)
            took = time.monotonic() - start
        self.assertEqual((rc, out), (1, b""))
        # The typed baud in every message, the line at 115200.
        self.assertTrue(err.decode().startswith(start_banner(1, 3) + "Unsupported baud rate: 1\n"
                                                + single_banner(sim.path, "1-8N1", 1, 3, 10)))
        self.assertLess(took, 1.0)  # three pauses of 38.5 s each before


class LostOutput(unittest.TestCase):
    def test_a_full_disk_is_said_once_and_ends_with_status_2(self):
        with Sim("1=1", "2=2", "3=3") as sim, open("/dev/full", "wb") as full:
            proc = subprocess.run([KORTEL, "-t", "4", "-o", "200", sim.path],
                                  stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                                  timeout=60)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(err.count("kortel: cannot write standard output: No space left on device\n"),
                         1)
        self.assertTrue(err.endswith("Found 3 device(s).\n"), err)

    def test_written_output_keeps_status_0(self):
        with Sim("1=1") as sim:
            rc, out, _ = run_kortel("-t", "2", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, found_line(1, "115200-8N1", [1]).encode()))


class PortSettings(unittest.TestCase):
    def test_settings_after_a_run_equal_those_before(self):
        cases = [("scanned", ["-t", "2", "-o", "10"]),
                 ("swept", ["-B", "-t", "1", "-o", "10"]),
                 ("mistyped baud", ["-b", "300", "-t", "1", "-o", "10"])]
        for name, args in cases:
            with self.subTest(name):
                line = RawLine()
                try:
                    before = cooked(line.slave)
                    rc, _, _ = run_kortel(*args, line.path)
                    after = termios.tcgetattr(line.slave)
                finally:
                    line.close()
                self.assertEqual(rc, 1)
                self.assertEqual(after, before)

    def test_settings_come_back_after_the_port_is_given_up_and_after_ctrl_c(self):
        line = RawLine()
        holder = os.open(line.path, os.O_RDWR | os.O_NOCTTY)
        try:
            before = cooked(line.slave)
            termios.tcflow(holder, termios.TCOOFF)
            run_kortel("-t", "5", "-o", "10", line.path, timeout=30)
            given_up = termios.tcgetattr(line.slave)
            termios.tcflow(holder, termios.TCOON)
            proc = subprocess.Popen([KORTEL, "-t", "247", "-o", "50", line.path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(10), 130)
            interrupted = termios.tcgetattr(line.slave)
        finally:
            os.close(holder)
            line.close()
        self.assertEqual(given_up, before)
        self.assertEqual(interrupted, before)


class Interruption(unittest.TestCase):
    def run_until(self, args, text, sig):
        """Starts the scanner, waits for `text` on standard error, sends
        `sig`; returns (status, stdout, stderr, seconds from signal to end)."""
        proc = subprocess.Popen([KORTEL, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = b""
        deadline = time.monotonic() + 30
        while text not in err and time.monotonic() < deadline:
            chunk = read_fd(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        proc.send_signal(sig)
        sent = time.monotonic()
        out, rest = proc.communicate(timeout=30)
        return proc.returncode, out, err + rest, time.monotonic() - sent

    def test_ctrl_c_in_a_sweep_prints_the_table_and_the_interrupted_line(self):
        with Sim("3=33") as sim:
            rc, out, err, took = self.run_until(["-B", "-t", "40", "-o", "20", sim.path],
                                                b"[2/4 19200-8N1] [10/40]", signal.SIGINT)
        self.assertEqual(rc, 130)
        self.assertEqual(out, (found_line(3, "9600-8N1", [33])
                               + found_line(3, "19200-8N1", [33])).encode())
        text = err.decode()
        tail = ("\n\n=== Scan results ===\n"
                + "  %-16s  Slave   3 at 9600-8N1: [0]=33\n" % sim.path
                + "  %-16s  Slave   3 at 19200-8N1: [0]=33\n" % sim.path
                + "\n\nkortel: interrupted. Found 2 device(s) in MM:SS.\n")
        self.assertTrue(matches(tail, text[text.index("\n\n=== Scan"):]), text[-400:])
        self.assertNotIn("[3/4]", text)
        self.assertNotIn("[3/4 ", text)
        self.assertLess(took, 2.0)  # within one wait, not the rest of the sweep

    def test_stop_signals_end_with_128_plus_their_number_and_no_table_when_not_due(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig), Sim("1=7") as sim:
                rc, out, err, _ = self.run_until(["-t", "247", "-o", "200", sim.path],
                                                 b"[5/247]", sig)
            self.assertEqual(rc, 128 + sig)
            self.assertEqual(out, found_line(1, "115200-8N1", [7]).encode())
            self.assertNotIn(b"Scan results", err)
            self.assertTrue(matches("\n\nkortel: interrupted. Found 1 device(s) in MM:SS.\n",
                                    err.decode()[err.decode().rindex("\n\nkortel:"):]), err[-200:])


class Locked(unittest.TestCase):
    def test_a_port_held_by_another_program_is_skipped(self):
        with Sim("1=1") as sim, Sim("2=2") as free:
            holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                rc, out, err = run_kortel("-t", "3", "-o", "200", sim.path, free.path)
                requests = sim.requests()
            finally:
                os.close(holder)
        self.assertEqual((rc, out), (0, found_line(2, "115200-8N1", [2]).encode()))
        self.assertEqual(requests, [])
        expected = (start_banner(1, 3) + "\n=== Port %s [1/2] ===\n" % sim.path
                    + "kortel: skipping %s (in use by another program)\n" % sim.path
                    + "\n=== Port %s [2/2] ===\n" % free.path
                    + single_banner(free.path, "115200-8N1", 1, 3, 200)
                    + sweep(1, 3, found={2})
                    + "\n\n=== Scan results ===\n"
                    + "  %-16s  Slave   2 at 115200-8N1: [0]=2\n" % free.path + done(1))
        if not matches(expected, err.decode()):
            self.assertEqual(expected, err.decode())


if __name__ == "__main__":
    unittest.main()
