"""A run that is asked to stop ends at once and sends nothing more: a reader
that closed standard output, a signal during identification, one in the
pause between probes, one while a gateway is connected to or connected to
again, and a name that a resolver never answers, looked up within the
connection's time and given up on a signal. Every address used is
127.0.0.1; the resolver runs in a network namespace of the test's own, so
no query leaves the machine."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from expected import done, found_line, matches, progress, register_window, request_hex, \
    single_banner, start_banner
from harness import KORTEL, Sim, hex_line, thread_sanitized, with_crc
from test_safety import RawLine, cooked

HERE = os.path.dirname(os.path.abspath(__file__))
INTERRUPTED = "\n\nkortel: interrupted. Found %d device(s) in MM:SS.\n"
# The run must end this soon after its stop; every fault here costs a
# whole wait of 5 s (or the resolver's 10 s) on top.
PROMPTLY = 2.5


class Scanner:
    """The scanner in the background, both of its streams read as they come."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([KORTEL, *map(str, args)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})))
        self.streams = {"out": b"", "err": b""}
        self.changed = threading.Condition()
        self.signalled = None
        self.readers = [threading.Thread(target=self._pump, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr))]
        for reader in self.readers:
            reader.start()

    def _pump(self, name, stream):
        while True:
            chunk = os.read(stream.fileno(), 4096)
            with self.changed:
                self.streams[name] += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for(self, name, text, timeout=30):
        """True once `text` has come on stream `name` ("out" or "err")."""
        with self.changed:
            return self.changed.wait_for(lambda: text in self.streams[name], timeout)

    def send(self, sig):
        self.proc.send_signal(sig)
        self.signalled = time.monotonic()

    def finish(self, timeout=30):
        """(status, stdout, stderr text, seconds from the signal to the end)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        took = time.monotonic() - self.signalled if self.signalled else None
        for reader in self.readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, self.streams["out"], self.streams["err"].decode(), took


def identification_request(address, read_code, object_id):
    return hex_line(with_crc([address, 0x2B, 0x0E, read_code, object_id]))


def json_events(out):
    return [json.loads(line) for line in out.decode().splitlines()]


class ClosedPipe(unittest.TestCase):
    """kortel PORT | head -n 1: the reader goes once it has its line."""

    def run_until_the_reader_goes(self, line, *args):
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.Popen([KORTEL, *args, line.path], stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        first = b""
        try:
            while b"\n" not in first:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    break
                first += chunk
        finally:
            os.close(read_end)
        closed = time.monotonic()
        _, err = proc.communicate(timeout=60)
        return proc.returncode, first, err.decode(), time.monotonic() - closed

    def test_the_scan_stops_says_so_once_restores_the_port_and_ends_with_status_2(self):
        # Slave 1 answers and is read; address 2 keeps a second of silence,
        # during which the reader goes: the wait sees the pipe closed, and
        # no address after it is asked.
        answers = {1: with_crc([1, 3, 2, 0, 11]), 3: with_crc([3, 3, 2, 0, 33])}
        for mode, options in (("text", []), ("json", ["--json"])):
            with self.subTest(mode):
                line = RawLine(answers)
                try:
                    before = cooked(line.slave)
                    rc, first, err, took = self.run_until_the_reader_goes(
                        line, *options, "-t", "10", "-o", "1000")
                    time.sleep(0.3)  # whatever went out on the line has been read
                    after = termios.tcgetattr(line.slave)
                    sent = line.received
                finally:
                    line.close()
                self.assertEqual(rc, 2)
                if mode == "text":
                    self.assertEqual(first, found_line(1, "115200-8N1", [11]).encode())
                else:
                    self.assertEqual(json_events(first)[0]["address"], 1)
                self.assertEqual(sent.hex(" ").upper(),
                                 " ".join(request_hex(a) for a in (1, 2)))
                expected = (start_banner(1, 10)
                            + single_banner(line.path, "115200-8N1", 1, 10, 1000)
                            + progress(1, 1, 10) + "\n" + progress(2, 1, 10)
                            + "\nkortel: cannot write standard output: Broken pipe\n"
                            + INTERRUPTED % 1)
                if not matches(expected, err):
                    self.assertEqual(expected, err)
                self.assertEqual(after, before)
                self.assertLess(took, PROMPTLY)

    def test_listening_ends_the_moment_its_reader_goes(self):
        # The window is 30 s long; the reader goes once it has the first
        # slave heard, and the run must not listen on for no one.
        with Sim("1=5,6", options=["--poll", "1:3:0:2", "--poll-period", "50"]) as sim:
            rc, first, err, took = self.run_until_the_reader_goes(
                sim, "--passive", "-b", "19200", "--listen-time=30000")
        self.assertEqual(rc, 2, err)
        self.assertTrue(first.startswith(b"Heard slave   1 at 19200-8N1"), first)
        self.assertIn("\nkortel: cannot write standard output: Broken pipe\n", err)
        self.assertEqual(err.count("cannot write standard output"), 1)
        self.assertLess(took, PROMPTLY)


class NoRequestAfterAStop(unittest.TestCase):
    def test_a_signal_during_identification(self):
        # The slave takes 2 s over every answer: the signal comes once its
        # identification request has arrived, while the answer is awaited;
        # the silent address 2 would cost the whole 5 s timeout.
        asked = [request_hex(1), identification_request(1, 1, 0)]
        with Sim("1=7:vendor=Acme:delay=2000") as sim:
            scanner = Scanner("--identify", "-t", "5", "-o", "5000", sim.path)
            self.assertEqual(sim.wait_requests(2, timeout=30), asked)
            scanner.send(signal.SIGINT)
            rc, out, err, took = scanner.finish()
            time.sleep(0.3)  # a request sent at the end is logged by now
            requests = sim.requests()
        self.assertEqual(rc, 130)
        self.assertEqual(out, found_line(1, "115200-8N1", [7]).encode())
        self.assertEqual(requests, asked)
        expected = (start_banner(1, 5) + single_banner(sim.path, "115200-8N1", 1, 5, 5000)
                    + progress(1, 1, 5) + "\n" + INTERRUPTED % 1)
        if not matches(expected, err):
            self.assertEqual(expected, err)
        self.assertLess(took, PROMPTLY)

    @unittest.skipUnless(os.environ.get("KORTEL_SLOW_PAUSE_LIB"),
                         "KORTEL_SLOW_PAUSE_LIB is not set")
    def test_a_signal_in_the_pause_between_probes(self):
        # The pause is stretched by 2 s, and its start marked, so that the
        # signal surely comes inside it.
        with Sim("1=7") as sim, tempfile.TemporaryDirectory(prefix="kortel-pause-") as tmp:
            mark = os.path.join(tmp, "pauses")
            scanner = Scanner("-t", "5", "-o", "5000", sim.path,
                              env={"LD_PRELOAD": os.environ["KORTEL_SLOW_PAUSE_LIB"],
                                   "SLOW_PAUSE_MS": "2000", "SLOW_PAUSE_MARK": mark})
            deadline = time.monotonic() + 30
            while not os.path.exists(mark) and time.monotonic() < deadline:
                time.sleep(0.005)
            self.assertTrue(os.path.exists(mark), "the scanner never paused")
            scanner.send(signal.SIGINT)
            rc, out, err, took = scanner.finish()
            time.sleep(0.3)
            requests = sim.requests()
        self.assertEqual(rc, 130)
        self.assertEqual(out, found_line(1, "115200-8N1", [7]).encode())
        self.assertEqual(requests, [request_hex(1)])
        expected = (start_banner(1, 5) + single_banner(sim.path, "115200-8N1", 1, 5, 5000)
                    + progress(1, 1, 5) + "\n" + INTERRUPTED % 1)
        if not matches(expected, err):
            self.assertEqual(expected, err)
        # Within the stretched pause at worst, never the 5 s of address 2.
        self.assertLess(took, 2.0 + PROMPTLY)


def connect_hangs(address):
    """True when a connect to `address` gets no answer within 0.3 s."""
    with socket.socket() as probe:
        probe.settimeout(0.3)
        try:
            probe.connect(address)
        except socket.timeout:
            return True
        except OSError:
            return False
    return False


class FullListener:
    """A listening socket on 127.0.0.1 that accepts nothing, its queue full:
    a SYN to it gets no answer, so a connect waits until it gives up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.address = self.sock.getsockname()
        self.fillers = []

    def fill(self):
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(self.address)
            self.fillers.append(filler)
        time.sleep(0.1)  # the first has joined the queue

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


