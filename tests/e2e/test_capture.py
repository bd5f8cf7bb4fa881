"""--capture=FILE: what a scan sent and received, in a pcapng file that
tshark decodes as Modbus RTU, one interface per port. The file is read
twice over: by a reader of the pcapng format written here from its
definition, and by tshark with the User DLTs entry a user sets up, so that
unit ids, function codes, register values and each frame's port are checked
by a decoder that owes nothing to kortel. Also: a capture through a Modbus
TCP gateway (the frames in RTU form), identification exchanges, ports swept
at once, a file that cannot be created, one that cannot be written, a
symbolic link, a named pipe read live by tshark or by a reader that stalls,
and runs ended by a signal or by a reader that closed standard output,
whose capture is still whole."""

import collections
import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from harness import KORTEL, SIM, Sim, cooked, hex_line, read_request, run_kortel, with_crc
from sim_gateway import SimGateway

TSHARK = shutil.which("tshark")
# Wireshark's preferences, User DLTs: link type 147 (User 0) is Modbus RTU.
USER_DLT = 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""'
CRC_GOOD = "1"  # mbrtu.crc16.status when the CRC was checked and is right
CRC_BAD = "0"  # ... and is wrong


Interface = collections.namedtuple("Interface", "linktype snaplen name")
# time: seconds since the epoch; us: the same in whole microseconds, as the
# file holds it; wire: the frame's length on the wire; on: its interface.
Record = collections.namedtuple("Record", "time us data wire on")

SECTION_HEADER, INTERFACE, ENHANCED_PACKET = 0x0A0D0D0A, 1, 6


def parse_pcapng(data):
    """(interfaces, records, whole) of a pcapng file written in this
    machine's byte order, read by the format's definition: blocks of a
    type, a total length (a multiple of 4), a body and the length again; a
    section header (byte-order magic 0x1A2B3C4D, version 1.0), interfaces
    (link type, reserved, snapshot length, options of a code, a length and
    a value padded to 4, if_name being code 2), and enhanced packets
    (interface, timestamp high and low, length kept, length on the wire,
    the bytes padded to 4). whole is False when the data ends inside a
    block."""
    interfaces, records = [], []
    at = 0
    while at < len(data):
        if len(data) - at < 12:
            return interfaces, records, False
        kind, length = struct.unpack_from("=II", data, at)
        if length < 12 or length % 4 or at + length > len(data) \
                or struct.unpack_from("=I", data, at + length - 4)[0] != length:
            return interfaces, records, False
        body = data[at + 8:at + length - 4]
        if kind == SECTION_HEADER:
            magic, major, minor = struct.unpack_from("=IHH", body)
            if (magic, major, minor) != (0x1A2B3C4D, 1, 0):
                raise AssertionError("section header %x %d.%d" % (magic, major, minor))
        elif kind == INTERFACE:
            linktype, _, snaplen = struct.unpack_from("=HHI", body)
            name, option = None, 8
            while option + 4 <= len(body):
                code, size = struct.unpack_from("=HH", body, option)
                option += 4
                if code == 0:
                    break
                if code == 2:
                    name = body[option:option + size].decode("utf-8", "surrogateescape")
                option += (size + 3) & ~3
            interfaces.append(Interface(linktype, snaplen, name))
        elif kind == ENHANCED_PACKET:
            on, high, low, kept, wire = struct.unpack_from("=IIIII", body)
            us = (high << 32) | low
            records.append(Record(us / 1e6, us, body[20:20 + kept], wire, on))
        at += length
    return interfaces, records, True


def read_pcapng(path):
    with open(path, "rb") as f:
        return parse_pcapng(f.read())


def decoded(path, *fields):
    """tshark's fields of each record, as tuples of text ("" where the
    record has no such field; values of a repeated field joined by ",")."""
    cmd = [TSHARK, "-r", path, "-o", USER_DLT, "-o", "mbrtu.crc_verification:TRUE",
           "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a"]
    for field in fields:
        cmd += ["-e", field]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("tshark failed (%d): %s" % (proc.returncode, proc.stderr.decode()))
    return [tuple(line.split("\t")) for line in proc.stdout.decode().splitlines()]


def registers_reply(address, values, function=3):
    data = [address, function, 2 * len(values)]
    for v in values:
        data += [v >> 8, v & 0xFF]
    return with_crc(data)


