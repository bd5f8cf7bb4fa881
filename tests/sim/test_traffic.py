"""Chatter and noise on the simulated line, read from the master's end."""

import functools
import os
import re
import select
import signal
import time
import unittest

from simtest import RawMaster, harness

Sim = harness.Sim
request = harness.read_request
with_crc = harness.with_crc

TEXT_BYTES = frozenset([9, 10, 13, *range(32, 127)])


def units(chunks, gap=0.006):
    """Group reads into units: chunks closer than gap belong together. The
    first and last groups may be cut short by the reading window: dropped."""
    groups = []
    last = None
    for at, data in chunks:
        if last is None or at - last > gap:
            groups.append(b"")
        groups[-1] += data
        last = at
    return groups[1:-1]


def split_units(kind, group):
    """A late reader may get two units in one go: cut them apart where the
    kind allows (lines at CR LF, Modbus frames by their byte count)."""
    if kind == "binary":
        return [group]
    if kind == "modbus":
        found = []
        while len(group) >= 3:
            n = group[2] + 5
            found.append(group[:n])
            group = group[n:]
        return found + ([group] if group else [])
    lines = group.split(b"\r\n")
    return [line + b"\r\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])


def modbus_frame_ok(unit):
    return (len(unit) >= 7 and 1 <= unit[0] <= 247 and unit[1] in (3, 4) and unit[2] == len(unit) - 5
            and unit[2] % 2 == 0 and with_crc(unit[:-2]) == unit)


def nmea_ok(unit):
    m = re.fullmatch(rb"\$((?:GP|GN|GL)[A-Z]{3},[ -~]*)\*([0-9A-F]{2})\r\n", unit)
    return bool(m) and functools.reduce(lambda a, b: a ^ b, m.group(1), 0) == int(m.group(2), 16)


def printable_line(unit):
    return re.fullmatch(rb"[ -~]+\r\n", unit) is not None


def text_ok(unit):
    return (printable_line(unit) and not any(bad in unit for bad in (b"rst:", b"ets ", b"load", b"OK\r", b"OK\n"))
            and unit[:2] not in (b"$G", b"AT", b"+C"))


def binary_ok(unit):
    outside = sum(1 for b in unit if b not in TEXT_BYTES)
    no_frame = not any(with_crc(unit[:n - 2]) == unit[:n] for n in range(4, len(unit) + 1))
    return outside * 2 > len(unit) and no_frame


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ChatterTest(unittest.TestCase):
    def read_units(self, kind, seconds=0.6, period=20):
        with Sim(options=["--chatter", "%s:%d" % (kind, period)]) as sim, RawMaster(sim.path) as master:
            found = [unit for group in units(master.read_chunks(seconds)) for unit in split_units(kind, group)]
        self.assertGreater(len(found), seconds * 1000 / period / 2, found)
        return found

    def test_each_unit_is_whole_and_of_its_kind(self):
        checks = {
            "nmea": nmea_ok,
            "at": lambda u: printable_line(u) and (u.startswith((b"AT", b"+C")) or u == b"OK\r\n"),
            "esp": printable_line,
            "modbus": modbus_frame_ok,
            "text": text_ok,
            "binary": binary_ok,
        }
        for kind, check in checks.items():
            with self.subTest(kind=kind):
                found = self.read_units(kind)
                bad = [u for u in found if not check(u)]
                self.assertEqual(bad, [])
                self.assertGreater(len(set(found)), len(found) // 3, "too little variety")

    def test_kinds_carry_their_telltales(self):
        found = self.read_units("at", seconds=0.8)
        self.assertTrue(any(u.startswith(b"AT+C") for u in found))
        self.assertTrue(any(u.startswith(b"+C") for u in found))
        self.assertIn(b"OK\r\n", found)
        esp = b"".join(self.read_units("esp", seconds=0.8))
        for telltale in (b"ets Jun  8 2016", b"rst:0x", b"load:0x", b"ets Jan  8 2013,rst cause:", b"load 0x"):
            self.assertIn(telltale, esp)
        talkers = {u[1:3] for u in self.read_units("nmea", seconds=0.8)}
        self.assertEqual(talkers, {b"GP", b"GN", b"GL"})
        addresses = {u[0] for u in self.read_units("modbus")}
        self.assertGreater(len(addresses), 10)

    def test_seed_changes_the_chatter(self):
        def stream(seed):
            with Sim(options=["--chatter", "modbus:15", "--seed", str(seed)]) as sim, RawMaster(sim.path) as m:
                return units(m.read_chunks(0.4))[:8]
        self.assertNotEqual(stream(1)[:8], stream(2)[:8])

    def test_flood_saturates_the_line(self):
        with Sim(options=["--chatter", "modbus:0"]) as sim, RawMaster(sim.path) as master:
            data = master.read(0.5)
            # a serial line at 115200 baud carries under 6 kB in this time
            self.assertGreater(len(data), 50000)
            # frames back to back; a frame cut by an overrun is skipped
            good = pos = 0
            while pos + 7 <= len(data):
                n = data[pos + 2] + 5
                if modbus_frame_ok(data[pos:pos + n]):
                    good += n
                    pos += n
                else:
                    pos += 1
            self.assertGreater(good, len(data) * 0.9)

    def test_chatter_does_not_spin_while_nobody_reads(self):
        for chatter in ("text:0", "binary:0", "nmea:5"):
            with self.subTest(chatter=chatter), Sim(options=["--chatter", chatter]) as sim:
                time.sleep(0.3)  # the line fills up
                before = cpu_seconds(sim.pid)
                time.sleep(1.0)
                self.assertLess(cpu_seconds(sim.pid) - before, 0.2)

    def test_slaves_answer_amid_chatter(self):
        reply = with_crc([1, 3, 2, 0, 42])
        with Sim("1=42", options=["--chatter", "nmea:3"]) as sim, RawMaster(sim.path) as master:
            for _ in range(5):
                master.send(request(1, 0, 1))
                data = master.read(0.1)
                self.assertIn(reply, data)
                self.assertIn(b"$G", data)


class NoiseTest(unittest.TestCase):
    SLAVES = ("1=1,2", "2=3")
    ROUNDS = [(1, 0, 2), (2, 0, 1), (3, 0, 1)] * 6  # 3 has no slave

    def noise_after_each_request(self, seed):
        """Send ROUNDS; check every reply comes first and whole; return what
        followed each request."""
        extras = []
        with Sim(*self.SLAVES, options=["--noise", "between", "--seed", str(seed)]) as sim, \
                RawMaster(sim.path) as master:
            for address, start, count in self.ROUNDS:
                values = {1: [1, 2], 2: [3]}.get(address)
                expected = with_crc([address, 3, 2 * count] + [b for v in values for b in (0, v)]) if values else b""
                master.send(request(address, start, count))
                got = master.read(1.0 if expected else 0.05, stop_after=len(expected) or None)
                got += master.read(0.05)
                self.assertEqual(got[:len(expected)], expected)
                extras.append(got[len(expected):])
        return extras

    def test_between_never_touches_a_reply(self):
        extras = self.noise_after_each_request(7)
        for burst in extras:
            self.assertLessEqual(len(burst), 6)
        self.assertGreater(sum(1 for burst in extras if burst), len(extras) // 2)
        # after replies and after the request nobody answered alike
        self.assertTrue(any(extras[i] for i in range(2, len(extras), 3)))
        self.assertTrue(any(extras[i] for i in range(0, len(extras), 3)))

    def test_between_follows_the_seed(self):
        first, again, other = (self.noise_after_each_request(seed) for seed in (7, 7, 8))
        # A burst is left out when the master has not read its reply in time
        # (a busy machine: half of them may go), so the runs are compared on
        # the bursts both have, of which there must be several.
        both = [(a, b) for a, b in zip(first, again) if a and b]
        self.assertGreaterEqual(len(both), 4)
        for a, b in both:
            self.assertEqual(a, b)
        self.assertNotEqual(first, other)

    def test_between_holds_back_while_a_reply_is_due(self):
        reply = with_crc([1, 3, 2, 0, 1])
        for seed in range(1, 6):
            with self.subTest(seed=seed), \
                    Sim("1=1:delay=40", options=["--noise", "between", "--seed", str(seed)]) as sim, \
                    RawMaster(sim.path) as master:
                # the burst due soon after the unanswered request must not
                # come while slave 1's reply is pending
                master.send(request(9, 0, 1) + request(1, 0, 1))
                got = master.read(0.5, stop_after=len(reply))
                self.assertEqual(got[:len(reply)], reply)

    def test_between_leaves_a_master_that_reads_late_its_reply_alone(self):
        # A master on a busy machine may read the reply some milliseconds
        # after it came; the burst due soon after the reply must not be
        # there by then, or the one read holds reply and noise together.
        reply = with_crc([1, 3, 2, 0, 1])
        for seed in range(1, 9):
            with self.subTest(seed=seed), \
                    Sim("1=1", options=["--noise", "between", "--seed", str(seed)]) as sim, \
                    RawMaster(sim.path) as master:
                master.send(request(1, 0, 1))
                # The reply comes (a busy machine may take a while to
                # deliver it), and is read 10 ms after it came.
                select.select([master.fd], [], [], 2.0)
                time.sleep(0.01)
                self.assertEqual(os.read(master.fd, 4096), reply)

    def test_between_leaves_out_an_overdue_burst(self):
        # A bus that wakes late (stopped here, busy in real life) may find
        # the master already past its flush and sending the next request; a
        # burst written then would come in front of the next reply. So a
        # burst whose time has long passed is not written at all.
        reply = with_crc([1, 3, 2, 0, 1])
        for seed in range(1, 9):
            with self.subTest(seed=seed), \
                    Sim(*self.SLAVES, options=["--noise", "between", "--seed", str(seed)]) as sim, \
                    RawMaster(sim.path) as master:
                master.send(request(1, 0, 1))
                select.select([master.fd], [], [], 1.0)
                # Stopped with the reply still unread, the bus has either
                # dropped the burst already (a reply was unread) or not yet
                # come to it; it comes to it long after its time, with the
                # reply read.
                os.kill(sim.proc.pid, signal.SIGSTOP)
                try:
                    self.assertEqual(master.read(1.0, stop_after=len(reply)), reply)
                    time.sleep(0.005)
                finally:
                    os.kill(sim.proc.pid, signal.SIGCONT)
                self.assertEqual(master.read(0.03), b"")

    def test_during_gets_inside_trickled_replies(self):
        reply = with_crc([1, 3, 4, 0, 1, 0, 2])
        inside = 0
        with Sim("1=1,2:trickle=5", options=["--noise", "during", "--seed", "3"]) as sim, \
                RawMaster(sim.path) as master:
            for _ in range(6):
                master.read(0.01)
                master.send(request(1, 0, 2))
                got = master.read(0.2)
                # noise only adds bytes: the reply is still there, in order
                it = iter(got)
                self.assertTrue(all(b in it for b in reply), got.hex(" "))
                first = got.find(reply[:1])
                if len(got) > len(reply) and reply not in got:
                    inside += 1
                self.assertGreaterEqual(first, 0)
        self.assertGreater(inside, 0)

    def test_during_goes_on_without_requests(self):
        with Sim(options=["--noise", "during"]) as sim, RawMaster(sim.path) as master:
            chunks = master.read_chunks(0.5)
        self.assertGreater(len(chunks), 10)
        # a late read may catch several bursts at once, but most come alone
        self.assertGreater(sum(1 for _, d in chunks if len(d) <= 6), len(chunks) / 2)


if __name__ == "__main__":
    unittest.main()
