"""--passive: the scanner listens to a bus where another master polls, and
never sends a byte. Here the test plays that bus on a pty of its own: it
writes the master's requests and the slaves' replies (frames built with the
CRC of the Modbus standard, harness.with_crc) with the gaps a real bus has,
and watches the line for anything the scanner might write."""

import os
import re
import fcntl
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

from harness import KORTEL, Sim, read_fd, run_kortel, sanitized, with_crc

BANNER_TIMEOUT = 10.0


def read_registers(address, start, count, function=3):
    return with_crc(bytes([address, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF]))


def register_reply(address, values, function=3):
    data = b"".join(v.to_bytes(2, "big") for v in values)
    return with_crc(bytes([address, function, len(data)]) + data)


def exception_reply(address, function, code):
    return with_crc(bytes([address, function | 0x80, code]))


def poll_round():
    """One round of a master's polling: slave 17 answers two registers from
    100, slave 9 refuses function 4 with exception 2, nobody answers 5."""
    return [(read_registers(17, 100, 2), 0.003), (register_reply(17, [5, 7]), 0.030),
            (read_registers(9, 0, 1, function=4), 0.003), (exception_reply(9, 4, 2), 0.030),
            (read_registers(5, 0, 1), 0.150)]


class Bus:
    """A pty whose other side the scanner opens; the test writes what the
    line carries and notes anything the scanner writes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.sent_by_scanner = b""
        self.stop = threading.Event()
        self.threads = []

    def play(self, script, repeat_until=None):
        """Writes (bytes, pause) pairs in a thread, again and again while
        repeat_until (seconds from now) has not passed."""
        end = time.monotonic() + (repeat_until or 0)

        def run():
            while not self.stop.is_set():
                for data, pause in script:
                    if self.stop.is_set():
                        return
                    os.write(self.master, data)
                    time.sleep(pause)
                if time.monotonic() >= end:
                    return

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    def drain(self):
        """What reached the line from the scanner's side."""
        import select
        while select.select([self.master], [], [], 0)[0]:
            chunk = read_fd(self.master, 4096)
            if not chunk:
                break
            self.sent_by_scanner += chunk
        return self.sent_by_scanner

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


