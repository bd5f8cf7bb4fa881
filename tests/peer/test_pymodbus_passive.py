"""--passive against independent Modbus stacks: a pymodbus master polls
pymodbus slaves, and the scanner hears both on a line of its own, as an
RS-485 adapter on the same bus would. The bus is three ptys joined by the
test: what the master sends reaches the slaves and the scanner, what the
slaves send reaches the master and the scanner. The test only copies bytes;
both ends of every exchange are pymodbus's."""

import os
import select
import subprocess
import sys
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KORTEL = os.environ["KORTEL_BIN"]
START_TIMEOUT_S = 10.0
# As modbus_peer_server.py serves them by default.
SLAVES = {7: [1234, 65535, 4660, 7], 42: [40000, 513, 42, 32768]}


class Line:
    """One pty: its master side for the joining, its other side's path for
    a program to open."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Bus:
    """The master's line, the slaves' line and the listener's line, joined."""

    def __init__(self):
        self.master_line, self.slaves_line, self.listener_line = Line(), Line(), Line()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.carry, daemon=True)
        self.thread.start()

    def carry(self):
        routes = {self.master_line.master: [self.slaves_line.master, self.listener_line.master],
                  self.slaves_line.master: [self.master_line.master, self.listener_line.master]}
        while not self.stop.is_set():
            ready, _, _ = select.select(list(routes), [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                for to in routes[fd]:
                    os.write(to, data)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for line in (self.master_line, self.slaves_line, self.listener_line):
            line.close()


def wait_ready(proc):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.1)[0]:
            return proc.stdout.readline().strip() == b"ready"
    return False


# The identification every unit answers with (VendorName, ProductCode,
# MajorMinorRevision).
IDENTITY = ["0=Acme Instruments", "1=PM-4100", "2=3.12"]


class PassiveHearsPymodbus(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.addCleanup(self.bus.close)
        identity = [arg for text in IDENTITY for arg in ("--identity", text)]
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "modbus_peer_server.py"),
             self.bus.slaves_line.path, *identity],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_server)
        self.assertTrue(wait_ready(self.server), "the pymodbus slaves did not start")

    def stop_server(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stdout.close()
        self.server.stderr.close()

    def listen_to_master(self, listen_ms, seconds, *polls):
        """The scanner listens for listen_ms while pymodbus's master makes
        the polls for seconds; returns the master's run and the scanner's
        status, standard output and standard error."""
        listener = subprocess.Popen(
            [KORTEL, "--passive", "--listen-time=%d" % listen_ms, "-b", "115200",
             self.bus.listener_line.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        master = subprocess.run(
            [sys.executable, os.path.join(HERE, "pymodbus_master.py"), self.bus.master_line.path,
             str(seconds), *polls],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        out, err = listener.communicate(timeout=30)
        return master, listener.returncode, out, err

    def test_slaves_heard_answering_the_pymodbus_master(self):
        master, status, out, err = self.listen_to_master(4000, 3, "7:3:0:4", "42:3:1:2",
                                                         "9:3:0:1", "42:4:0:1")
        self.assertEqual(master.returncode, 0, master.stderr)
        # What pymodbus itself saw: the ground truth.
        self.assertEqual(master.stdout, b"7 3 answered\n9 3 silent\n42 3 answered\n"
                                        b"42 4 answered\n")
        self.assertEqual(status, 0, err)
        lines = sorted(out.splitlines())
        values_7 = " ".join("[%d]=%d" % (i, v) for i, v in enumerate(SLAVES[7]))
        values_42 = "[1]=%d [2]=%d" % (SLAVES[42][1], SLAVES[42][2])
        # Each kind of exchange a slave answered: 42 answers two. A unit
        # served without input registers answers them all with 0.
        self.assertEqual(lines, sorted([
            ("Heard slave   7 at 115200-8N1: function 3, %s" % values_7).encode(),
            ("Heard slave  42 at 115200-8N1: function 3, %s" % values_42).encode(),
            b"Heard slave  42 at 115200-8N1: function 4, [0]=0",
        ]))
        self.assertRegex(err, rb"kortel: address 9 at 115200-8N1 was asked \d+ time\(s\) and "
                              rb"never answered\n")
        self.assertRegex(err, rb"heard at 115200-8N1: \d+ frame\(s\), \d+ exchange\(s\), "
                              rb"0 CRC failure\(s\)")

    def test_an_identification_exchange_is_heard(self):
        # pymodbus's master asks unit 7 who it is (Read Device
        # Identification, basic objects) and for its registers in turn: the
        # reply's objects tell where it ends.
        master, status, out, err = self.listen_to_master(3000, 2, "7:43:1:0", "7:3:0:2")
        self.assertEqual(master.returncode, 0, master.stderr)
        self.assertEqual(master.stdout, b"7 3 answered\n7 43 answered\n")
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(out.splitlines()), [
            ("Heard slave   7 at 115200-8N1: function 3, [0]=%d [1]=%d" % tuple(SLAVES[7][:2]))
            .encode(),
            b"Heard slave   7 at 115200-8N1: function 43",
        ])
        self.assertRegex(err, rb"heard at 115200-8N1: \d+ frame\(s\), \d+ exchange\(s\), "
                              rb"0 CRC failure\(s\)")


if __name__ == "__main__":
    unittest.main()