class BreakingGateway(FullListener):
    """Takes the first connection, reads one Modbus TCP request, fills its
    queue and closes that connection unanswered: the connection made again
    then waits for an answer that never comes."""

    def __init__(self):
        super().__init__()
        self.broken = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(30)
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(30)
            request = b""
            while len(request) < 12:
                chunk = conn.recv(12 - len(request))
                if not chunk:
                    return
                request += chunk
            self.fill()
        self.broken.set()

    def close(self):
        self.thread.join(35)
        super().close()


class SignalWhileConnecting(unittest.TestCase):
    def test_a_connect_cut_short_is_an_interrupted_run(self):
        for kind in ("tcp", "rtu-over-tcp"):
            with self.subTest(kind):
                listener = FullListener()
                try:
                    listener.fill()
                    self.assertTrue(connect_hangs(listener.address),
                                    "a full listen queue still answers connects here")
                    url = "%s://127.0.0.1:%d" % (kind, listener.address[1])
                    scanner = Scanner("--json", "-t", "3", "-o", "5000", url)
                    self.assertTrue(scanner.wait_for("err", b"expected.\n\n"))
                    time.sleep(0.3)  # inside the connect, which may take 5 s
                    scanner.send(signal.SIGINT)
                    rc, out, err, took = scanner.finish()
                finally:
                    listener.close()
                self.assertEqual(rc, 130)
                self.assertTrue(matches(start_banner(1, 3) + INTERRUPTED % 0, err), err)
                events = json_events(out)
                self.assertEqual(events[0], {"event": "port", "port": url,
                                             "status": "interrupted"})
                self.assertEqual((events[1]["event"], events[1]["interrupted"]), ("done", True))
                self.assertLess(took, PROMPTLY)

    def test_a_reconnect_cut_short_is_an_interrupted_run(self):
        gateway = BreakingGateway()
        try:
            url = "tcp://127.0.0.1:%d" % gateway.address[1]
            scanner = Scanner("--json", "-t", "5", "-o", "5000", url)
            self.assertTrue(gateway.broken.wait(30), "the scanner never sent its request")
            time.sleep(0.3)  # inside the connect made again, which may take 5 s
            scanner.send(signal.SIGINT)
            rc, out, err, took = scanner.finish()
        finally:
            gateway.close()
        self.assertEqual(rc, 130)
        expected = (start_banner(1, 5)
                    + "kortel: scanning %s tcp, addresses 1-5, timeout 5000ms\n" % url
                    + register_window() + progress(1, 1, 5) + INTERRUPTED % 0)
        if not matches(expected, err):
            self.assertEqual(expected, err)
        self.assertEqual(json_events(out)[0], {"event": "port", "port": url,
                                               "status": "interrupted"})
        self.assertLess(took, PROMPTLY)