def start_listening(*args, env=None):
    """Starts the scanner; returns it once it has said which port it listens
    to, so that the bus may begin."""
    proc = subprocess.Popen([KORTEL, *map(str, args)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    stderr = b""
    deadline = time.monotonic() + BANNER_TIMEOUT
    while b"kortel: listening to " not in stderr and time.monotonic() < deadline:
        chunk = read_fd(proc.stderr.fileno(), 4096)
        if not chunk:
            break
        stderr += chunk
    # The window begins by letting go of what waited in the input.
    time.sleep(0.2)
    return proc, stderr


def finish(proc, stderr_so_far, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, stderr_so_far + err


def peak_memory_kib(pid):
    """The peak resident memory of a running process since its exec
    (VmHWM). The rusage of a child counts the memory of the Python process it
    was forked from as well."""
    with open("/proc/%d/status" % pid, "rb") as status:
        for line in status:
            if line.startswith(b"VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class PassiveOnAScriptedBus(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.addCleanup(self.bus.close)

    def listen(self, *options, script=None, seconds=1.5):
        proc, err = start_listening("--passive", "-b", "19200", *options, self.bus.path)
        if script is not None:
            self.bus.play(script, repeat_until=seconds)
        return finish(proc, err)

    def test_each_slave_heard_once_with_its_answer_and_the_silent_address_named(self):
        status, out, err = self.listen("--listen-time=1500", script=poll_round())
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 3, [100]=5 [101]=7\n"
                              b"Heard slave   9 at 19200-8N1: exception 2 (illegal data address)"
                              b" to function 4 for register 0\n")
        self.assertRegex(err, rb"kortel: address 5 at 19200-8N1 was asked \d+ time\(s\) and never "
                              rb"answered\n")
        self.assertRegex(err, rb"kortel: heard at 19200-8N1: \d+ frame\(s\), \d+ exchange\(s\), "
                              rb"0 CRC failure\(s\), 0 byte\(s\) in no frame\n")
        self.assertIn(b"\n\nkortel: done in 00:0", err)
        self.assertIn(b"Found 2 device(s).\n", err)
        self.assertEqual(self.bus.drain(), b"")

    def test_json_has_each_slave_heard_the_silent_address_and_the_setting(self):
        import json
        status, out, err = self.listen("--listen-time=1500", "--json", script=poll_round())
        self.assertEqual(status, 0, err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(events[0], {"event": "heard", "port": self.bus.path, "address": 17,
                                     "baud": 19200, "format": "8N1", "function": 3,
                                     "start_register": 100, "count": 2, "values": [5, 7]})
        self.assertEqual(events[1], {"event": "heard", "port": self.bus.path, "address": 9,
                                     "baud": 19200, "format": "8N1", "function": 4,
                                     "start_register": 0, "count": 1, "exception": 2,
                                     "exception_name": "illegal data address"})
        unanswered = [e for e in events if e["event"] == "unanswered"]
        self.assertEqual([(e["address"], e["asked"] > 0) for e in unanswered], [(5, True)])
        setting = [e for e in events if e["event"] == "setting"]
        self.assertEqual(len(setting), 1)
        self.assertEqual(setting[0]["crc_failures"], 0)
        self.assertGreaterEqual(setting[0]["exchanges"], 4)
        self.assertIsNone(setting[0]["framing_errors"])  # a pty counts none
        self.assertEqual(setting[0]["bytes_in_no_frame"], 0)
        self.assertEqual(setting[0]["answers_left_out"], 0)
        self.assertGreater(setting[0]["elapsed_seconds"], 1.4)
        self.assertEqual([e["event"] for e in events[-2:]], ["port", "done"])
        self.assertEqual(events[-2]["status"], "listened")  # nothing was sent to it
        self.assertEqual(events[-1]["found"], 2)

    def test_traffic_that_is_not_modbus_gives_no_slave(self):
        import random
        noise = random.Random(5)
        nmea = [(b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", 0.02),
                (b"$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", 0.02)]
        streams = {
            "random bytes": [(bytes(noise.randrange(256) for _ in range(noise.randrange(1, 40))),
                              0.002) for _ in range(400)],
            "NMEA sentences": nmea,
        }
        for name, script in streams.items():
            with self.subTest(name):
                bus = Bus()
                self.addCleanup(bus.close)
                proc, err = start_listening("--passive", "--listen-time=1200", "-b", "19200",
                                            bus.path)
                bus.play(script, repeat_until=1.3)
                status, out, err = finish(proc, err)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, b"")
                self.assertNotIn(b"never answered", err)
                self.assertIn(b"Found 0 device(s).", err)
                self.assertRegex(err, rb"heard at 19200-8N1: \d+ frame\(s\), 0 exchange\(s\), ")

    def test_frames_cut_at_the_window_edges_make_no_slave(self):
        # The bus is busy before the window opens and after it closes, with
        # each frame written in two pieces: the window opens and closes in
        # the middle of frames. Each start register asked is a kind of its
        # own, each heard with the values its own reply carried.
        script = []
        for start in range(0, 40, 4):
            request = read_registers(17, start, 2)
            reply = register_reply(17, [start, start + 1])
            script += [(request[:3], 0.001), (request[3:], 0.002), (reply[:4], 0.001),
                       (reply[4:], 0.011)]
        self.bus.play(script, repeat_until=30)
        status, out, err = self.listen("--listen-time=700")
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertGreaterEqual(len(lines), 1, out)
        for line in lines:
            match = re.fullmatch(rb"Heard slave  17 at 19200-8N1: function 3, \[(\d+)\]=(\d+) "
                                 rb"\[(\d+)\]=(\d+)", line)
            self.assertIsNotNone(match, line)
            first, value, second, next_value = map(int, match.groups())
            self.assertEqual((value, second, next_value), (first, first + 1, first + 1))
        self.assertEqual(len(set(lines)), len(lines))  # each kind once
        self.assertNotIn(b"never answered", err)

    def test_nothing_is_written_to_the_port(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        log = tempfile.NamedTemporaryFile(prefix="kortel-strace-", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        # A sanitizer's leak check cannot run under ptrace.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc = subprocess.Popen(
            ["strace", "-f", "-y", "-o", log.name,
             "-e", "trace=write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg,ioctl",
             KORTEL, "--passive", "--listen-time=600", "-T", self.bus.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        time.sleep(0.5)
        self.bus.play(poll_round(), repeat_until=6)
        out, err = proc.communicate(timeout=60)
        self.assertIn(proc.returncode, (0, 1), err)
        with open(log.name, "rb") as f:
            calls = f.read()
        on_port = [line for line in calls.splitlines()
                   if self.bus.path.encode() + b">" in line]
        self.assertTrue(on_port, "the trace shows no call on the port at all:\n%s" % calls[-2000:])
        writes = [line for line in on_port
                  if re.match(rb"(\d+ +)?(write|writev|pwrite64|pwritev2?|sendto|sendmsg)\(",
                              line)]
        self.assertEqual(writes, [])
        # Nor an ioctl that makes the line send: a break, or a character
        # put in front of the output queue.
        self.assertFalse([line for line in on_port if re.search(rb"TCSBRK|TIOCSBRK|TIOCSTI", line)])
        self.assertEqual(self.bus.drain(), b"")

    def test_an_hour_of_traffic_fed_fast_is_heard_with_fixed_memory(self):
        # An hour of a bus at 19200 baud carries about 7 MB. Written as fast
        # as the pty takes it into a window of an hour, it is all cut and
        # counted, and the scanner's memory does not grow with it; Ctrl-C
        # then ends the window with what it heard.
        exchange = read_registers(17, 0, 4) + register_reply(17, [1, 2, 3, 4])
        block = exchange * 2000
        rounds = 7_000_000 // len(block) + 1
        proc, err = start_listening("--passive", "--listen-time=3600000", "-b", "19200",
                                    self.bus.path)
        for _ in range(rounds):
            view = memoryview(block)
            while view:
                written = os.write(self.bus.master, view)
                view = view[written:]
        # Until the scanner has read it all: a pty holds a few KB.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and pty_holds(self.bus.slave) > 0:
            time.sleep(0.05)
        time.sleep(0.3)
        peak_kib = peak_memory_kib(proc.pid)
        proc.send_signal(signal.SIGINT)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 130, err)
        self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 3, [0]=1 [1]=2 [2]=3 "
                              b"[3]=4\n")
        frames = 2 * 2000 * rounds
        # The pty hands the bytes over in pieces of its own; on a loaded
        # machine its buffer work may pause mid-frame for longer than the
        # silence that ends a frame, and that frame is lost as bytes in no
        # frame. A pause costs a frame or two, never more.
        counts = re.search(rb"heard at 19200-8N1: (\d+) frame\(s\), (\d+) exchange\(s\), "
                           rb"(\d+) CRC failure\(s\), (\d+) byte\(s\) in no frame\n", err)
        self.assertIsNotNone(counts, err)
        heard, exchanges, crc_failures, in_no_frame = map(int, counts.groups())
        self.assertLessEqual(heard, frames)
        self.assertLessEqual(frames - heard, 4, err)
        self.assertLessEqual(frames // 2 - exchanges, 4, err)
        self.assertLessEqual(crc_failures, 4, err)
        self.assertLessEqual(in_no_frame, 4 * len(register_reply(17, [1, 2, 3, 4])), err)
        self.assertIn(b"kortel: interrupted. Found 1 device(s)", err)
        if not sanitized(KORTEL):  # the sanitizer's shadow memory is not the program's
            self.assertLess(peak_kib, 4096, "peak RSS %d KiB" % peak_kib)


def pty_holds(slave):
    """Bytes written on the master side that the scanner has not read yet."""
    held = fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(held, "little")


def simulated_bus(setting, period=50):
    """kortel-sim with a master of its own polling at `setting`: slave 17
    answers two registers from 100, slave 9 refuses function 4 with
    exception 2, nobody answers address 5."""
    return Sim("17=5,7:base=100", "9:exception=2",
               options=["--bus", setting, "--poll-period", str(period), "--poll", "17:3:100:2",
                        "--poll", "9:4:0:1", "--poll", "5:3:0:1"])


class PassiveOnASimulatedBus(unittest.TestCase):
    """The simulator's master polls at one setting; at any other the pty
    carries noise of the same length, as a UART at the wrong setting does."""

    def heard_settings(self, err):
        return [m[0] for m in re.findall(rb"heard at (\S+): \d+ frame\(s\), ([1-9]\d*) exchange",
                                         err)]

    def check_heard(self, out, err, setting):
        # In the order the window happened to hear them.
        self.assertEqual(sorted(out.splitlines()), sorted([
            ("Heard slave  17 at %s: function 3, [100]=5 [101]=7" % setting).encode(),
            ("Heard slave   9 at %s: exception 2 (illegal data address) to function 4 for "
             "register 0" % setting).encode()]))
        self.assertRegex(err, (r"kortel: address 5 at %s was asked \d+ time\(s\) and never "
                               r"answered\n" % setting).encode())
        self.assertEqual(self.heard_settings(err), [setting.encode()])

    def test_the_setting_among_the_eight_of_T(self):
        with simulated_bus("19200-8N1") as sim:
            status, out, err = run_kortel("--passive", "-T", "--listen-time=600", sim.path)
        self.assertEqual(status, 0, err)
        self.check_heard(out, err, "19200-8N1")
        self.assertEqual(sim.requests(), [])  # the simulator's slaves got nothing from us

    def test_the_setting_among_the_32_common_ones(self):
        with simulated_bus("9600-8O1") as sim:
            status, out, err = run_kortel("--passive", "--all-settings", "--listen-time=400",
                                          sim.path, timeout=120)
        self.assertEqual(status, 0, err)
        self.check_heard(out, err, "9600-8O1")
        # Every other setting the pty took heard noise, never a frame pair.
        self.assertGreater(len(re.findall(rb"heard at \S+: ", err)), 8)
        self.assertEqual(sim.requests(), [])

    def test_stop_at_the_first_setting_with_exchanges(self):
        with simulated_bus("38400-8N1") as sim:
            started = time.monotonic()
            status, out, err = run_kortel("--passive", "--all-settings", "-S",
                                          "--listen-time=500", sim.path, timeout=120)
            took = time.monotonic() - started
        self.assertEqual(status, 0, err)
        self.check_heard(out, err, "38400-8N1")
        self.assertIn(b"kortel: stopped (-S). Found 2 device(s)", err)
        # The common settings come first: 38400-8N1 is among the first few.
        self.assertLess(took, 16 * 0.5 + 5)


class PassiveOnSeveralPortsAtOnce(unittest.TestCase):
    def test_the_first_setting_with_exchanges_stops_every_port(self):
        busy, quiet = Bus(), Bus()
        self.addCleanup(busy.close)
        self.addCleanup(quiet.close)
        busy.play(poll_round(), repeat_until=20)
        started = time.monotonic()
        # The four settings of -T a pty takes (it refuses a change of parity
        # alone), a second each on the quiet port, had it gone on.
        status, out, err = run_kortel("--passive", "--parallel", "-S", "-T", "--listen-time=1000",
                                      busy.path, quiet.path)
        took = time.monotonic() - started
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(out.splitlines()), [
            b"Heard slave   9 at 9600-8N1 on %s: exception 2 (illegal data address) to function 4 "
            b"for register 0" % busy.path.encode(),
            b"Heard slave  17 at 9600-8N1 on %s: function 3, [100]=5 [101]=7" % busy.path.encode(),
        ])
        self.assertIn(b"kortel: stopped (-S). Found 2 device(s)", err)
        self.assertLess(took, 3.5)
        self.assertEqual(busy.drain() + quiet.drain(), b"")


def write_request(address, function, field, value):
    """A write of one coil (5), one register (6) or a diagnostic (8): field
    is the coil, the register or the sub-function; its reply is itself."""
    return with_crc(bytes([address, function, field >> 8, field & 0xFF, value >> 8, value & 0xFF]))


def coils_reply(address, bits, function=1):
    data = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        data[i // 8] |= bit << (i % 8)
    return with_crc(bytes([address, function, len(data)]) + bytes(data))


# The functions whose requests look like a reply: a read of 20 coils from
# 768 (the high byte of the start, 3, is the byte count of its reply), the
# single writes and diagnostics, which answer with the request itself, and
# a user function whose frames have no length a listener can tell.
FUNCTIONS_LIKE_THEIR_REPLIES = (1, 5, 6, 8, 65)


class PassiveTellsAReplyFromARepeat(unittest.TestCase):
    """A reply counts only when it begins within -o after its request ended;
    a copy of a request is the master asking again unless the pause after it
    shows a slave's echo; a frame of no told length is never the proof."""

    def test_a_master_asking_a_silent_address_again_never_makes_it_heard(self):
        # The simulator's master asks address 5, where nobody is, twice in a
        # row and then slave 17, every 100 ms: at about -o (100 ms, the
        # default), and well within it (-o 250). A copy is told from an
        # echo by the pace, so a loaded machine must hold up the master for
        # as long as a poll period to spoil it.
        for function in FUNCTIONS_LIKE_THEIR_REPLIES:
            for timeout in ("100", "250"):
                with self.subTest(function=function, timeout=timeout):
                    with Sim("17=1,2", options=["--bus", "19200-8N1", "--poll-period", "100",
                                                "--poll", "5:%d:768:20" % function,
                                                "--poll", "5:%d:768:20" % function,
                                                "--poll", "17:3:0:2"]) as sim:
                        status, out, err = run_kortel("--passive", "-b", "19200", "-o", timeout,
                                                      "--listen-time=1500", sim.path)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 3, [0]=1 [1]=2\n")
                    self.assertIn(b"Found 1 device(s).", err)
                    if function != 65:  # its requests' fate cannot be told
                        self.assertRegex(err, rb"kortel: address 5 at 19200-8N1 was asked \d+ "
                                              rb"time\(s\) and never answered\n")

    def test_a_slave_that_answers_after_the_window_is_not_heard(self):
        # Slave 17 answers 300 ms late: with -o 50 its replies come after
        # the window; with -o 1000 the same replies are heard.
        for function in FUNCTIONS_LIKE_THEIR_REPLIES:
            with self.subTest(function=function):
                for timeout, heard in (("50", False), ("1000", True)):
                    with Sim("17=1,2:delay=300",
                             options=["--bus", "19200-8N1", "--poll-period", "600",
                                      "--poll", "17:%d:768:20" % function]) as sim:
                        status, out, err = run_kortel("--passive", "-b", "19200", "-o", timeout,
                                                      "--listen-time=1600", sim.path)
                    if heard:
                        self.assertEqual(status, 0, err)
                        self.assertTrue(out.startswith(b"Heard slave  17 at 19200-8N1: "), out)
                    else:
                        self.assertEqual((status, out), (1, b""), err)
                        self.assertIn(b"Found 0 device(s).", err)

    def test_a_reply_a_second_and_a_half_late_is_not_heard(self):
        with Sim("17=1,2:delay=1500", options=["--bus", "19200-8N1", "--poll-period", "2000",
                                               "--poll", "17:3:0:2"]) as sim:
            status, out, err = run_kortel("--passive", "-b", "19200", "-o", "50",
                                          "--listen-time=3700", sim.path)
        self.assertEqual((status, out), (1, b""), err)
        self.assertRegex(err, rb"heard at 19200-8N1: \d+ frame\(s\), 0 exchange\(s\)")

    def test_an_echo_in_time_is_a_slaves_reply(self):
        # Slaves 5, 6 and 7 answer a write of a register, a write of a coil
        # and a diagnostic with the request itself, 5 ms after it; the
        # master polls every 100 ms.
        bus = Bus()
        self.addCleanup(bus.close)
        rounds = []
        for request in (write_request(5, 6, 1, 0x1234), write_request(6, 5, 3, 0xFF00),
                        write_request(7, 8, 0, 0xA537)):
            rounds += [(request, 0.005), (request, 0.100)]
        proc, err = start_listening("--passive", "-b", "19200", "--listen-time=1500", bus.path)
        bus.play(rounds, repeat_until=1.5)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"Heard slave   5 at 19200-8N1: function 6, [1]=4660\n"
                              b"Heard slave   6 at 19200-8N1: function 5, [3]=1\n"
                              b"Heard slave   7 at 19200-8N1: function 8 for sub-function 0\n")
        self.assertNotIn(b"never answered", err)

    def test_a_copy_at_the_masters_pace_is_the_master_asking_again(self):
        # Address 5 asked every 80 ms, well within -o, nobody answering;
        # slave 17 answers its own polls in between.
        bus = Bus()
        self.addCleanup(bus.close)
        write = write_request(5, 6, 1, 0x1234)
        script = [(write, 0.080), (write, 0.080), (write, 0.080),
                  (read_registers(17, 100, 2), 0.003), (register_reply(17, [5, 7]), 0.080)]
        proc, err = start_listening("--passive", "-b", "19200", "-o", "250",
                                    "--listen-time=1500", bus.path)
        bus.play(script, repeat_until=1.5)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 3, [100]=5 [101]=7\n")
        self.assertRegex(err, rb"kortel: address 5 at 19200-8N1 was asked \d+ time\(s\) and never "
                              rb"answered\n")


class PassiveReportsEachKindOfExchange(unittest.TestCase):
    def rounds(self, count):
        """Slave 17 polled for registers 0-3 (values changing each round),
        refused register 50, and coils 16-25."""
        script = []
        for r in range(count):
            script += [(read_registers(17, 0, 4), 0.003),
                       (register_reply(17, [r, r + 1, r + 2, r + 3]), 0.020),
                       (read_registers(17, 50, 1), 0.003), (exception_reply(17, 3, 2), 0.020),
                       (read_registers(17, 16, 10, function=1), 0.003),
                       (coils_reply(17, [1, 0, 1, 1, 0, 0, 1, 1, 1, r % 2]), 0.020)]
        return script

    def test_each_kind_once_in_the_order_first_heard_the_table_with_the_latest(self):
        bus = Bus()
        self.addCleanup(bus.close)
        proc, err = start_listening("--passive", "-R", "-b", "19200", "--listen-time=2000",
                                    bus.path)
        bus.play(self.rounds(10))
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 3, [0]=0 [1]=1 [2]=2 [3]=3\n"
                              b"Heard slave  17 at 19200-8N1: exception 2 (illegal data address) "
                              b"to function 3 for register 50\n"
                              b"Heard slave  17 at 19200-8N1: function 1, [16]=1 [17]=0 [18]=1 "
                              b"[19]=1 [20]=0 [21]=0 [22]=1 [23]=1 [24]=1 [25]=0\n")
        rows = [line for line in err.splitlines() if b" Slave  17 at " in line]
        self.assertEqual([row.split(b": ", 1)[1] for row in rows], [
            b"function 3, [0]=9 [1]=10 [2]=11 [3]=12",
            b"exception 2 (illegal data address) to function 3 for register 50",
            b"function 1, [16]=1 [17]=0 [18]=1 [19]=1 [20]=0 [21]=0 [22]=1 [23]=1 [24]=1 [25]=1",
        ])
        self.assertIn(b"Found 1 device(s).", err)

    def test_json_names_a_coil_read_for_what_it_reads(self):
        import json
        bus = Bus()
        self.addCleanup(bus.close)
        proc, err = start_listening("--passive", "--json", "-b", "19200", "--listen-time=1500",
                                    bus.path)
        bus.play(self.rounds(3))
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        heard = [e for e in map(json.loads, out.splitlines()) if e["event"] == "heard"]
        self.assertEqual(heard[2], {"event": "heard", "port": bus.path, "address": 17,
                                    "baud": 19200, "format": "8N1", "function": 1,
                                    "start_coil": 16, "count": 10,
                                    "values": [1, 0, 1, 1, 0, 0, 1, 1, 1, 0]})
        self.assertEqual(len(heard), 3)


def identification_request(address, read_code=1, object_id=0):
    """Read Device Identification: function 43, MEI type 14."""
    return with_crc(bytes([address, 0x2B, 0x0E, read_code, object_id]))


def identification_reply(address, objects, read_code=1):
    """Conformity 0x81, no more to follow, then each object as its id, its
    length and its bytes."""
    body = bytes([address, 0x2B, 0x0E, read_code, 0x81, 0x00, 0x00, len(objects)])
    for number, text in enumerate(objects):
        body += bytes([number, len(text)]) + text
    return with_crc(body)


class PassiveFramesIdentificationByItsObjects(unittest.TestCase):
    def test_an_identification_reply_followed_at_once_is_heard(self):
        # The master asks slave 17 who it is and, 2 ms after the reply,
        # slave 9 for a register: no silence after the identification
        # reply, whose objects alone say where it ends.
        bus = Bus()
        self.addCleanup(bus.close)
        script = [(identification_request(17), 0.003),
                  (identification_reply(17, [b"Acme", b"PX-7", b"1.02"]), 0.002),
                  (read_registers(9, 0, 1), 0.003), (register_reply(9, [42]), 0.040)]
        proc, err = start_listening("--passive", "-b", "19200", "--listen-time=1500", bus.path)
        bus.play(script, repeat_until=1.5)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"Heard slave  17 at 19200-8N1: function 43\n"
                              b"Heard slave   9 at 19200-8N1: function 3, [0]=42\n")
        self.assertRegex(err, rb"kortel: heard at 19200-8N1: \d+ frame\(s\), \d+ exchange\(s\), "
                              rb"0 CRC failure\(s\), 0 byte\(s\) in no frame\n")
        self.assertIn(b"Found 2 device(s).", err)
        self.assertEqual(bus.drain(), b"")


class PassiveListsUnansweredAddressesWithCare(unittest.TestCase):
    def test_a_request_heard_once_names_no_address(self):
        # Among the polls, one frame that passes for a request to address
        # 140 (as bytes of noise now and then do): no line for it.
        bus = Bus()
        self.addCleanup(bus.close)
        stray = read_registers(140, 4660, 3)
        proc, err = start_listening("--passive", "-b", "19200", "--listen-time=1500", bus.path)
        bus.play(poll_round() + [(stray, 0.150)] + poll_round() * 4)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 0, err)
        self.assertNotIn(b"address 140", err)
        self.assertRegex(err, rb"kortel: address 5 at 19200-8N1 was asked \d+ time\(s\) and never "
                              rb"answered\n")

    def test_random_bytes_name_no_address(self):
        # Half a megabyte of random bytes, as fast as the pty takes them,
        # with requests to address 5 among them and nothing answered: no
        # exchange, so no line, whatever the noise passes for.
        import random
        noise = random.Random(29)
        bus = Bus()
        self.addCleanup(bus.close)
        script = []
        for _ in range(64):
            script.append((bytes(noise.randrange(256) for _ in range(8192)), 0.0))
            script.append((read_registers(5, 0, 1), 0.01))
        proc, err = start_listening("--passive", "-b", "19200", "--listen-time=2500", bus.path)
        bus.play(script)
        status, out, err = finish(proc, err)
        self.assertEqual((status, out), (1, b""), err)
        self.assertNotIn(b"never answered", err)


class PassiveTimes(unittest.TestCase):
    def test_hours_are_shown_with_their_hour_and_the_window_counts_down(self):
        bus = Bus()
        self.addCleanup(bus.close)
        proc = subprocess.Popen([KORTEL, "--passive", "--all-settings", "--listen-time=3600000",
                                 bus.path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        import select
        err = b""
        deadline = time.monotonic() + BANNER_TIMEOUT
        while err.count(b" left...") < 2 and time.monotonic() < deadline:
            if not select.select([proc.stderr], [], [], 0.1)[0]:
                continue
            chunk = read_fd(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        proc.send_signal(signal.SIGINT)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 130, err)
        self.assertRegex(err, rb"kortel: listening to \S+ at 32 setting\(s\), 3600000 ms each, "
                              rb"ETA ~32:00:00\n")
        self.assertRegex(err, rb"\n\[1/32\] \S+  \(00:00 elapsed, ~32:00:00 remaining\)\n")
        # The window's time left, rewritten in place each second.
        shown = re.findall(rb"\r\[1/32 \S+\] Listening: (\S+) left\.\.\.    ", err)
        self.assertEqual(shown[:2], [b"1:00:00", b"59:59"])

    def test_a_window_counts_down_once_a_second(self):
        bus = Bus()
        self.addCleanup(bus.close)
        proc, err = start_listening("--passive", "-b", "19200", "--listen-time=3000", bus.path)
        status, out, err = finish(proc, err)
        self.assertEqual(status, 1, err)
        self.assertEqual(re.findall(rb"\rListening: (\S+) left\.\.\.    ", err),
                         [b"00:03", b"00:02", b"00:01"])
        # The line is ended before what follows the window.
        self.assertIn(b"left...    \nkortel: heard at 19200-8N1: ", err)


class PassiveCommandLine(unittest.TestCase):
    def test_refused_command_lines(self):
        cases = [
            (["--passive", "tcp://127.0.0.1:1502"],
             b"Error: --passive listens to serial lines only; tcp://127.0.0.1:1502 is reached "
             b"over the network\n"),
            (["--passive", "--identify", "/dev/null"],
             b"Error: --passive cannot go with --identify: asking a slave who it is sends a "
             b"request\n"),
            (["--passive", "--listen-time=99", "/dev/null"],
             b'Error: --listen-time takes a number of milliseconds from 100 to 3600000, not "99"\n'),
            (["--passive", "--listen-time=3600001", "/dev/null"],
             b'Error: --listen-time takes a number of milliseconds from 100 to 3600000, not '
             b'"3600001"\n'),
            (["--listen-time=500", "/dev/null"], b"Error: --listen-time needs --passive\n"),
            # Options that mean nothing when listening, the first one given.
            (["--passive", "--map", "/dev/null"],
             b"Error: --passive cannot go with --map: mapping a slave's tables sends requests\n"),
            (["--map-tables=coils", "--passive", "/dev/null"],
             b"Error: --passive cannot go with --map-tables: mapping a slave's tables sends "
             b"requests\n"),
            (["--passive", "--map-range=0-9", "/dev/null"],
             b"Error: --passive cannot go with --map-range: mapping a slave's tables sends "
             b"requests\n"),
            (["--passive", "--retries=2", "/dev/null"],
             b"Error: --passive cannot go with --retries: listening sends no request to ask "
             b"again\n"),
            (["--passive", "--exceptions", "--retries=1", "/dev/null"],
             b"Error: --passive cannot go with --exceptions: every exception heard is shown when "
             b"listening\n"),
            (["--input-registers", "--passive", "/dev/null"],
             b"Error: --passive cannot go with --input-registers: listening hears whichever "
             b"function the bus's master asks for\n"),
            # What a request would read and whom it would ask.
            (["--passive", "-c", "5", "/dev/null"],
             b"Error: --passive cannot go with -c: listening hears whichever registers the "
             b"bus's master asks for\n"),
            (["-r100", "--passive", "/dev/null"],
             b"Error: --passive cannot go with -r: listening hears whichever registers the "
             b"bus's master asks for\n"),
            (["--passive", "-f", "3", "-t", "9", "/dev/null"],
             b"Error: --passive cannot go with -f: listening hears every address the bus's "
             b"master asks\n"),
            (["--passive", "-t", "9", "/dev/null"],
             b"Error: --passive cannot go with -t: listening hears every address the bus's "
             b"master asks\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_kortel(*args)
                self.assertEqual(status, 1)
                self.assertEqual(out, b"")
                self.assertEqual(err, message)


if __name__ == "__main__":
    unittest.main()
