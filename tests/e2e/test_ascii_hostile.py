"""Modbus ASCII on a hostile line: whatever a line brings back (text,
NMEA sentences, frames with a wrong LRC, odd digit counts, characters that
are no hex digit, endless lines, CR without LF, a reply cut short, a flood),
no slave is made up of it, none that answers properly among it is missed,
and no wait outlives its bound."""

import os
import random
import threading
import time
import tty
import unittest

from ascii_peer import AsciiPeer, Flood, Trickle, ascii_frame
from expected import found_line
from harness import run_kortel

SETTING = "115200-8N1-ASCII"
VALUE = 1234


def register_reply(address, value=VALUE, lower=False):
    return ascii_frame([address, 3, 2, value >> 8, value & 0xFF], lower)


def printable(seed, length):
    rng = random.Random(seed)
    return bytes(rng.randrange(0x20, 0x7F) for _ in range(length))


# What each address answers; the ones that count as found are FOUND.
HOSTILE = {
    2: printable(2, 300) + b"\r\n",
    3: b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
    4: register_reply(4)[:-4] + b"00\r\n",  # the LRC spoilt
    5: b":0403020\r\n",  # an odd count of digits
    6: b":06030204DZ1E\r\n",  # a character that is no hex digit
    8: b":" + b"0" * 10000 + b"\r\n",  # longer than any frame
    9: register_reply(9)[:-1],  # CR without LF
    10: register_reply(10)[:9],  # cut in the middle
    11: None,  # replaced by the request's own echo below
    15: register_reply(99),  # another address's reply
    16: b":" + printable(16, 40) + b"\r\n",
}
FOUND = {
    7: register_reply(7),
    12: printable(12, 30) + b"\r\n" + register_reply(12),  # strays before the ':'
    13: register_reply(13, lower=True),  # lower-case digits
    14: register_reply(14) + printable(14, 20),  # characters after the LF
}


def answer(address, function, data):
    if address == 11:
        return ascii_frame(bytes([address, function]) + data)
    if address in FOUND:
        return FOUND[address]
    return HOSTILE.get(address)


class HostileAsciiLine(unittest.TestCase):
    def test_no_false_slave_and_none_missed(self):
        with AsciiPeer(answer) as peer:
            status, out, err = run_kortel("--framing=ascii", "-b", "115200", "-d", "8N1", "-f", "1",
                                          "-t", "20", "-o", "100", peer.path)
        self.assertEqual(status, 0, err)
        expected = "".join(found_line(a, SETTING, [VALUE]) for a in sorted(FOUND))
        self.assertEqual(out.decode(), expected)
        self.assertIn(b"Found 4 device(s)", err)
        # Every address was asked, once, in ASCII.
        self.assertEqual([r[0] for r in peer.requests], list(range(1, 21)))

    def test_verbose_counts_every_character_that_came(self):
        with AsciiPeer(answer) as peer:
            status, out, err = run_kortel("-v", "--framing=ascii", "-b", "115200", "-d", "8N1",
                                          "-f", "2", "-t", "4", "-o", "100", peer.path)
        for address in (2, 3, 4):
            self.assertIn((" -- got %d bytes but invalid response\n" % len(HOSTILE[address]))
                          .encode(), err)

    def test_a_flood_ends_each_wait_at_its_deadline(self):
        # From the first request on, the line never falls silent. Each
        # exchange still ends at its deadline: 20 addresses at -o 100 take
        # about two seconds, and the flood lasts far longer.
        flood = Flood(60, (b":" + printable(1, 200) + b"\r\n") * 20)
        with AsciiPeer(lambda address, function, data: flood) as peer:
            began = time.monotonic()
            status, out, err = run_kortel("--framing=ascii", "-b", "115200", "-d", "8N1", "-f", "1",
                                          "-t", "20", "-o", "100", peer.path, timeout=50)
            took = time.monotonic() - began
        self.assertEqual(status, 1, err)  # nothing found
        self.assertEqual(out, b"")
        self.assertLess(took, 30, err)

    def test_a_reply_begun_by_the_timeout_is_waited_for(self):
        # Slave 5's reply begins within the timeout and ends well after it:
        # a frame begun is given the longest frame's time (4.7 s at 1200
        # baud), and taken. Slave 6's first character comes only after the
        # timeout: it is silent. The timeout leaves a loaded machine 300 ms
        # to send the first characters, and the gap inside the reply stays
        # 400 ms short of the second that would end it.
        def late(address, function, data):
            reply = register_reply(address)
            if address == 5:
                return Trickle([reply[:3], reply[3:]], 0.6)
            if address == 6:
                return Trickle([b"", reply], 0.6)
            return None
        with AsciiPeer(late) as peer:
            status, out, err = run_kortel("--framing=ascii", "-b", "1200", "-d", "7E1", "-f", "4",
                                          "-t", "7", "-o", "300", peer.path)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode(), found_line(5, "1200-7E1-ASCII", [VALUE]))


def with_even_parity_bit(frame):
    """The characters of a 7E1 line as 8 data bits read them: the parity bit
    in the top bit."""
    return bytes(c | (bin(c).count("1") & 1) << 7 for c in frame)


class AsciiHeardAtEightDataBits(unittest.TestCase):
    def test_a_7e1_bus_read_at_8n1_is_told_to_speak_ascii(self):
        # A master polls slave 1 and slave 1 answers, the characters as a
        # UART at 8N1 reads a 7E1 line. Nothing of it is an RTU frame.
        exchange = with_even_parity_bit(ascii_frame([1, 3, 0, 0, 0, 1]) + register_reply(1))
        self.assertNotEqual(exchange, ascii_frame([1, 3, 0, 0, 0, 1]) + register_reply(1))
        master, slave = os.openpty()
        tty.setraw(slave)
        stop = threading.Event()

        def poll():
            end = time.monotonic() + 30
            while not stop.is_set() and time.monotonic() < end:
                os.write(master, exchange)
                time.sleep(0.05)
        writer = threading.Thread(target=poll, daemon=True)
        writer.start()
        try:
            status, out, err = run_kortel("--passive", "-b", "9600", "--listen-time", "1000",
                                          os.ttyname(slave))
        finally:
            stop.set()
            writer.join(5)
            os.close(master)
            os.close(slave)
        self.assertNotIn(b"Heard slave", out)
        self.assertRegex(err.decode(), r"kortel: heard at 9600-8N1: \d+ Modbus ASCII frame\(s\): "
                                       r"the line speaks ASCII, listen with --framing=ascii\n")


if __name__ == "__main__":
    unittest.main()