def namespace_refusal():
    """Why no network and mount namespace can be made here, or None."""
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    proc = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True)
    if proc.returncode != 0:
        return "unshare -n -m is not permitted: %s" % proc.stderr.decode().strip()
    return None


NAMESPACE_REFUSAL = namespace_refusal()


@unittest.skipIf(NAMESPACE_REFUSAL, NAMESPACE_REFUSAL)
@unittest.skipIf(thread_sanitized(KORTEL), "the name lookup's own thread is not ThreadSanitizer's")
class SilentResolver(unittest.TestCase):
    """A name looked up through a resolver that reads every query and
    answers none (silent_resolver.py, in namespaces of its own)."""

    URL = "tcp://modbus-gateway.invalid:502"

    def in_namespace(self, mode, *args):
        proc = subprocess.run(["unshare", "-n", "-m", sys.executable,
                               os.path.join(HERE, "silent_resolver.py"), mode, KORTEL,
                               *map(str, args)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if proc.returncode != 0:
            raise AssertionError("silent_resolver.py failed (%d): %s"
                                 % (proc.returncode, proc.stderr.decode()))
        result = json.loads(proc.stdout)
        # The lookup was asked of the silent resolver, so it was put to the test.
        self.assertGreater(result["queries"], 0, result)
        return result

    def test_the_lookup_takes_no_longer_than_the_connection_may(self):
        # The resolver's own timeouts would take 10 s; the connection's
        # time is the larger of the timeout and one second.
        for timeout_ms, budget in ((200, 1.0), (2500, 2.5)):
            with self.subTest(timeout_ms=timeout_ms):
                result = self.in_namespace("plain", "--json", "-t", "3", "-o", timeout_ms,
                                           self.URL)
                self.assertEqual(result["status"], 1)
                expected = (start_banner(1, 3) + "kortel: skipping %s (cannot connect: the name "
                            "lookup timed out)\n" % self.URL + done(0))
                self.assertTrue(matches(expected, result["stderr"]), result["stderr"])
                self.assertEqual(json.loads(result["stdout"].splitlines()[0]),
                                 {"event": "port", "port": self.URL, "status": "cannot_open",
                                  "error": "the name lookup timed out"})
                self.assertGreater(result["seconds"], budget - 0.05)
                self.assertLess(result["seconds"], budget + 3.0)

    def test_a_signal_ends_the_lookup_at_once(self):
        result = self.in_namespace("interrupt", "-t", "3", "-o", "5000", self.URL)
        self.assertEqual(result["status"], 130)
        self.assertTrue(matches(start_banner(1, 3) + INTERRUPTED % 0, result["stderr"]),
                        result["stderr"])
        self.assertLess(result["signal_to_end"], 1.0)


if __name__ == "__main__":
    unittest.main()
