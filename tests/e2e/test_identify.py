"""Who each device is (--identify) and every frame on the port (--trace),
against the simulated bus: the identity lines on standard output and in the
results table, and the trace lines with the reason each reply was refused."""

import json
import os
import re
import socket
import struct
import threading
import unittest

from expected import done, found_line, matches, request_hex, single_banner, start_banner
from harness import Sim, crc16_modbus, hex_line, read_request, run_kortel, with_crc

STAMP = re.compile(r"^\[ *(\d+\.\d{3})\] (.*)$")


def trace_lines(err):
    """The lines of standard error, with each trace line's time taken off:
    [(time or None, text)]."""
    lines = []
    for line in err.decode("latin-1").split("\n"):
        match = STAMP.match(line)
        lines.append((float(match[1]), match[2]) if match else (None, line))
    return lines


def joined_reads(lines, start):
    """The bytes of the "<<" lines from `start` on, up to the next line that
    is not one, and the index after them."""
    data = b""
    i = start
    while i < len(lines) and lines[i][1].startswith("<< "):
        data += bytes.fromhex(lines[i][1][3:])
        i += 1
    return data, i


def identification_request(address, read_code, object_id):
    return hex_line(with_crc([address, 0x2B, 0x0E, read_code, object_id]))


class HostileModbusTcpPeer:
    """A Modbus TCP server on 127.0.0.1 that answers each request with the
    bytes `answer(transaction, unit, pdu)` returns; it serves up to three
    connections, one after the other (a stream that cannot be framed is
    dropped and connected to again), and every wait in it is bounded."""

    def __init__(self, answer):
        self.answer = answer
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(10)
        self.url = "tcp://127.0.0.1:%d" % self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for _ in range(3):
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self._serve_connection(conn)

    def _serve_connection(self, conn):
        with conn:
            conn.settimeout(10)
            data = b""
            for _ in range(1000):
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk
                while len(data) >= 6 and len(data) >= 6 + struct.unpack(">H", data[4:6])[0]:
                    transaction, _, follows, unit = struct.unpack(">HHHB", data[:7])
                    pdu, data = data[7:6 + follows], data[6 + follows:]
                    conn.sendall(self.answer(transaction, unit, pdu))

    def close(self):
        self.server.close()
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def mbap_reply(transaction, unit, pdu, protocol=0, length=None):
    return struct.pack(">HHHB", transaction, protocol, len(pdu) + 1 if length is None else length,
                       unit) + bytes(pdu)


