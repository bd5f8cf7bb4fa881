"""Who a slave says it is: Report Server ID (function 0x11), checked byte by
byte against frames laid out here with this file's own CRC, and against
mbpoll as an independent master."""

import subprocess
import time
import unittest

from simtest import MBPOLL, RawMaster, harness

Sim = harness.Sim
with_crc = harness.with_crc
read_request = harness.read_request


def server_id_request(address):
    """ADDR 11 CRC: Report Server ID."""
    return with_crc([address, 0x11])


def server_id_reply(address, data):
    """ADDR 11 COUNT DATA CRC."""
    return with_crc([address, 0x11, len(data), *data])


def spoiled(frame):
    """frame with the high byte of its CRC inverted, as badcrc sends it."""
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


def exchange(test, sim, master, cases):
    """Send each request, compare what comes back with the expected bytes,
    then check the request log holds every request in order."""
    for req, expected in cases:
        with test.subTest(request=req.hex(" ")):
            got = master.transact(req, len(expected), timeout=1.0 if expected else 0.15)
            test.assertEqual(got.hex(" "), expected.hex(" "))
    test.assertEqual(sim.requests(), [harness.hex_line(req) for req, _ in cases])


def mbpoll_report(path, address, timeout=1.0):
    """mbpoll -u (Report Server ID); returns its output, stdout and stderr
    together (it exits 0 even when the slave refuses)."""
    cmd = [MBPOLL, "-m", "rtu", "-b", "115200", "-P", "none", "-d", "8", "-s", "1", "-a", str(address),
           "-u", "-1", "-o", str(timeout), path]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return (proc.stdout + proc.stderr).decode("utf-8", "replace")


class ReportServerIdTest(unittest.TestCase):
    def test_check_vectors(self):
        # written out in full once; mbpoll's log below shows the same request CRC
        with Sim("1:server_id=2AFF") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 11 C0 2C"), 7).hex(" "), "01 11 02 2a ff e2 1c")
        with Sim("1=7") as sim, RawMaster(sim.path) as master:
            self.assertEqual(master.transact(bytes.fromhex("01 11 C0 2C"), 5).hex(" "), "01 91 01 8c 50")

    def test_replies(self):
        longest = bytes(range(250))
        cases = [
            # slave, request, expected reply
            ("1:server_id=2AFF", server_id_request(1), server_id_reply(1, b"\x2a\xff")),
            ("2:server_id=00", server_id_request(2), server_id_reply(2, b"\x00")),
            ("3:server_id=" + longest.hex(), server_id_request(3), server_id_reply(3, longest)),
            # no server_id=: the function is unknown to it
            ("4=1,2", server_id_request(4), with_crc([4, 0x91, 1])),
            # exception=, only= and count= concern the reads alone
            ("5=9:server_id=4B:exception=4:only=4:count=9", server_id_request(5), server_id_reply(5, b"\x4b")),
            ("5=9:server_id=4B:exception=4:only=4:count=9", read_request(5, 0, 1), with_crc([5, 0x83, 1])),
            # the reply options apply as they do to a read
            ("6:server_id=0102:from=9:junk=00:extra=EEFF", server_id_request(6),
             b"\x00" + server_id_reply(9, b"\x01\x02") + b"\xee\xff"),
            ("7:server_id=0102:badcrc", server_id_request(7), spoiled(server_id_reply(7, b"\x01\x02"))),
            ("8:badcrc:from=10", server_id_request(8), spoiled(with_crc([10, 0x91, 1]))),
            ("11:server_id=01:silent", server_id_request(11), b""),
            ("12:server_id=01:line=9600-8N1", server_id_request(12), b""),  # the master is at 115200
            ("1:server_id=2AFF", server_id_request(13), b""),  # nobody at 13
            # the register reads are as they were
            ("2:server_id=00", read_request(2, 0, 1), with_crc([2, 3, 2, 0, 0])),
        ]
        slaves = sorted({slave for slave, _, _ in cases})
        with Sim(*slaves) as sim, RawMaster(sim.path) as master:
            exchange(self, sim, master, [(req, expected) for _, req, expected in cases])

    def test_mbpoll_reads_it(self):
        # libmodbus takes the second byte for the run status (FF: on)
        with Sim("1:server_id=2AFF6B6F7274656C", "2=5", "3:server_id=07") as sim:
            out = mbpoll_report(sim.path, 1)
            self.assertRegex(out, r"Length: 8\s+Id\s*: 0x2A\s+Status: On\s+Data\s*: kortel\s")
            self.assertIn("Illegal function", mbpoll_report(sim.path, 2))
            self.assertIn("timed out", mbpoll_report(sim.path, 4, timeout=0.2))
            # mbpoll computes the CRCs itself: the log shows them verbatim
            self.assertEqual(sim.requests(), [harness.hex_line(server_id_request(a)) for a in (1, 2, 4)])

    def test_delay_and_trickle(self):
        expected = server_id_reply(1, b"\x2a\xff\x01")
        with Sim("1:server_id=2AFF01:delay=200:trickle=20") as sim, RawMaster(sim.path) as master:
            start = time.monotonic()
            master.send(server_id_request(1))
            chunks = master.read_chunks(3.0, stop_after=len(expected))
            self.assertEqual(b"".join(d for _, d in chunks).hex(" "), expected.hex(" "))
            self.assertGreaterEqual(chunks[0][0] - start, 0.19)
            self.assertGreaterEqual(chunks[-1][0] - start, 0.19 + 0.02 * (len(expected) - 1) * 0.95)
            self.assertGreaterEqual(len(chunks), len(expected) // 2)


class RecognitionTest(unittest.TestCase):
    """Which bytes make a request of the new length."""

    def test_requests_among_other_bytes(self):
        good = server_id_request(1)
        reply = server_id_reply(1, b"\x2a")
        read = read_request(1, 0, 1)
        read_reply = with_crc([1, 3, 2, 0, 5])
        cases = [
            # what the master sends, what comes back, the requests logged
            (b"\x00\xff\x01" + good, reply, [good]),
            (good[:-1] + bytes([good[-1] ^ 1]), b"", []),
            (good[:3], b"", []),
            (good + good, reply + reply, [good, good]),
            (good + read, reply + read_reply, [good, read]),
            # the start of a read, too short yet to be checked, before it:
            # the whole request behind is answered without waiting for more
            (read[:2] + good, reply, [good]),
            (read[:3] + good, reply, [good]),
            (read[:5] + good, reply, [good]),
        ]
        for sent, expected, logged in cases:
            with self.subTest(sent=sent.hex(" ")), Sim("1=5:server_id=2A") as sim, RawMaster(sim.path) as master:
                got = master.transact(sent, len(expected), timeout=1.0 if expected else 0.15)
                self.assertEqual(got.hex(" "), expected.hex(" "))
                self.assertEqual(sim.requests(), [harness.hex_line(r) for r in logged])


if __name__ == "__main__":
    unittest.main()
