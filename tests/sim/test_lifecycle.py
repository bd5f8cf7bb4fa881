"""Starting, stopping and the command line of kortel-sim."""

import errno
import os
import signal
import subprocess
import tempfile
import time
import unittest

from simtest import RawMaster, harness, mbpoll

SIM = harness.SIM
Sim = harness.Sim


def run_sim(*args, timeout=10):
    return subprocess.run([SIM, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # a zombie still answers kill(pid, 0)
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kortel-sim-test-")
        self.link = os.path.join(self.tmp.name, "ttyX")

    def tearDown(self):
        self.tmp.cleanup()

    def test_ready_quickly_with_the_link_in_place(self):
        start = time.monotonic()
        with Sim("1=1") as sim:
            self.assertLess(time.monotonic() - start, 0.5)
            self.assertRegex(sim.pts, r"^/dev/pts/\d+$")
            self.assertEqual(os.readlink(sim.path), sim.pts)
            self.assertEqual(mbpoll(sim.path, 1)[:2], (0, {0: 1}))
        self.assertEqual(sim.returncode, 0)
        self.assertFalse(os.path.lexists(sim.path))

    def test_stop_signals_end_it_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([SIM, "--link", self.link, "1=1"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
                self.assertTrue(proc.stdout.readline().startswith(b"ready /dev/pts/"))
                self.assertTrue(os.path.islink(self.link))
                proc.send_signal(sig)
                self.assertEqual(proc.wait(5), 0)
                proc.stdout.close()
                self.assertFalse(os.path.lexists(self.link))

    def test_lifetime_ends_it(self):
        start = time.monotonic()
        proc = run_sim("--link", self.link, "--lifetime", "0.4", "1=1")
        took = time.monotonic() - start
        self.assertEqual(proc.returncode, 0)
        self.assertGreaterEqual(took, 0.4)
        self.assertLess(took, 3)
        self.assertFalse(os.path.lexists(self.link))

    def test_link_left_alone_when_it_points_elsewhere(self):
        proc = subprocess.Popen([SIM, "--link", self.link, "1=1"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE)
        proc.stdout.readline()
        os.unlink(self.link)
        os.symlink("/dev/null", self.link)  # another simulator took the name meanwhile
        proc.terminate()
        self.assertEqual(proc.wait(5), 0)
        proc.stdout.close()
        self.assertEqual(os.readlink(self.link), "/dev/null")

    def test_background(self):
        pid_file = os.path.join(self.tmp.name, "sim.pid")
        # capture_output: the serving process must not keep the pipes open
        proc = run_sim("--background", "--pid-file", pid_file, "--link", self.link, "1=77", timeout=5)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        pid = int(proc.stdout.decode())
        try:
            self.assertEqual(proc.stdout, b"%d\n" % pid)
            with open(pid_file) as f:
                self.assertEqual(f.read(), "%d\n" % pid)
            self.assertTrue(alive(pid))
            self.assertEqual(mbpoll(self.link, 1)[:2], (0, {0: 77}))
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while alive(pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertFalse(alive(pid))
            self.assertFalse(os.path.lexists(self.link))
            self.assertFalse(os.path.exists(pid_file))
        finally:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    def test_foreground_pid_file(self):
        pid_file = os.path.join(self.tmp.name, "sim.pid")
        with Sim("1=1", options=["--pid-file", pid_file]) as sim:
            with open(pid_file) as f:
                self.assertEqual(f.read(), "%d\n" % sim.pid)
        self.assertFalse(os.path.exists(pid_file))

    def test_existing_symlink_is_replaced(self):
        os.symlink("/dev/null", self.link)
        proc = subprocess.Popen([SIM, "--link", self.link, "1=1"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE)
        pts = proc.stdout.readline().decode().split()[1]
        self.assertEqual(os.readlink(self.link), pts)
        proc.terminate()
        proc.wait(5)
        proc.stdout.close()

    def test_anything_else_at_the_link_path_is_refused(self):
        with open(self.link, "w") as f:
            f.write("precious")
        proc = run_sim("--link", self.link, "1=1")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"not a symbolic link", proc.stderr)
        with open(self.link) as f:
            self.assertEqual(f.read(), "precious")

    def test_hangup_looks_like_an_unplugged_adapter(self):
        with Sim("1=5", options=["--hangup-after", "2"]) as sim, RawMaster(sim.path) as master:
            reply = harness.with_crc([1, 3, 2, 0, 5])
            for _ in range(2):
                self.assertEqual(master.transact(harness.read_request(1, 0, 1), 7), reply)
            self.assertEqual(sim.proc.wait(5), 0)
            with self.assertRaises(OSError) as caught:
                os.write(master.fd, harness.read_request(1, 0, 1))
            self.assertEqual(caught.exception.errno, errno.EIO)
            self.assertEqual(harness.read_fd(master.fd, 100), b"")
            self.assertFalse(os.path.lexists(sim.path))
            self.assertEqual(len(sim.requests()), 2)

    def test_hangup_after_a_request_nobody_answers(self):
        with Sim("1=5", options=["--hangup-after", "1"]) as sim, RawMaster(sim.path) as master:
            master.send(harness.read_request(9, 0, 1))
            self.assertEqual(sim.proc.wait(5), 0)
            self.assertEqual(sim.requests(), [harness.hex_line(harness.read_request(9, 0, 1))])


class CommandLineTest(unittest.TestCase):
    def test_usage_errors(self):
        cases = [
            ([], "--link PATH is required"),
            (["--link"], "--link needs a value"),
            (["--bogus"], "unknown option '--bogus'"),
            (["0"], "address must be 1 to 247"),
            (["248"], "address must be 1 to 247"),
            (["x"], "address must be 1 to 247"),
            (["1="], "is not a number"),
            (["1=65536"], "is not a number from 0 to 65535"),
            (["1=1,,2"], "is not a number"),
            (["1=0x"], "is not a number"),
            (["1:base=65536"], "base"),
            (["1=1,2:base=65535"], "past register 65535"),
            (["1:input="], "is not a number"),
            (["1:input=1,x"], "is not a number"),
            (["1:input=65536"], "is not a number from 0 to 65535"),
            (["1:input"], "needs a value"),
            (["1:input_base=65536"], "input_base"),
            (["1:input=1,2:input_base=65535"], "input values run past register 65535"),
            (["1:only=5"], "only takes 3 or 4"),
            (["1:only=03"], "only takes 3 or 4"),
            (["1:only"], "needs a value"),
            (["1:line=9600"], "line setting '9600'"),
            (["1:line=9601-8N1"], "line setting"),
            (["1:line=9600-8X1"], "line setting"),
            (["1:line=9600-9N1"], "line setting"),
            (["1:line=9600-8N3"], "line setting"),
            (["1:delay=-1"], "delay"),
            (["1:delay"], "needs a value"),
            (["1:badcrc=1"], "takes no value"),
            (["1:exception=256"], "exception code"),
            (["1:from=256"], "from address"),
            (["1:count=x"], "byte count"),
            (["1:extra=F"], "even number of hex digits"),
            (["1:extra=GG"], "even number of hex digits"),
            (["1:extra="], "even number of hex digits"),
            (["1:junk=0"], "junk needs an even number of hex digits"),
            (["1:junk=0G"], "junk needs an even number of hex digits"),
            (["1:junk"], "needs a value"),
            (["1:server_id"], "needs a value"),
            (["1:server_id="], "server_id needs an even number of hex digits"),
            (["1:server_id=ABC"], "server_id needs an even number of hex digits"),
            (["1:server_id=0x12"], "server_id needs an even number of hex digits"),
            (["1:server_id=" + "00" * 252], "server_id holds at most 251 bytes"),
            (["1:vendor"], "needs a value"),
            (["1:vendor=%"], "vendor: '%' must be followed by two hex digits (%25 for '%' itself)"),
            (["1:product=a%4"], "product: '%' must be followed by two hex digits"),
            (["1:revision=%4G"], "revision: '%' must be followed by two hex digits"),
            (["1:url=%%41"], "url: '%' must be followed by two hex digits"),
            (["1:name=" + "x" * 245], "name is 245 bytes long, more than the 244 a reply can hold"),
            (["1:model=" + "%00" * 245], "model is 245 bytes long"),
            (["1:application=a:application=b"], "given twice"),
            (["1:vendor=a:conformity=256"], "conformity level '256' is not a number from 0 to 255"),
            (["1:vendor=a:conformity="], "conformity level"),
            (["1:vendor=a:id_per_reply=0"], "id_per_reply takes 1 to 7, got '0'"),
            (["1:vendor=a:id_per_reply=8"], "id_per_reply takes 1 to 7, got '8'"),
            (["1:vendor=a:id_per_reply=0x2"], "id_per_reply takes 1 to 7"),
            (["1:conformity=0x81"], "conformity=, id_per_reply= and id_fault= need an identification object"),
            (["1=5:id_per_reply=2:server_id=01"], "need an identification object"),
            (["1:id_fault=mei"], "need an identification object"),
            (["1:vendor=a:id_fault=slow"], "id_fault takes overrun, endless or mei, got 'slow'"),
            (["1:vendor=a:id_fault="], "id_fault takes overrun, endless or mei, got ''"),
            (["1:vendor=a:id_fault"], "needs a value"),
            (["1:Vendor=a"], "unknown option 'Vendor'"),
            (["1:bogus"], "unknown option 'bogus'"),
            (["1:silent:silent"], "given twice"),
            (["1=1", "1=2"], "address 1 is given twice"),
            (["--chatter", "morse"], "unknown chatter kind"),
            (["--chatter", "nmea:fast"], "period"),
            (["--noise", "loud"], "--noise takes"),
            (["--seed", "-3"], "--seed"),
            (["--lifetime", "0"], "--lifetime"),
            (["--lifetime", "soon"], "--lifetime"),
            (["--hangup-after", "0"], "--hangup-after"),
            (["--echo=yes"], "takes no value"),
            (["--echo-split", "0"], "--echo-split needs a number of bytes from 1 to 7"),
            (["--echo-split", "8"], "--echo-split needs a number of bytes from 1 to 7"),
            (["--echo-split=x"], "--echo-split needs"),
            (["--echo-split"], "--echo-split needs a value"),
            (["--echo-split", "3", "--echo-gap", "1001"], "--echo-gap needs a number of milliseconds"),
            (["--echo-split", "3", "--echo-gap", "-1"], "--echo-gap needs"),
            (["--echo", "--echo-gap", "5"], "--echo-gap goes with --echo-split"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                full = args if not args or args[0] == "--link" else ["--link", "/nonexistent/x", *args]
                proc = run_sim(*full)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")

    def test_good_slave_specs_are_accepted(self):
        # reaching the link means the arguments were accepted
        specs = ["1", "247=0xFFFF,0,65535", "2=1:base=65535", "3:line=4000000-7O2", "4:delay=0:trickle=0",
                 "5:exception=0x0B:from=0:count=255:extra=00ff:badcrc:silent", "6:junk=00Ff",
                 "7=1:input=0xFFFF,0:input_base=65534:only=4", "8:only=3:input=1",
                 "9:server_id=" + "aB" * 250, "10:server_id=00",
                 "11:vendor=:product=%00%fF:revision=a=b\"'\\:url=:name=%25:model=" + "%3A" * 244,
                 "12:application=" + "x" * 244 + ":conformity=0xFF:id_per_reply=7",
                 "13:conformity=0:id_per_reply=1:url=u:id_fault=overrun",
                 "14:vendor=" + "x" * 244 + ":id_fault=overrun", "15:url=:id_fault=endless", "16:name=n:id_fault=mei"]
        proc = run_sim("--link", "/nonexistent/x", "--seed", "0x10", "--chatter", "text:0",
                       "--noise=during", "--echo-split=7", "--echo-gap", "0", *specs)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"/nonexistent/x", proc.stderr)

    def test_help_documents_every_option(self):
        proc = run_sim("--help")
        self.assertEqual(proc.returncode, 0)
        # phrases may be wrapped anywhere
        text = " ".join(proc.stdout.decode().split())
        for word in ["--link", "--log", "--background", "--pid-file", "--lifetime", "--hangup-after", "--echo",
                     "--echo-split N", "--echo-gap MS", "default 5", "garbled", "never hold a reply",
                     "--chatter", "--noise", "--seed", "--help", "base=", "line=", "delay=", "trickle=",
                     "exception=", "badcrc", "from=", "silent", "count=", "extra=", "junk=",
                     "input=", "input_base=", "only=", "function 4", "84", "nmea", "at ", "esp",
                     "modbus", "text", "binary", "between", "during", "PARENB", "EINVAL", "ready",
                     "server_id=HEX", "0x11", "ADDR 91 01 CRC", "ADDR 11 CRC (4 bytes)",
                     "line=, delay=, trickle=, badcrc, from=, silent, extra= and junk= apply to the replies "
                     "of every function; only=, exception= and count= concern functions 3 and 4 alone",
                     "vendor=TEXT", "product=TEXT", "revision=TEXT", "url=TEXT", "name=TEXT", "model=TEXT",
                     "application=TEXT", "conformity=N", "id_per_reply=N", "%3A", "ADDR 2B 0E CODE OBJECT CRC",
                     "ADDR AB 03 CRC", "ADDR AB 01 CRC", "0x2B", "id_fault=KIND", "overrun:", "endless:",
                     "mei: MEI type 0D"]:
            self.assertIn(word, text)

    def test_harness_reports_a_simulator_that_does_not_start(self):
        with self.assertRaises(AssertionError) as caught:
            with Sim("0"):
                pass
        self.assertIn("address must be 1 to 247", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