class Identify(unittest.TestCase):
    SLAVES = ("5=1:vendor=Acme:product=PM-100:revision=v2",
              "6=2:vendor=Acme:product=X:revision=1:url=http%3A//a:name=Meter:model=M:"
              "application=Feeder 7:id_per_reply=2",
              "7=3:server_id=0AFF4142",
              "8=4",
              "9=5:vendor=A%22c%5Cm%1B[2J%FF:revision=R")
    TEXTS = {5: 'vendor "Acme", product "PM-100", revision "v2"',
             6: 'vendor "Acme", product "X", revision "1", url "http://a", name "Meter", '
                'model "M", application "Feeder 7"',
             7: "server id 0A FF 41 42",
             8: "not available",
             # The quote, the backslash, the escape sequence and 0xFF are shown
             # as \xHH; the missing product is left out with its label.
             9: 'vendor "A\\x22c\\x5Cm\\x1B[2J\\xFF", revision "R"'}

    def test_identity_lines_after_each_slave_and_in_the_table(self):
        with Sim(*self.SLAVES) as sim:
            rc, out, err = run_kortel("--identify", "-R", "-f", "5", "-t", "9", "-o", "200",
                                      sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        expected_out = ""
        table = ""
        for address, text in self.TEXTS.items():
            expected_out += found_line(address, "115200-8N1", [address - 4])
            expected_out += "Identity of slave %3d: %s\n" % (address, text)
            table += "  %-16s  Slave %3d at 115200-8N1: [0]=%d\n    %s\n" % (
                sim.path, address, address - 4, text)
        self.assertEqual(out.decode(), expected_out)
        self.assertTrue(matches("\n\n=== Scan results ===\n" + table + done(5),
                                err.decode()[err.decode().index("\n\n=== Scan"):]), err[-600:])
        # What was asked of each: the basic stream; for 6 the regular one too,
        # in pages of two objects; Report Server ID where no object came.
        def asked(address):
            return [r for r in requests if r.startswith("%02X " % address) and r[3:5] != "03"]
        self.assertEqual(asked(5), [identification_request(5, 1, 0)])
        self.assertEqual(asked(6), [identification_request(6, 1, 0), identification_request(6, 1, 2),
                                    identification_request(6, 2, 0), identification_request(6, 2, 2),
                                    identification_request(6, 2, 4), identification_request(6, 2, 6)])
        server_id = hex_line(with_crc([7, 0x11]))
        self.assertEqual(asked(7), [identification_request(7, 1, 0), server_id])
        self.assertEqual(asked(8), [identification_request(8, 1, 0), hex_line(with_crc([8, 0x11]))])

    def test_a_server_id_as_long_as_a_frame_holds(self):
        # A byte count of 251: a PDU of 253 bytes, the most there is, and
        # an RTU frame of 256.
        longest = bytes(range(1, 252))
        text = "server id " + " ".join("%02X" % b for b in longest)
        with Sim("5=1:server_id=" + longest.hex()) as sim:
            rc, out, _ = run_kortel("--identify", "-f", "5", "-t", "5", "-o", "100", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), found_line(5, "115200-8N1", [1])
                         + "Identity of slave   5: %s\n" % text)
        self.assertEqual(requests[-1], hex_line(with_crc([5, 0x11])))

        # Through a Modbus TCP gateway, written here: 260 bytes in the frame.
        def answer(transaction, unit, pdu):
            if pdu[0] == 0x11:
                return mbap_reply(transaction, unit, [0x11, 251] + list(longest))
            if pdu[0] == 0x03:
                return mbap_reply(transaction, unit, [3, 2, 0, unit])
            return mbap_reply(transaction, unit, [pdu[0] | 0x80, 1])
        with HostileModbusTcpPeer(answer) as peer:
            rc, out, _ = run_kortel("--identify", "--json", "-f", "7", "-t", "7", "-o", "100",
                                    peer.url)
        self.assertEqual(rc, 0)
        slave = json.loads(out.decode().split("\n")[0])
        self.assertEqual((slave["address"], slave["values"], slave["server_id"]),
                         (7, [7], text[len("server id "):]))

    def test_replies_a_scanner_must_survive(self):
        cases = [("overrun", "server id 01"), ("mei", "server id 01"), ("endless", 'vendor "V"')]
        for fault, text in cases:
            with self.subTest(fault=fault), \
                    Sim("5=1:vendor=V:server_id=01:id_fault=" + fault) as sim:
                rc, out, _ = run_kortel("--identify", "-f", "5", "-t", "5", "-o", "200", sim.path)
                requests = sim.requests()
            self.assertEqual(rc, 0)
            self.assertEqual(out.decode(), found_line(5, "115200-8N1", [1])
                             + "Identity of slave   5: %s\n" % text)
            # A stream that never ends is followed for 8 requests, no more.
            self.assertLessEqual(len([r for r in requests if r[3:5] == "2B"]), 8)

    def test_identification_changes_nothing_that_counts(self):
        with Sim("5=1", "6:exception=2") as sim:
            plain = run_kortel("--exceptions", "-f", "4", "-t", "7", "-o", "200", sim.path)
            asked = run_kortel("--exceptions", "--identify", "-f", "4", "-t", "7", "-o", "200",
                               sim.path)
        self.assertEqual(plain[0], asked[0])
        self.assertEqual(asked[1].decode(),
                         found_line(5, "115200-8N1", [1]) + "Identity of slave   5: not available\n"
                         + "Found slave   6 at 115200-8N1: exception 2 (illegal data address)\n"
                         + "Identity of slave   6: not available\n")
        self.assertTrue(asked[2].endswith(b"Found 2 device(s).\n"))


