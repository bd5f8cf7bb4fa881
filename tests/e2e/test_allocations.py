"""Nothing is allocated once the scan has started: the scanner's heap calls,
counted by a preloaded shim, are the same for a scan of 10 addresses as for
one of 247, with several slaves found on a plan of four baud rates, and the
same again when nothing is found at all; and with a capture file that is
written out many times over. Anything the scan allocated per address, per
probe, per slave found, per row of the results table or per frame captured
would make the counts differ."""

import os
import subprocess
import tempfile
import unittest

from expected import found_line
from harness import KORTEL, Sim, run_kortel, sanitized
from test_passive import Bus, finish, poll_round, start_listening

SHIM = os.environ.get("KORTEL_ALLOC_COUNT_LIB", "")
# Slaves inside the first ten addresses and beyond them; one answers only
# at 9600 baud.
SLAVES = ("3=11,12", "7=0x7777:line=9600-8N1", "100=1,2", "200=65535", "247=5")
BAUDS = ("9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1")


def read_counts(path):
    """The heap calls the shim counted, by name."""
    if not os.path.exists(path):
        raise AssertionError("the counting shim was not loaded")
    with open(path) as f:
        return dict((name, int(n)) for name, n in (line.split() for line in f))


@unittest.skipUnless(SHIM, "KORTEL_ALLOC_COUNT_LIB is not set")
@unittest.skipIf(sanitized(KORTEL), "the sanitizer's allocator replaces the one counted")
class NoAllocationWhileScanning(unittest.TestCase):
    def counted_scan(self, sim, *args):
        # The found lines show that each scan did its work, so no slave may
        # go missing on a busy machine: there a pseudo-terminal and the
        # simulated bus have been seen to take over 30 ms to answer, so
        # each address gets 100 ms.
        return self.counted_run("-B", "-o", "100", "-c", "2", *args, sim.path)

    def counted_run(self, *args):
        """A run with the shim preloaded: its status, output and heap counts."""
        with tempfile.TemporaryDirectory(prefix="kortel-alloc-") as tmp:
            counts_path = os.path.join(tmp, "counts")
            rc, out, err = run_kortel(*args, timeout=240,
                                      env={"LD_PRELOAD": SHIM, "ALLOC_COUNT_FILE": counts_path})
            return (rc, out, err) + (read_counts(counts_path),)

    def test_counts_do_not_grow_with_the_addresses_or_the_slaves_found(self):
        # Three scans, the last of four times 247 addresses, outlast the
        # simulator's usual lifetime.
        with Sim(*SLAVES, options=["--lifetime", "300"]) as sim:
            rc10, out10, err10, ten = self.counted_scan(sim, "-t", "10")
            rc0, out0, _, none = self.counted_scan(sim, "-f", "11", "-t", "20")
            rc247, out247, err247, all_ = self.counted_scan(sim)

        # The scans did what they were meant to: 5 rows found in the first
        # ten addresses, none in the next ten, 17 in all 247.
        def rows(found):
            return "".join(found_line(a, line, values) for line in BAUDS
                           for a, values, only in found if only in (None, line))
        first_ten = [(3, [11, 12], None), (7, [0x7777, 0], "9600-8N1")]
        beyond = [(100, [1, 2], None), (200, [65535, 0], None), (247, [5, 0], None)]
        self.assertEqual((rc10, out10), (0, rows(first_ten).encode()))
        self.assertEqual((rc0, out0), (1, b""))
        self.assertEqual((rc247, out247), (0, rows(sorted(first_ten + beyond, key=lambda s: s[0])).encode()))
        self.assertIn(b"=== Scan results ===", err247)
        self.assertTrue(err10.endswith(b"Found 5 device(s).\n") and err247.endswith(b"Found 17 device(s).\n"))

        # Whatever the run allocates at its start, the longer scans do not
        # add a single call.
        self.assertEqual(ten, all_)
        self.assertEqual(ten, none)
        print("\nheap calls per run (10, 0-slave and 247-address scans):", ten, none, all_)

    def counted_listening(self, script):
        """A --passive run of 1.5 s on a bus the test plays with `script`
        (None: a silent bus); returns its output and heap counts."""
        bus = Bus()
        self.addCleanup(bus.close)
        with tempfile.TemporaryDirectory(prefix="kortel-alloc-") as tmp:
            counts_path = os.path.join(tmp, "counts")
            env = dict(os.environ, LD_PRELOAD=SHIM, ALLOC_COUNT_FILE=counts_path)
            proc, err = start_listening("--passive", "--listen-time=1500", "-b", "19200",
                                        bus.path, env=env)
            if script is not None:
                bus.play(script, repeat_until=1.5)
            rc, out, err = finish(proc, err)
            counts = read_counts(counts_path)
        return rc, out, counts

    def test_listening_allocates_nothing_whatever_it_hears(self):
        rc_quiet, out_quiet, quiet = self.counted_listening(None)
        rc_busy, out_busy, busy = self.counted_listening(poll_round())
        self.assertEqual((rc_quiet, out_quiet), (1, b""))
        self.assertEqual(rc_busy, 0)
        self.assertEqual(len(out_busy.splitlines()), 2, out_busy)
        self.assertEqual(quiet, busy)

    def test_counts_do_not_grow_with_a_capture(self):
        # Every address answers 125 registers, so that a scan of all 247 at
        # four baud rates captures some 290 KB: the capture's buffer is
        # written out several times over, and not once in the scan of ten.
        # pcapng: a request of 8 bytes and a reply of 255, each in a block
        # of 32 bytes around its data padded to 4; before them a section
        # header of 28 bytes and the port's interface, 28 bytes and its
        # name padded to 4.
        record_bytes = (32 + 8) + (32 + 256)
        with Sim(*(str(a) for a in range(1, 248)), options=["--lifetime", "300"]) as sim, \
                tempfile.TemporaryDirectory(prefix="kortel-alloc-") as tmp:
            header = 28 + 28 + (len(sim.path.encode()) + 3) // 4 * 4
            counts = {}
            for addresses, args in ((10, ("-t", "10")), (247, ())):
                capture = os.path.join(tmp, "%d.pcapng" % addresses)
                rc, out, _, counts[addresses] = self.counted_scan(
                    sim, "-c", "125", "--capture=" + capture, *args)
                self.assertEqual(rc, 0)
                self.assertEqual(out.count(b"Found slave"), 4 * addresses)
                self.assertEqual(os.path.getsize(capture), header + 4 * addresses * record_bytes)
        self.assertGreater(4 * 247 * record_bytes, 4 * 64 * 1024)
        self.assertEqual(counts[10], counts[247])
        print("\nheap calls per run with a capture (10 and 247 addresses):", counts[10],
              counts[247])

    def test_a_map_allocates_nothing_however_much_it_finds(self):
        # A map of one table over ten addresses, against four tables over
        # 3000 with many ranges, values and blocks refused, each with its
        # values shown (-v) and as JSON.
        slave = "3=1,2:regs=0-3,7,9-1500,1502,1600-2900:coils=0-5,8,100-2000:discrete=0-1"
        small = ("--map-range=0-9",)
        large = ("--map-tables=holding,coils,input,discrete", "--map-range=0-3000")
        with Sim(slave, options=["--lifetime", "300"]) as sim:
            for shown in ("-v", "--json"):
                with self.subTest(shown):
                    rc1, out1, _, few = self.counted_map(sim, shown, *small)
                    rc2, out2, _, many = self.counted_map(sim, shown, *large)
                    self.assertEqual((rc1, rc2), (0, 0))
                    # Each map did its work: the ranges are there.
                    self.assertIn(b"1600", out2)
                    self.assertGreater(len(out2), 10 * len(out1))
                    self.assertEqual(few, many)

    def counted_map(self, sim, *args):
        return self.counted_run("-f", "3", "-t", "3", "-o", "100", "--map", *args, sim.path)

    def test_the_shim_counts(self):
        # Its counts are worth comparing only if it sees the calls: a
        # program that allocates (ls sorts its listing on the heap) shows
        # them.
        with tempfile.TemporaryDirectory(prefix="kortel-alloc-") as tmp:
            counts_path = os.path.join(tmp, "counts")
            env = dict(os.environ, LD_PRELOAD=SHIM, ALLOC_COUNT_FILE=counts_path)
            subprocess.run(["ls", "-l", "/"], env=env, stdout=subprocess.DEVNULL, check=True)
            counts = read_counts(counts_path)
        self.assertGreater(counts["malloc"], 0)
        self.assertGreater(counts["free"], 0)


if __name__ == "__main__":
    unittest.main()
