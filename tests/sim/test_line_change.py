"""A reply that goes out after the master has changed the line's setting:
on a real line it is noise, and so it must be on the simulated one."""

import time
import unittest

from simtest import RawMaster, harness, input_request, set_line

Sim = harness.Sim
request = harness.read_request
with_crc = harness.with_crc

# Long enough for the test to change the line after the request was seen,
# even on a busy machine.
DELAY_MS = 600


def identification_size(data, start):
    """The size of the identification reply at data[start:] as a master
    frames it, by the length of each object; None when data ends first."""
    at = start + 8
    if at > len(data):
        return None
    for _ in range(data[start + 7]):
        if at + 2 > len(data):
            return None
        at += 2 + data[at + 1]
    return at + 2 - start


def read_replies_in(data):
    """Every run of data that a master could take for a reply with a good
    CRC: to a read (function 3 or 4 with its byte count), to Report Server ID
    (function 0x11 with its byte count), to Read Device Identification
    (function 0x2B with its objects), or their exception reply."""
    found = []
    for start in range(len(data) - 2):
        function = data[start + 1]
        if function in (3, 4, 0x11):
            size = data[start + 2] + 5
        elif function == 0x2B:
            size = identification_size(data, start)
            if size is None:
                continue
        elif function in (0x83, 0x84, 0x91, 0xAB):
            size = 5
        else:
            continue
        frame = data[start:start + size]
        if len(frame) == size and with_crc(frame[:-2]) == frame:
            found.append(frame)
    return found