class Trace(unittest.TestCase):
    def test_answered_refused_and_silent_addresses(self):
        with Sim("5=42", "6=7:badcrc", "8=1:from=3", "9=2:count=9") as sim:
            rc, out, err = run_kortel("--trace", "-f", "5", "-t", "9", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, found_line(5, "115200-8N1", [42]).encode()))
        lines = trace_lines(err)
        texts = [t for _, t in lines]
        self.assertEqual("\n".join(texts[:6]) + "\n", start_banner(5, 9)
                         + single_banner(sim.path, "115200-8N1", 5, 9, 200))
        i = texts.index("[1/5] Trying address 5...")
        # Address 5: the request out, the reply in, taken.
        self.assertEqual(texts[i + 1], ">> " + request_hex(5))
        reply, i = joined_reads(lines, i + 2)
        self.assertEqual(reply, with_crc([5, 3, 2, 0, 42]))
        self.assertEqual(texts[i], "")  # the newline before the found slave
        # Address 6: a reply with a spoilt CRC, and both CRCs named.
        self.assertEqual(texts[i + 1], "[2/5] Trying address 6...")
        self.assertEqual(texts[i + 2], ">> " + request_hex(6))
        reply, i = joined_reads(lines, i + 3)
        good = crc16_modbus(bytes([6, 3, 2, 0, 7]))
        self.assertEqual(reply, bytes([6, 3, 2, 0, 7, good & 0xFF, (good >> 8) ^ 0xFF]))
        self.assertEqual(texts[i], "-- CRC mismatch: carried %04X, computed %04X"
                         % (good ^ 0xFF00, good))
        # Address 7: nothing at all.
        self.assertEqual(texts[i + 1:i + 4], ["[3/5] Trying address 7...", ">> " + request_hex(7),
                                              "-- no answer within the timeout"])
        # Address 8: another slave's frame.
        self.assertEqual(texts[i + 4:i + 6], ["[4/5] Trying address 8...", ">> " + request_hex(8)])
        reply, i = joined_reads(lines, i + 6)
        self.assertEqual(reply, with_crc([3, 3, 2, 0, 1]))
        self.assertEqual(texts[i], "-- wrong address 3")
        # Address 9: a byte count of 9 announces 14 bytes; 7 came.
        self.assertEqual(texts[i + 1:i + 3], ["[5/5] Trying address 9...", ">> " + request_hex(9)])
        reply, i = joined_reads(lines, i + 3)
        self.assertEqual(len(reply), 7)
        self.assertEqual(texts[i], "-- length mismatch: expected 14 bytes, got 7")
        self.assertTrue(matches(done(1), "\n".join(texts[i + 1:])), texts[i + 1:])
        # Times since the port was opened, in order, within the run.
        stamps = [t for t, _ in lines if t is not None]
        self.assertEqual(stamps, sorted(stamps))
        self.assertLess(stamps[-1], 5 * 1000.0)

    def test_a_reply_from_another_address_is_named_for_its_address(self):
        # Address 1 answers the probes of 2 and 3: a reply to a read of one
        # register holds 03 and 02 whatever its values. It comes whole, and
        # byte by byte as a slow adapter hands it over.
        for trickle in ("", ":trickle=3"):
            with self.subTest(trickle=trickle), \
                    Sim("2=5:from=1" + trickle, "3=6:from=1" + trickle) as sim:
                rc, out, err = run_kortel("--trace", "-f", "2", "-t", "3", "-o", "60", sim.path)
            self.assertEqual((rc, out), (1, b""))
            lines = trace_lines(err)
            texts = [t for _, t in lines]
            for n, address, value in ((1, 2, 5), (2, 3, 6)):
                i = texts.index("[%d/2] Trying address %d..." % (n, address))
                self.assertEqual(texts[i + 1], ">> " + request_hex(address))
                reply, j = joined_reads(lines, i + 2)
                self.assertEqual(reply, with_crc([1, 3, 2, 0, value]))
                self.assertEqual(texts[j], "-- wrong address 1")

    def test_a_refused_modbus_tcp_reply_is_named_for_its_field(self):
        good = [3, 2, 0, 7]
        answers = {
            1: lambda t: mbap_reply(t, 1, good, protocol=1),
            2: lambda t: mbap_reply(t ^ 0x8000, 2, good),
            3: lambda t: mbap_reply(t, 9, good),
            4: lambda t: mbap_reply(t, 4, [4, 2, 0, 7]),
            5: lambda t: mbap_reply(t, 5, good, length=1),
            6: lambda t: mbap_reply(t, 6, good),
        }
        reasons = {1: "-- wrong protocol identifier 1", 2: "-- wrong transaction %d",
                   3: "-- wrong unit 9", 4: "-- wrong function 4", 5: "-- wrong length 1"}
        with HostileModbusTcpPeer(lambda t, unit, _: answers[unit](t)) as peer:
            rc, out, err = run_kortel("--trace", "-t", "6", "-o", "100", peer.url)
        self.assertEqual((rc, out), (0, b"Found slave   6 at tcp: [0]=7\n"))
        lines = trace_lines(err)
        texts = [t for _, t in lines]
        for unit, reason in reasons.items():
            i = texts.index("[%d/6] Trying address %d..." % (unit, unit))
            request = bytes.fromhex(texts[i + 1][3:])
            transaction = struct.unpack(">H", request[:2])[0]
            self.assertEqual(request[2:], bytes([0, 0, 0, 6, unit, 3, 0, 0, 0, 1]))
            reply, j = joined_reads(lines, i + 2)
            self.assertEqual(reply, answers[unit](transaction))
            self.assertEqual(texts[j], reason.replace("%d", str(transaction ^ 0x8000)))
        i = texts.index("[6/6] Trying address 6...")
        _, j = joined_reads(lines, i + 2)
        self.assertEqual(texts[j], "")  # taken: the newline before the found slave

    def test_echo_and_strays_are_named(self):
        with Sim("5=42:junk=00FF", options=["--echo-split", "3"]) as sim:
            rc, out, err = run_kortel("--trace", "-f", "5", "-t", "6", "-o", "200", sim.path)
        self.assertEqual((rc, out), (0, found_line(5, "115200-8N1", [42]).encode()))
        texts = [t for _, t in trace_lines(err)]
        i = texts.index("[1/2] Trying address 5...")
        self.assertEqual(texts[i + 1], ">> " + request_hex(5))
        reply, j = joined_reads(trace_lines(err), i + 2)
        # What was read, piece by piece, is the echo, the junk and the reply.
        self.assertEqual(reply, read_request(5, 0, 1) + b"\x00\xff" + with_crc([5, 3, 2, 0, 42]))
        self.assertEqual(texts[j:j + 2], ["-- echo of the request skipped",
                                          "-- 2 byte(s) in no frame skipped"])
        k = texts.index("[2/2] Trying address 6...")
        self.assertEqual(texts[k + 1], ">> " + request_hex(6))
        echo, m = joined_reads(trace_lines(err), k + 2)
        self.assertEqual(echo, read_request(6, 0, 1))
        self.assertEqual(texts[m:m + 2], ["-- echo of the request skipped",
                                          "-- no answer within the timeout"])

    def test_the_documents_show_the_time_as_the_trace_does(self):
        # The time since the port was opened, in 8 columns with 3 decimals.
        with Sim("5=42") as sim:
            _, _, err = run_kortel("--trace", "-f", "5", "-t", "6", "-o", "20", sim.path)
        stamps = re.findall(r"^(\[[^\]]*\]) (?:>>|<<|--) ", err.decode(), re.M)
        self.assertGreaterEqual(len(stamps), 4)
        for stamp in stamps:
            self.assertRegex(stamp, r"^\[[ \d]{3}\d\.\d{3}\]$")
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        for document in ("README.md", os.path.join("doc", "kortel.1")):
            with open(os.path.join(top, document), encoding="utf-8") as f:
                shown = re.findall(r"^ *(\[ *\d+\.\d+\]) (?:>>|<<|\\?-\\?-) ", f.read(), re.M)
            self.assertGreaterEqual(len(shown), 3, document)
            for stamp in shown:
                self.assertRegex(stamp, r"^\[[ \d]{3}\d\.\d{3}\]$", document)

    def test_without_the_option_nothing_is_traced(self):
        with Sim("5=42") as sim:
            _, _, err = run_kortel("-v", "-f", "5", "-t", "6", "-o", "20", sim.path)
        self.assertNotIn(b">>", err)
        self.assertNotIn(b"<<", err)
        self.assertEqual([t for t, _ in trace_lines(err) if t is not None], [])


if __name__ == "__main__":
    unittest.main()
