"""--capture=FILE: what a scan sent and received, in a pcap file that tshark
decodes as Modbus RTU. The file is read twice over: by a reader of the
classic pcap format written here from its definition, and by tshark with
the User DLTs entry a user sets up, so that unit ids, function codes and
register values are checked as sent by a decoder that owes nothing to
kortel. Also: a capture through a Modbus TCP gateway (the frames in RTU
form), identification exchanges, a file that cannot be created, one that
cannot be written, and runs ended by a signal or by a reader that closed
standard output, whose capture is still whole."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from harness import KORTEL, SIM, Sim, hex_line, read_request, run_kortel, with_crc
from sim_gateway import SimGateway

TSHARK = shutil.which("tshark")
# Wireshark's preferences, User DLTs: link type 147 (User 0) is Modbus RTU.
USER_DLT = 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""'
CRC_GOOD = "1"  # mbrtu.crc16.status when the CRC was checked and is right


def read_pcap(path):
    """(header fields, records, whole) of a classic pcap file written in
    this machine's byte order: the header as (magic, major, minor, thiszone,
    sigfigs, snaplen, linktype), each record as (seconds since the epoch,
    bytes, length on the wire); whole is False when the file ends inside a
    record."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack("=IHHiIII", data[:24])
    records = []
    at = 24
    while at + 16 <= len(data):
        seconds, micros, kept, wire = struct.unpack("=IIII", data[at:at + 16])
        at += 16
        if at + kept > len(data):
            return header, records, False
        records.append((seconds + micros / 1e6, data[at:at + kept], wire))
        at += kept
    return header, records, at == len(data)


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

    def assertPcapHeader(self, header):
        # Microsecond timestamps in this machine's order, version 2.4, UTC,
        # snapshot length 65535, LINKTYPE_USER0.
        self.assertEqual(header, (0xA1B2C3D4, 2, 4, 0, 0, 65535, 147))

    def assertTimesWithin(self, records, before, after):
        times = [t for t, _, _ in records]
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
                header, records, whole = read_pcap(self.path)
                self.assertPcapHeader(header)
                self.assertTrue(whole)
                self.assertEqual([data for _, data, _ in records], expected)
                self.assertEqual([wire for _, _, wire in records], [len(e) for e in expected])
                self.assertTimesWithin(records, before, after)
                # One request record per address asked, as the bus saw them.
                sent = [data for _, data, _ in records if len(data) == 8]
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
        _, records, whole = read_pcap(self.path)
        self.assertTrue(whole)
        # Every request was answered: requests and replies alternate, the
        # requests being those the slave received.
        frames = [data for _, data, _ in records]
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
        header, records, whole = read_pcap(self.path)
        self.assertPcapHeader(header)
        self.assertTrue(whole)
        self.assertEqual([data for _, data, _ in records], expected)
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
        return [hex_line(data) for _, data, _ in records if len(data) == 8]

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
            _, records, whole = read_pcap(self.path)
            self.assertTrue(whole)
            self.assertEqual(self.request_records(records), requests)
            frames = [data for _, data, _ in records]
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
        _, records, whole = read_pcap(self.path)
        self.assertTrue(whole)
        self.assertEqual([data for _, data, _ in records],
                         [read_request(1, 0, 1), registers_reply(1, [11]), read_request(2, 0, 1)])


if __name__ == "__main__":
    unittest.main()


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
        header, records, whole = read_pcap(self.path)
        self.assertPcapHeader(header)
        self.assertTrue(whole)
        self.assertTimesWithin(records, before, after)
        exchanges = {
            read_request(17, 100, 2): registers_reply(17, [5, 7]),
            read_request(9, 0, 1, function=4): exception_reply(9, 2, function=4),
            read_request(5, 0, 1): None,
        }
        frames = [data for _, data, _ in records]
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