class LateReplyTest(unittest.TestCase):
    def late_reply(self, slave, req, line, changes, expected_len, options=()):
        """Send req at line, apply changes once the simulator has logged it,
        return what came back."""
        with Sim(slave, options=list(options)) as sim, RawMaster(sim.path, **line) as master:
            sent_at = time.monotonic()
            master.send(req)
            self.assertEqual(len(sim.wait_requests(1)), 1)
            for change in changes:
                set_line(master.fd, **change)
            self.assertLess(time.monotonic() - sent_at, DELAY_MS / 1000 * 0.8,
                            "the line changed too late to test anything")
            return master.read(3.0, stop_after=expected_len) + master.read(0.05)

    def test_late_reply_after_a_line_change(self):
        late = "delay=%d" % DELAY_MS
        reply = with_crc([1, 3, 2, 0, 42])
        cases = [
            # slave, request, line at the request, changes after it, reply, garbled
            ("1=42:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=19200)], reply, True),
            ("1:input=7:" + late, input_request(1, 0, 1), dict(baud=19200), [dict(baud=19200, stop_bits=2)],
             with_crc([1, 4, 2, 0, 7]), True),
            ("1=42:junk=00:extra=AA:" + late, request(1, 0, 1), dict(baud=38400), [dict(baud=38400, parity="O")],
             b"\x00" + reply + b"\xaa", True),
            ("1:exception=2:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=115200)],
             with_crc([1, 0x83, 2]), True),
            ("1=42:line=9600-8N1:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=115200)], reply, True),
            ("1:server_id=2AFF:" + late, with_crc([1, 0x11]), dict(baud=9600), [dict(baud=19200)],
             with_crc([1, 0x11, 2, 0x2A, 0xFF]), True),
            ("1:" + late, with_crc([1, 0x11]), dict(baud=9600), [dict(baud=19200)], with_crc([1, 0x91, 1]), True),
            ("1:vendor=V:model=Mo:" + late, with_crc([1, 0x2B, 0x0E, 2, 0]), dict(baud=9600), [dict(baud=19200)],
             with_crc([1, 0x2B, 0x0E, 2, 0x82, 0, 0, 2, 0, 1, ord("V"), 5, 2, ord("M"), ord("o")]), True),
            ("1:" + late, with_crc([1, 0x2B, 0x0E, 1, 0]), dict(baud=9600), [dict(baud=19200)],
             with_crc([1, 0xAB, 1]), True),
            # the setting at the moment of writing is what counts
            ("1=42:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=19200), dict(baud=9600)], reply,
             False),
            ("1=42:" + late, request(1, 0, 1), dict(baud=9600), [], reply, False),
            # a change of something the pty does not keep or a master's
            # reading mode is no other line
            ("1=42:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=9600, parity="E")], reply, False),
            ("1=42:" + late, request(1, 0, 1), dict(baud=9600), [dict(baud=9600, vmin=1)], reply, False),
        ]
        for slave, req, line, changes, expected, garbled in cases:
            with self.subTest(slave=slave, line=line, changes=changes):
                got = self.late_reply(slave, req, line, changes, len(expected))
                if garbled:
                    self.assertEqual(len(got), len(expected), got.hex(" "))
                    self.assertNotEqual(got, expected)
                    self.assertEqual(read_replies_in(got), [])
                else:
                    self.assertEqual(got.hex(" "), expected.hex(" "))

    def test_a_trickled_reply_is_garbled_from_the_change_on(self):
        expected = with_crc([1, 3, 6, 0, 1, 0, 2, 0, 3])
        with Sim("1=1,2,3:trickle=80") as sim, RawMaster(sim.path, baud=9600) as master:
            master.send(request(1, 0, 3))
            head = master.read(3.0, stop_after=3)
            set_line(master.fd, baud=19200)
            got = head + master.read(3.0, stop_after=len(expected) - len(head)) + master.read(0.2)
        self.assertGreaterEqual(len(head), 3)
        self.assertLess(len(head), len(expected))
        self.assertEqual(head, expected[:len(head)])
        self.assertEqual(len(got), len(expected), got.hex(" "))
        self.assertNotEqual(got, expected)
        self.assertEqual(read_replies_in(got), [])

    def test_a_trickled_reply_is_whole_again_once_the_line_is_back(self):
        expected = with_crc([1, 3, 2, 0, 9])
        with Sim("1=9:trickle=250") as sim, RawMaster(sim.path, baud=9600) as master:
            master.send(request(1, 0, 1))
            head = master.read(3.0, stop_after=2)
            head_at = time.monotonic()
            set_line(master.fd, baud=19200)  # before the third byte
            changed_at = time.monotonic()
            middle = master.read(3.0, stop_after=1)
            set_line(master.fd, baud=9600)  # long before the last two
            tail = master.read(3.0, stop_after=len(expected) - len(head) - len(middle)) + master.read(0.3)
        self.assertLess(changed_at - head_at, 0.2, "too slow to change the line between two bytes")
        got = head + middle + tail
        self.assertEqual(len(got), len(expected), got.hex(" "))
        self.assertEqual(head, expected[:2])
        self.assertNotEqual(got, expected)
        self.assertEqual(got[-2:], expected[-2:])

    def test_garbled_bytes_follow_the_seed(self):
        count = 10
        expected_len = 5 + 2 * count

        def garbled(seed):
            got = self.late_reply("1=1,2,3,4,5,6,7,8,9,10:delay=%d" % DELAY_MS, request(1, 0, count),
                                  dict(baud=9600), [dict(baud=19200)], expected_len, options=["--seed", str(seed)])
            self.assertEqual(len(got), expected_len)
            return got

        first, again, other = garbled(5), garbled(5), garbled(6)
        self.assertEqual(first, again)
        self.assertNotEqual(first, other)

    def test_helper_finds_replies(self):
        # the check above must see a reply wherever it lies in the bytes
        reply = with_crc([1, 3, 2, 0, 42])
        self.assertEqual(read_replies_in(b"\x00\xff" + reply + b"\x01"), [reply])
        self.assertEqual(read_replies_in(bytes.fromhex("11 84 02 C3 04")), [bytes.fromhex("11 84 02 C3 04")])
        self.assertEqual(read_replies_in(reply[:-1] + bytes([reply[-1] ^ 1])), [])
        server_id = with_crc([1, 0x11, 2, 0x2A, 0xFF])
        self.assertEqual(read_replies_in(b"\x11" + server_id), [server_id])
        self.assertEqual(read_replies_in(bytes.fromhex("01 91 01 8C 50")), [bytes.fromhex("01 91 01 8C 50")])
        ident = with_crc([1, 0x2B, 0x0E, 1, 0x81, 0, 0, 1, 0, 2, 0x41, 0x42])
        self.assertEqual(read_replies_in(b"\x2b\x00" + ident + b"\x00"), [ident])
        self.assertEqual(read_replies_in(ident[:-3]), [])


if __name__ == "__main__":
    unittest.main()