def exception_reply(address, code, function=3):
    return with_crc([address, function | 0x80, code])


def wall_now():
    return time.clock_gettime(time.CLOCK_REALTIME)


class CaptureTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kortel-capture-")
        self.path = os.path.join(self.tmp, "bus.pcap")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assertInterfaces(self, interfaces, records, ports):
        # One interface per port of the run, in its order, named by the
        # port as given, carrying LINKTYPE_USER0; every record on one.
        self.assertEqual([i.name for i in interfaces], list(ports))
        self.assertEqual({i.linktype for i in interfaces}, {147})
        self.assertTrue(all(i.snaplen >= 256 for i in interfaces))
        self.assertTrue(all(r.on < len(interfaces) for r in records))

    def assertTimesWithin(self, records, before, after):
        times = [r.time for r in records]
        self.assertEqual(times, sorted(times), "records out of time order")
        # The wall clock at each frame: inside the run, to within the
        # microsecond the clocks were matched at, and some slack.
        self.assertGreaterEqual(times[0], before - 0.01)
        self.assertLessEqual(times[-1], after + 0.01)


@unittest.skipUnless(TSHARK, "tshark is not installed")
class ScanCaptured(CaptureTestCase):
    def test_a_bus_with_values_an_exception_and_silence_as_tshark_decodes_it(self):
        # Slaves 2 and 5 answer with values, 3 with exception 2; 1, 4 and 6
        # are silent. Behind an echoing adapter each request comes back
        # first, and is a frame of its own in the capture.
        replies = {2: registers_reply(2, [5, 6]), 3: exception_reply(3, 2),
                   5: registers_reply(5, [65535, 0x1234])}
        for options in ([], ["--echo"]):
            with self.subTest(options=options):
                with Sim("2=5,6", "3:exception=2", "5=65535,0x1234", options=options) as sim:
                    before = wall_now()
                    rc, out, _ = run_kortel("--capture=" + self.path, "--exceptions", "-t", "6",
                                            "-c", "2", "-o", "100", sim.path)
                    after = wall_now()
                    requests = sim.requests()
                self.assertEqual(rc, 0)
                self.assertEqual(out.count(b"Found slave"), 3)
                expected = []
                for address in range(1, 7):
                    expected.append(read_request(address, 0, 2))
                    if options:
                        expected.append(read_request(address, 0, 2))
                    if address in replies:
                        expected.append(replies[address])
                interfaces, records, whole = read_pcapng(self.path)
                self.assertInterfaces(interfaces, records, [sim.path])
                self.assertTrue(whole)
                self.assertEqual([r.data for r in records], expected)
                self.assertEqual([r.wire for r in records], [len(e) for e in expected])
                self.assertTimesWithin(records, before, after)
                # One request record per address asked, as the bus saw them.
                sent = [r.data for r in records if len(r.data) == 8]
                self.assertEqual(len(sent), 6 * (2 if options else 1))
                self.assertEqual(requests, [hex_line(read_request(a, 0, 2)) for a in range(1, 7)])

                rows = decoded(self.path, "mbrtu.unit_id", "modbus.func_code",
                               "modbus.regval_uint16", "modbus.exception_code",
                               "mbrtu.crc16.status")
                want = []
                for address in range(1, 7):
                    want += [(str(address), "3", "", "", CRC_GOOD)] * (2 if options else 1)
                    if address == 2:
                        want.append(("2", "3", "5,6", "", CRC_GOOD))
                    elif address == 3:
                        want.append(("3", "3", "", "2", CRC_GOOD))
                    elif address == 5:
                        want.append(("5", "3", "65535,4660", "", CRC_GOOD))
                self.assertEqual(rows, want)

    def test_identification_exchanges_are_captured(self):
        with Sim("4=7:vendor=Acme:product=Widget:revision=2.1") as sim:
            rc, out, _ = run_kortel("--capture=" + self.path, "--identify", "-f", "4", "-t", "4",
                                    "-o", "200", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertIn(b"Acme", out)
        _, records, whole = read_pcapng(self.path)
        self.assertTrue(whole)
        # Every request was answered: requests and replies alternate, the
        # requests being those the slave received.
        frames = [r.data for r in records]
        self.assertEqual([hex_line(f) for f in frames[0::2]], requests)
        self.assertEqual(len(frames), 2 * len(requests))
        self.assertGreater(len(requests), 1)
        # tshark names unit and function of each (it leaves the objects of
        # an identification reply on a serial line undecoded); the objects
        # are in the reply's bytes.
        rows = decoded(self.path, "mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status")
        self.assertEqual(rows, [("4", str(f[1] & 0x7F), CRC_GOOD) for f in frames])
        self.assertEqual([r[1] for r in rows[:4]], ["3", "3", "43", "43"])
        identification = frames[3]
        for text in (b"Acme", b"Widget", b"2.1"):
            self.assertIn(bytes([len(text)]) + text, identification)

    def test_a_modbus_tcp_gateway_is_captured_in_rtu_form(self):
        # Units 1 and 7 answer; the gateway answers every other unit with
        # exception 11. The requests are captured as RTU frames with their
        # CRC, the replies with the CRC computed for them.
        with SimGateway(SIM, "tcp", "1=42", "7=1,2") as gw:
            before = wall_now()
            rc, out, _ = run_kortel("--capture=" + self.path, "-t", "8", "-c", "2", "-o", "300",
                                    gw.url)
            after = wall_now()
            asked = len(gw.requests())
        self.assertEqual(rc, 0)
        self.assertEqual(out.count(b"Found slave"), 2)
        self.assertEqual(asked, 8)
        expected = []
        for unit in range(1, 9):
            expected.append(read_request(unit, 0, 2))
            expected.append({1: registers_reply(1, [42, 0]),
                             7: registers_reply(7, [1, 2])}.get(unit, exception_reply(unit, 11)))
        interfaces, records, whole = read_pcapng(self.path)
        self.assertInterfaces(interfaces, records, [gw.url])
        self.assertTrue(whole)
        self.assertEqual([r.data for r in records], expected)
        self.assertTimesWithin(records, before, after)
        rows = decoded(self.path, "mbrtu.unit_id", "modbus.func_code", "modbus.regval_uint16",
                       "modbus.exception_code", "mbrtu.crc16.status")
        want = []
        for unit in range(1, 9):
            want.append((str(unit), "3", "", "", CRC_GOOD))
            want.append((str(unit), "3", {1: "42,0", 7: "1,2"}.get(unit, ""),
                         "" if unit in (1, 7) else "11", CRC_GOOD))
        self.assertEqual(rows, want)


class CaptureNotCreated(CaptureTestCase):
    def test_the_run_ends_before_any_port_is_opened(self):
        directory = os.path.join(self.tmp, "a dir")
        os.mkdir(directory)
        cases = (
            (os.path.join(self.tmp, "missing", "bus.pcap"),
             os.path.join(self.tmp, "missing", "bus.pcap"), "No such file or directory"),
            (os.path.join(self.tmp, "missing\x1b[2J", "bus.pcap"),
             os.path.join(self.tmp, "missing\\x1B[2J", "bus.pcap"), "No such file or directory"),
            (directory, directory, "Is a directory"),
        )
        for path, shown, why in cases:
            with self.subTest(path=path), Sim("1=1") as sim:
                rc, out, err = run_kortel("--capture=" + path, "-t", "3", sim.path)
                time.sleep(0.2)  # a request sent would be logged by now
                requests = sim.requests()
            self.assertEqual((rc, out), (1, b""))
            self.assertEqual(err.decode("latin-1"),
                             "kortel: cannot create capture file %s: %s\n" % (shown, why))
            self.assertEqual(requests, [])
            self.assertFalse(os.path.exists(path) and not os.path.isdir(path))


@unittest.skipUnless(os.access("/dev/full", os.W_OK), "no /dev/full here")
class CaptureNotWritten(CaptureTestCase):
    def test_a_full_disk_is_said_once_and_the_scan_goes_on(self):
        # Every address answers 125 registers: the capture's buffer fills
        # some way into the scan, its write fails, and the scan carries on
        # to the last address without another word about it.
        with Sim(*(str(a) for a in range(1, 248))) as sim:
            rc, out, err = run_kortel("--capture=/dev/full", "-c", "125", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out.count(b"Found slave"), 247)
        self.assertEqual(len(requests), 247)
        message = b"kortel: cannot write capture file /dev/full: No space left on device\n"
        self.assertEqual(err.count(message), 1)
        # Said when the buffer first filled, well before the end.
        self.assertLess(err.index(message), err.index(b"[247/247]"))
        self.assertTrue(err.endswith(b"Found 247 device(s).\n"))


class CaptureOfARunCutShort(CaptureTestCase):
    def request_records(self, records):
        # Replies to a read of one register are 7 bytes; requests are 8.
        return [hex_line(r.data) for r in records if len(r.data) == 8]

    def test_a_signal_ends_the_run_and_the_capture_is_whole(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), Sim("1=7", "3=9") as sim, \
                    open(os.path.join(self.tmp, "out"), "wb") as out:
                proc = subprocess.Popen([KORTEL, "--capture=" + self.path, "-o", "100", sim.path],
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.DEVNULL)
                try:
                    self.assertGreaterEqual(len(sim.wait_requests(6, timeout=30)), 6)
                    proc.send_signal(sig)
                    rc = proc.wait(30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                time.sleep(0.3)  # a request sent at the end is logged by now
                requests = sim.requests()
            self.assertEqual(rc, 128 + sig)
            _, records, whole = read_pcapng(self.path)
            self.assertTrue(whole)
            self.assertEqual(self.request_records(records), requests)
            frames = [r.data for r in records]
            self.assertIn(registers_reply(1, [7]), frames)
            self.assertIn(registers_reply(3, [9]), frames)

    def test_a_reader_that_closed_standard_output_ends_the_run_and_the_capture_is_whole(self):
        # Slave 1's line is read and the reader goes; address 2 keeps a
        # second of silence, in which the wait sees the pipe closed, and the
        # run ends there.
        with Sim("1=11", "3=33") as sim:
            read_end, write_end = os.pipe()
            try:
                proc = subprocess.Popen([KORTEL, "--capture=" + self.path, "-t", "10", "-o",
                                         "1000", sim.path], stdin=subprocess.DEVNULL,
                                        stdout=write_end, stderr=subprocess.DEVNULL)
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
            rc = proc.wait(60)
            time.sleep(0.3)
            requests = sim.requests()
        self.assertEqual(rc, 2)
        self.assertEqual(requests, [hex_line(read_request(a, 0, 1)) for a in (1, 2)])
        _, records, whole = read_pcapng(self.path)
        self.assertTrue(whole)
        self.assertEqual([r.data for r in records],
                         [read_request(1, 0, 1), registers_reply(1, [11]), read_request(2, 0, 1)])


@unittest.skipUnless(TSHARK, "tshark is not installed")
class ListeningCaptured(CaptureTestCase):
    def test_every_frame_heard_as_tshark_decodes_it(self):
        # The simulator's own master polls; the scanner only listens. What
        # it heard is the bus's polling, whole frames, in order.
        with Sim("17=5,7:base=100", "9:exception=2",
                 options=["--bus", "19200-8N1", "--poll-period", "40", "--poll", "17:3:100:2",
                          "--poll", "9:4:0:1", "--poll", "5:3:0:1"]) as sim:
            before = wall_now()
            rc, out, err = run_kortel("--passive", "--listen-time=1500", "-b", "19200",
                                      "--capture=" + self.path, sim.path)
            after = wall_now()
        self.assertEqual(rc, 0, err)
        interfaces, records, whole = read_pcapng(self.path)
        self.assertInterfaces(interfaces, records, [sim.path])
        self.assertTrue(whole)
        self.assertTimesWithin(records, before, after)
        exchanges = {
            read_request(17, 100, 2): registers_reply(17, [5, 7]),
            read_request(9, 0, 1, function=4): exception_reply(9, 2, function=4),
            read_request(5, 0, 1): None,
        }
        frames = [r.data for r in records]
        # The window may open inside a frame: from the first request on,
        # the records are the polling exactly.
        first = next(i for i, f in enumerate(frames) if f in exchanges)
        polled = frames[first:]
        expected = []
        while len(expected) < len(polled):
            for request, reply in exchanges.items():
                expected.append(request)
                if reply is not None:
                    expected.append(reply)
        offset = expected.index(polled[0])
        expected = (expected * 2)[offset:offset + len(polled)]
        # The last may have been cut by the window's end.
        self.assertEqual(polled[:-1], expected[:-1])
        self.assertGreater(len(polled), 20)

        rows = decoded(self.path, "mbrtu.unit_id", "modbus.func_code", "modbus.regval_uint16",
                       "modbus.exception_code", "mbrtu.crc16.status")[first:-1]
        self.assertIn(("17", "3", "5,7", "", CRC_GOOD), rows)
        self.assertIn(("9", "4", "", "2", CRC_GOOD), rows)
        self.assertIn(("5", "3", "", "", CRC_GOOD), rows)
        self.assertEqual({row[4] for row in rows}, {CRC_GOOD})

    def test_bytes_in_no_frame_are_what_tshark_decodes_as_unknown_functions(self):
        # A line of plain text chatter only: every record is bytes that
        # form no frame. tshark takes each for a frame all the same, its
        # first byte for the unit and its second for the function (none it
        # knows), with an incorrect CRC, and not for a malformed packet.
        with Sim(options=["--chatter", "text:30"]) as sim:
            run_kortel("--passive", "--listen-time=1000", "-b", "19200",
                       "--capture=" + self.path, sim.path)
        _, records, whole = read_pcapng(self.path)
        self.assertTrue(whole)
        self.assertGreater(len(records), 10)
        rows = decoded(self.path, "mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status",
                       "_ws.malformed", "_ws.col.Info")
        self.assertEqual(len(rows), len(records))
        known = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43}
        for record, row in zip(records, rows):
            with self.subTest(record=record.data):
                self.assertNotIn(record.data[1], known)
                self.assertEqual(row[:4], (str(record.data[0]), str(record.data[1]), CRC_BAD, ""))
                self.assertIn("Unknown function", row[4])


def scan_frames(last, replies, count=1):
    """The frames a scan of addresses 1 to `last` for `count` registers puts
    on the line: each request, then its reply where `replies` (address:
    frame) has one."""
    frames = []
    for address in range(1, last + 1):
        frames.append(read_request(address, 0, count))
        if address in replies:
            frames.append(replies[address])
    return frames


@unittest.skipUnless(TSHARK, "tshark is not installed")
class CaptureOfEachPort(CaptureTestCase):
    def test_each_frame_sits_on_its_ports_interface_as_tshark_shows_it(self):
        # One port, and two swept at once: the frames of each port, in
        # order, on an interface named by its path, each decoded by
        # tshark's Modbus RTU dissector.
        buses = (("2=5", "4=7"), ("1=11", "3=33"))
        replies = ({2: registers_reply(2, [5]), 4: registers_reply(4, [7])},
                   {1: registers_reply(1, [11]), 3: registers_reply(3, [33])})
        for count in (1, 2):
            with self.subTest(ports=count), contextlib.ExitStack() as stack:
                sims = [stack.enter_context(Sim(*slaves)) for slaves in buses[:count]]
                paths = [sim.path for sim in sims]
                rc, out, err = run_kortel("--capture=" + self.path, "-t", "5", "-o", "500",
                                          *(["--parallel"] if count > 1 else []), *paths)
                self.assertEqual(rc, 0, err)
                interfaces, records, whole = read_pcapng(self.path)
                self.assertTrue(whole)
                self.assertInterfaces(interfaces, records, paths)
                rows = decoded(self.path, "frame.interface_id", "frame.interface_name",
                               "mbrtu.unit_id", "modbus.func_code", "modbus.regval_uint16",
                               "mbrtu.crc16.status")
                self.assertEqual(len(rows), len(records))
                for on, path in enumerate(paths):
                    expected = scan_frames(5, replies[on])
                    self.assertEqual([r.data for r in records if r.on == on], expected)
                    want = [(str(on), path, str(f[0]), "3",
                             str(f[3] << 8 | f[4]) if len(f) == 7 else "", CRC_GOOD)
                            for f in expected]
                    self.assertEqual([row for row in rows if row[1] == path], want)
                self.assertEqual({row[1] for row in rows}, set(paths))

    def test_the_times_of_ports_swept_at_once_never_go_back(self):
        # Four buses whose every address answers: about 2000 frames handed
        # over by four threads, each stamped no earlier than the one before.
        with contextlib.ExitStack() as stack:
            sims = [stack.enter_context(Sim(*(str(a) for a in range(1, 248))))
                    for _ in range(4)]
            # Every slave answers: a long timeout costs nothing, and a busy
            # machine cannot make one of them late.
            rc, _, err = run_kortel("--capture=" + self.path, "--parallel", "-o", "1000",
                                    *[sim.path for sim in sims], timeout=120)
        self.assertEqual(rc, 0, err)
        interfaces, records, whole = read_pcapng(self.path)
        self.assertTrue(whole)
        self.assertEqual(len(interfaces), 4)
        self.assertEqual([sum(1 for r in records if r.on == on) for on in range(4)],
                         [2 * 247] * 4)
        back = [i for i in range(1, len(records)) if records[i].us < records[i - 1].us]
        self.assertEqual(back, [])
        # tshark reads the file in the same order.
        deltas = [row[0] for row in decoded(self.path, "frame.time_delta")]
        self.assertFalse([d for d in deltas if d.startswith("-")])


class CaptureNotFollowed(CaptureTestCase):
    def test_a_symbolic_link_is_refused_before_anything_is_sent(self):
        target = os.path.join(self.tmp, "notes.txt")
        with open(target, "wb") as f:
            f.write(b"keep me\n")
        nothing = os.path.join(self.tmp, "nothing")
        for name, to in (("to-a-file.pcapng", target), ("to-nothing.pcapng", nothing)):
            link = os.path.join(self.tmp, name)
            os.symlink(to, link)
            with self.subTest(link=name), Sim("1=1") as sim:
                rc, out, err = run_kortel("--capture=" + link, "-t", "3", sim.path)
                time.sleep(0.2)  # a request sent would be logged by now
                requests = sim.requests()
            self.assertEqual((rc, out, requests), (1, b"", []))
            self.assertEqual(err.decode(),
                             "kortel: refusing capture file %s: it is a symbolic link\n" % link)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")
        self.assertFalse(os.path.lexists(nothing))


def port_settings(path, change=None):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return change(fd) if change else termios.tcgetattr(fd)
    finally:
        os.close(fd)


def wait_stopped(pid, timeout=10):
    """Waits until the process is stopped (state T), so that the signals
    sent next are all pending when it goes on."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.01)
    raise AssertionError("the scanner did not stop")


class CaptureToAStalledReader(CaptureTestCase):
    """A named pipe whose reader opened it and then stopped reading, as a
    Wireshark window may: the run never waits for it."""

    def stalled_pipe(self, name):
        """A named pipe held by a reader that never reads, holding a page
        at most, so that kortel's buffer is what fills."""
        path = os.path.join(self.tmp, name)
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        fcntl.fcntl(reader, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        return path, reader

    @staticmethod
    def held(reader):
        """What the pipe holds, once its writer has gone."""
        data = b""
        while True:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def dropped(self, err, path):
        lines = re.findall(rb"kortel: capture file (.*): (\d+) frame\(s\) dropped, its reader did "
                           rb"not keep up\n", err)
        self.assertEqual([name for name, _ in lines], [path.encode()], err)
        return int(lines[0][1])

    def test_the_run_ends_as_usual_and_says_how_many_frames_its_reader_missed(self):
        # 247 slaves of 125 registers: some 80 KiB of frames, more than the
        # pipe and the 64 KiB buffer hold.
        all_answer = {a: registers_reply(a, [a] + [0] * 124) for a in range(1, 248)}
        for as_json in (False, True):
            with self.subTest(json=as_json):
                path, reader = self.stalled_pipe("live-%d" % as_json)
                with Sim(*("%d=%d" % (a, a) for a in range(1, 248))) as sim:
                    rc, out, err = run_kortel("--capture=" + path, "-c", "125", "-o", "1000",
                                              *(["--json"] if as_json else []), sim.path)
                self.assertEqual(rc, 0, err)
                dropped = self.dropped(err, path)
                self.assertLess(err.index(b"dropped"), err.index(b"kortel: done in"))
                interfaces, records, _ = parse_pcapng(self.held(reader))
                self.assertEqual([i.name for i in interfaces], [sim.path])
                # What reached the reader is the file's beginning; every
                # frame that did not is counted.
                expected = scan_frames(247, all_answer, count=125)
                self.assertGreater(len(records), 0)
                self.assertGreater(dropped, 0)
                self.assertEqual([r.data for r in records], expected[:len(records)])
                self.assertEqual(len(records) + dropped, len(expected))
                if not as_json:
                    self.assertEqual(out.count(b"Found slave"), 247)
                    continue
                events = [json.loads(line) for line in out.splitlines()]
                self.assertEqual(sum(e["event"] == "slave" for e in events), 247)
                self.assertEqual(events[-2], {"event": "capture", "file": path,
                                              "dropped_frames": dropped})
                self.assertEqual(events[-1]["event"], "done")

    def test_a_signal_ends_the_run_within_one_wait(self):
        path, _ = self.stalled_pipe("live")
        with Sim(*("%d=%d" % (a, a) for a in range(1, 248))) as sim, \
                open(os.path.join(self.tmp, "err"), "w+b") as err:
            # Five sweeps of the bus: the buffer is full long before the end.
            proc = subprocess.Popen([KORTEL, "--capture=" + path, "-c", "125",
                                     "--bauds=115200,57600,38400,19200,9600", sim.path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
            try:
                self.assertGreaterEqual(len(sim.wait_requests(400, timeout=60)), 400)
                signalled = time.monotonic()
                proc.send_signal(signal.SIGINT)
                rc = proc.wait(30)
                took = time.monotonic() - signalled
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            err.seek(0)
            text = err.read()
        self.assertEqual(rc, 130, text)
        self.assertGreater(self.dropped(text, path), 0)
        self.assertIn(b"kortel: interrupted.", text)
        # One exchange, and half a second for the buffer's last bytes, with
        # room for a busy machine.
        self.assertLess(took, 5)

    def test_a_second_signal_puts_every_port_back_before_the_process_ends(self):
        for parallel in (False, True):
            with self.subTest(parallel=parallel), contextlib.ExitStack() as stack:
                path, _ = self.stalled_pipe("live-%d" % parallel)
                sims = [stack.enter_context(Sim("1=1")) for _ in range(2 if parallel else 1)]
                before = [port_settings(sim.path, cooked) for sim in sims]
                proc = subprocess.Popen([KORTEL, "--capture=" + path, "-o", "200",
                                         *(["--parallel"] if parallel else []),
                                         *[sim.path for sim in sims]],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                try:
                    for sim in sims:
                        self.assertGreaterEqual(len(sim.wait_requests(2, timeout=30)), 2)
                    # Held still, it takes both signals at once when it goes
                    # on: the second finds the first's stop not yet served,
                    # and ends the process in its handler.
                    os.kill(proc.pid, signal.SIGSTOP)
                    wait_stopped(proc.pid)
                    os.kill(proc.pid, signal.SIGINT)
                    os.kill(proc.pid, signal.SIGTERM)
                    os.kill(proc.pid, signal.SIGCONT)
                    _, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                after = [port_settings(sim.path) for sim in sims]
                self.assertIn(proc.returncode, (130, 143))
                self.assertNotIn(b"kortel: interrupted", err)
                self.assertEqual(after, before)


@unittest.skipUnless(TSHARK, "tshark is not installed")
class LiveCapture(CaptureTestCase):
    def test_tshark_reading_the_named_pipe_live_decodes_every_frame(self):
        # As "wireshark -k -i FIFO" does: the reader opens the pipe first,
        # and reads until the run closes it.
        path = os.path.join(self.tmp, "live")
        os.mkfifo(path)
        fields = ["frame.interface_name", "mbrtu.unit_id", "modbus.func_code",
                  "modbus.regval_uint16", "mbrtu.crc16.status"]
        cmd = [TSHARK, "-i", path, "-o", USER_DLT, "-o", "mbrtu.crc_verification:TRUE",
               "-T", "fields", "-E", "separator=/t"]
        for field in fields:
            cmd += ["-e", field]
        reader = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            with Sim("2=5", "4=7") as sim:
                # Until the reader has the pipe open, the run refuses it.
                for _ in range(300):
                    rc, out, err = run_kortel("--capture=" + path, "-t", "5", "-o", "500",
                                              sim.path)
                    if b"No such device or address" not in err or reader.poll() is not None:
                        break
                    time.sleep(0.1)
            shown, why = reader.communicate(timeout=60)
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.communicate()
        self.assertEqual(reader.returncode, 0, why)
        self.assertEqual(rc, 0, err)
        expected = scan_frames(5, {2: registers_reply(2, [5]), 4: registers_reply(4, [7])})
        want = [(sim.path, str(f[0]), "3", str(f[3] << 8 | f[4]) if len(f) == 7 else "",
                 CRC_GOOD) for f in expected]
        self.assertEqual([tuple(line.split("\t")) for line in shown.decode().splitlines()], want)


if __name__ == "__main__":
    unittest.main()
