"""--map against the simulated bus: each map is compared with a reading of
the same device one address at a time (map_truth.py), byte for byte as the
manual writes its lines, and its requests are counted from the simulator's
log against that reading's; then lists of spans, the progress and its
warning, the ways a map ends early, its JSON, what it leaves of the scan as
it was, and slaves that answer later than the wait."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from expected import done, found_line, matches, progress, single_banner, start_banner
from harness import KORTEL, Sim, hex_line, read_request, run_kortel
from late_slave import LateSlave
from map_truth import map_line, one_by_one, ranges_of, value_lines

LINE = "115200-8N1"
MAPPING = re.compile(r"(?:\r|^)Mapping slave +(\d+), (\w+) (\d+)-(\d+): (\d+) request\(s\), "
                     r"(\d+) covered in (\d+)\.(\d{3}) s(; no such table \(exception 1\))?\n", re.M)


def most_requests(first, last, ranges, slave):
    """What the search's rules allow at most: each absent address asked on
    its own once; per edge of a range a halving from 125 down to one
    address (7) and a doubling back up (7); a block per 125 present; the
    limit of a device that refuses large blocks found in 14. A device
    silent for what it lacks has each unanswered block asked twice, and is
    asked whether it still answers after every four of them."""
    present = sum(b - a + 1 for a, b in ranges)
    absent = last - first + 1 - present
    silent = "silent_missing" in slave
    edges = 2 * len(ranges) + 1
    unanswered = (2 if silent else 1) * (absent + 8 * edges)
    checks = unanswered // 4 if silent else 0
    return unanswered + 8 * edges + present // 16 + 1 + 14 + checks


def found(address, value=None, exception=None):
    if exception is not None:
        return "Found slave %3d at %s: exception %d (illegal data address)\n" % (address, LINE, exception)
    return found_line(address, LINE, [value])


class MapAgainstOneByOne(unittest.TestCase):
    """Each case: the slave, the tables and span mapped, and what is known of
    its requests beforehand (worked out from the search's rules), or a bound."""

    CASES = [
        # name, slave, table, first, last, requests exactly (or None), options
        ("dense", "5=1,2,3", "holding", 0, 999, 8, []),
        # Ranges at the first and the last address of the table, one hole.
        ("both_ends", "6:regs=0-30000,30002-65535", "holding", 0, 65535, None, []),
        ("single_registers", "7:regs=10,12,20-21,30,40", "holding", 0, 40, None, ["--exceptions"]),
        ("holes_of_one", "8=9:regs=0-9,11-19,21-29", "holding", 0, 29, None, []),
        # 125, 64 and 32 refused with exception 3, 16 taken; 24, 20, 18
        # and 17 refused; 13 blocks of at most 16.
        ("device_of_16", "9=1:maxblock=16", "holding", 0, 199, 3 + 4 + 13, []),
        ("absent_table", "10=1", "coils", 0, 65535, 1, []),
        ("silent_for_missing", "11:silent_missing:regs=0-5,9,20-29", "holding", 0, 40, None,
         ["-o", "30"]),
        ("coils", "12=1:coils=0-99,101,200", "coils", 0, 255, None, []),
        ("discrete_inputs", "13=1:discrete=5-9,65535", "discrete", 65000, 65535, None, []),
        ("input_registers", "14=1:inregs=0-3,65535:input=70,71", "input", 65530, 65535, None, []),
    ]

    def test_each_map_is_what_reading_one_by_one_finds(self):
        for name, slave, table, first, last, exact, options in self.CASES:
            with self.subTest(name), Sim(slave) as sim:
                address = int(re.match(r"\d+", slave).group())
                rc, out, err = run_kortel("-f", address, "-t", address, "-o", "100", *options, "-v",
                                          "--map", "--map-tables=" + table,
                                          "--map-range=%d-%d" % (first, last), sim.path,
                                          timeout=120)
                # The scan's own probe, then the map's requests; the last may
                # still be on its way into the simulator's log when kortel ends.
                shown = MAPPING.findall(err.decode())
                said = int(shown[0][4]) if len(shown) == 1 else 0
                map_requests = len(sim.wait_requests(said + 1)) - 1
                timeout = 0.05 if "silent_missing" in slave else 0.5
                present, reads = one_by_one(sim.path, address, table, first, last, timeout)
                ranges = ranges_of(present)
                self.assertEqual(rc, 0, err)
                probe = out.decode().split("\n", 1)[0] + "\n"
                self.assertEqual(out.decode(), probe + map_line(address, LINE, table, ranges)
                                 + value_lines(table, present))
                self.assertEqual(len(shown), 1, err)
                self.assertEqual(shown[0][:6], (str(address), table, str(first), str(last),
                                                str(map_requests), str(last - first + 1)
                                                if name != "absent_table" else "0"))
                if exact is not None:
                    self.assertEqual(map_requests, exact)
                self.assertLessEqual(map_requests, most_requests(first, last, ranges, slave))
                print("\n  %-20s map %5d requests, one by one %5d, ranges %d"
                      % (name, map_requests, reads, len(ranges)))

    def test_a_holed_full_table_takes_a_twentieth_of_the_requests_of_one_by_one(self):
        slave = "6:regs=0-999,1001-1002,1004-30000,30005-65535"
        with Sim(slave) as sim:
            rc, out, _ = run_kortel("-f", 6, "-t", 6, "--map", sim.path, timeout=120)
            map_requests = len(sim.requests()) - 1
        self.assertEqual(out.decode(), found(6, 0) + map_line(
            6, LINE, "holding", [(0, 999), (1001, 1002), (1004, 30000), (30005, 65535)]))
        self.assertLessEqual(map_requests, 65536 // 20)


    def test_lone_registers_cost_one_by_one_and_the_three_blocks_that_failed(self):
        # 125, 62 and 31 registers from 0 refused, then each address alone.
        with Sim("6:regs=100,300,600,900") as sim:
            rc, out, _ = run_kortel("-f", 6, "-t", 6, "--exceptions", "--map-range=0-999", sim.path,
                                    timeout=120)
            map_requests = len(sim.requests()) - 1
        self.assertEqual(out.decode(), found(6, exception=2)
                         + map_line(6, LINE, "holding", [(100, 100), (300, 300), (600, 600),
                                                         (900, 900)]))
        self.assertEqual(map_requests, 1000 + 3)


class MapSpans(unittest.TestCase):
    def test_each_span_of_a_list_is_mapped_in_turn_and_the_line_holds_them_all(self):
        # Given out of order, overlapping and touching: 0-20, 100-109 and
        # 40000-40002 are mapped, nothing between them.
        with Sim("4=1:regs=0-9,15,105-200,40001") as sim:
            rc, out, err = run_kortel("-f", 4, "-t", 4, "-v", "--map-range=40000-40002,5-20,100-109,0-9",
                                      "--map-tables=holding,coils", sim.path)
            requests = [bytes.fromhex(r) for r in sim.requests()[1:]]
        self.assertEqual(rc, 0, err)
        present = {a: a for a in list(range(1, 10)) + [15] + list(range(105, 110)) + [40001]}
        present[0] = 1
        self.assertEqual(out.decode(), found(4, 1)
                         + map_line(4, LINE, "holding", [(0, 9), (15, 15), (105, 109), (40001, 40001)])
                         + value_lines("holding", present)
                         + "Map of slave   4 at 115200-8N1, coils: none\n")
        asked = set()
        for r in requests:
            start, count = r[2] << 8 | r[3], r[4] << 8 | r[5]
            asked.update(range(start, start + count))
        self.assertEqual(asked, set(range(0, 21)) | set(range(100, 110)) | set(range(40000, 40003)))
        # A line on standard error for each span searched; the coils are
        # absent after their first.
        shown = [(m[1], m[2], m[3]) for m in MAPPING.findall(err.decode())]
        self.assertEqual(shown, [("holding", "0", "20"), ("holding", "100", "109"),
                                 ("holding", "40000", "40002"), ("coils", "0", "20")])

    def test_json_names_the_spans_and_the_ranges_of_all(self):
        with Sim("4=1:regs=0-9,15,105-200") as sim:
            rc, out, _ = run_kortel("-f", 4, "-t", 4, "--json", "--map-range=100-109,0-20", sim.path)
        event = [json.loads(line) for line in out.decode().splitlines()][1]
        self.assertEqual((event["from"], event["to"], event["spans"]),
                         (0, 109, [{"from": 0, "to": 20}, {"from": 100, "to": 109}]))
        self.assertEqual([(r["from"], r["to"]) for r in event["ranges"]],
                         [(0, 9), (15, 15), (105, 109)])
        self.assertEqual((event["complete"], event["late_replies"]), (True, False))


class MapProgress(unittest.TestCase):
    # The worst case of a span: each address asked alone, its request's 8
    # characters at 11 bits, the reply waited out, the 2 ms silence.
    @staticmethod
    def worst_s(addresses, timeout_ms, baud=115200):
        per_address_us = 8 * 11 * 1000000 // baud + timeout_ms * 1000 + 2000
        return -(-addresses * per_address_us // 1000000)

    @staticmethod
    def duration(seconds):
        if seconds >= 3600:
            return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
        return "%02d:%02d" % (seconds // 60, seconds % 60)

    def test_a_span_that_may_take_more_than_a_minute_is_said_so_once(self):
        with Sim("2=1", "3=1") as sim:
            rc, _, err = run_kortel("-f", 2, "-t", 3, "--map", sim.path, timeout=120)
        warnings = [line for line in err.decode().splitlines() if line.startswith("kortel: mapping")]
        self.assertEqual(warnings, [
            "kortel: mapping holding 0-65535 of slave   2 may take up to %s (every address asked on "
            "its own at 115200 baud, waiting 100 ms for each reply); --map-range=FROM-TO,... maps "
            "only the spans given" % self.duration(self.worst_s(65536, 100))])
        # A minute's worth is not said.
        with Sim("2=1") as sim:
            rc, _, err = run_kortel("-f", 2, "-t", 2, "--map-range=0-500", sim.path)
        self.assertNotIn("kortel: mapping", err.decode())

    def test_progress_shows_the_time_left_at_worst_in_place_and_with_v_in_lines_of_its_own(self):
        # Each reply 20 ms late: 400 lone addresses take some 10 s.
        slave = "2=1:regs=0,1000:delay=20"
        line = re.compile(r"Mapping slave   2, holding 0-399: (\d+) request\(s\), (\d+) covered, "
                          r"(\d\d):(\d\d) left at worst")
        for verbose in (False, True):
            with self.subTest(verbose=verbose), Sim(slave) as sim:
                rc, _, err = run_kortel("-f", 2, "-t", 2, "-o", "200", *(["-v"] if verbose else []),
                                        "--map-range=0-399", sim.path, timeout=120)
            text = err.decode()
            shown = list(line.finditer(text))
            self.assertGreaterEqual(len(shown), 1, text)
            for m in shown:
                # Written over in place, or a line of its own.
                self.assertEqual(text[m.start() - 1], "\n" if verbose else "\r")
                if verbose:
                    self.assertEqual(text[m.end()], "\n")
                left = int(m.group(3)) * 60 + int(m.group(4))
                self.assertEqual(left, self.worst_s(400 - int(m.group(2)), 200))
            requests = [int(m.group(1)) for m in shown]
            self.assertEqual(requests, sorted(requests))
            # Every few seconds with -v: never as many as in place.
            if verbose:
                self.assertLessEqual(len(shown), 4)


class MapTexts(unittest.TestCase):
    def test_every_table_in_the_order_given_with_the_whole_of_standard_error(self):
        slave = "3=7,8:regs=0-1,5:coils=0-2:inregs="
        with Sim(slave) as sim:
            rc, out, err = run_kortel("-f", 3, "-t", 3, "--map-tables=coils,holding,input,discrete,coils",
                                      "--map-range=0-9", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(),
                         found(3, 7)
                         + "Map of slave   3 at 115200-8N1, coils: 0-2\n"
                         + "Map of slave   3 at 115200-8N1, holding: 0-1, 5\n"
                         + "Map of slave   3 at 115200-8N1, input: none\n"
                         + "Map of slave   3 at 115200-8N1, discrete: none\n")
        text = err.decode()
        maps = MAPPING.findall(text)
        self.assertEqual([(m[1], m[5], m[8]) for m in maps],
                         [("coils", "10", ""), ("holding", "10", ""), ("input", "10", ""),
                          ("discrete", "0", "; no such table (exception 1)")])
        expected = (start_banner(3, 3) + single_banner(sim.path, LINE, 3, 3, 100)
                    + progress(3, 3, 3) + "\n" + "".join(m.group(0) for m in MAPPING.finditer(text))
                    + done(1))
        if not matches(expected, text):
            self.assertEqual(expected, text)

    def test_the_values_with_v(self):
        with Sim("4=65535,0,513:regs=0-2,9:coils=7-9") as sim:
            rc, out, _ = run_kortel("-f", 4, "-t", 4, "-v", "--map-tables=holding,coils",
                                    "--map-range=0-9", "--map", sim.path)
        self.assertEqual(out.decode(),
                         found(4, 65535)
                         + "Map of slave   4 at 115200-8N1, holding: 0-2, 9\n"
                         + "  holding 0-2: [0]=65535 [1]=0 [2]=513\n"
                         + "  holding 9-9: [9]=9\n"
                         + "Map of slave   4 at 115200-8N1, coils: 7-9\n"
                         + "  coils 7-9: 101\n")

    def test_json_has_a_map_object_per_table_after_the_slave(self):
        with Sim("4=9:regs=0-2,10:coils=1-3") as sim:
            rc, out, _ = run_kortel("-f", 4, "-t", 4, "--json", "--map-tables=holding,coils,discrete",
                                    "--map-range=0-15", sim.path)
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["event"] for e in events], ["slave", "map", "map", "map", "port", "done"])
        holding, coils, discrete = events[1:4]
        for event in events[1:4]:
            self.assertEqual((event["port"], event["address"], event["baud"], event["format"],
                              event["from"], event["to"], event["complete"]),
                             (events[0]["port"], 4, 115200, "8N1", 0, 15, True))
            self.assertIsInstance(event["elapsed_seconds"], float)
        self.assertEqual((holding["table"], holding["function"], holding["table_absent"]),
                         ("holding", 3, False))
        self.assertEqual(holding["ranges"], [{"from": 0, "to": 2, "values": [9, 1, 2]},
                                             {"from": 10, "to": 10, "values": [10]}])
        self.assertEqual(coils["ranges"], [{"from": 1, "to": 3, "values": [1, 0, 1]}])
        self.assertEqual((discrete["function"], discrete["table_absent"], discrete["ranges"],
                          discrete["requests"]), (2, True, [], 1))
        self.assertNotIn("cut_at", holding)

    def test_trace_shows_every_request_the_simulator_logs(self):
        with Sim("2:regs=0-20,22-40") as sim:
            rc, _, err = run_kortel("-f", 2, "-t", 2, "--trace", "--map-range=0-50", sim.path)
            logged = sim.requests()
        sent = [line.split(">> ", 1)[1] for line in err.decode().splitlines() if ">> " in line]
        self.assertEqual(sent, logged)
        self.assertIn("Mapping slave   2, holding 0-50: %d request(s), 51 covered in " % (len(sent) - 1),
                      err.decode())


class MapEndsEarly(unittest.TestCase):
    def test_a_slave_that_stops_answering_ends_its_map_with_a_line_that_says_so(self):
        # The probe and three blocks of 125 are answered, then nothing: four
        # blocks go unanswered, each asked twice, then the probe's request
        # twice. The input registers are not asked for.
        with Sim("8=5:quiet_after=4") as sim:
            rc, out, err = run_kortel("-f", 8, "-t", 9, "-o", "20", "-R", "--map-tables=holding,input",
                                      "--map-range=0-999", sim.path)
            requests = sim.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(),
                         found(8, 5)
                         + "Map of slave   8 at 115200-8N1, holding: 0-374 (cut short at 375: the "
                           "slave stopped answering)\n")
        self.assertEqual(len(requests), 1 + 3 + 4 * 2 + 2 + 1)  # and address 9
        self.assertEqual(requests[-3:-1], [requests[0]] * 2)
        # The results table and the done line are the scan's.
        self.assertRegex(err.decode(), r"\n\n=== Scan results ===\n  .* Slave   8 at 115200-8N1: "
                                       r"\[0\]=5\n\n\nkortel: done in \d\d:\d\d\. Found 1 "
                                       r"device\(s\)\.\n$")

    def test_a_signal_ends_the_map_at_once_and_the_run_is_interrupted(self):
        # Every reply takes 200 ms: the signal comes during the map's
        # fourth request.
        with Sim("1:regs=0-9,20-99:delay=200") as sim:
            proc = subprocess.Popen([KORTEL, "-f", "1", "-t", "5", "-o", "1000", "--map",
                                     "--map-range=0-9999", sim.path], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            sim.wait_requests(5, timeout=30)
            proc.send_signal(signal.SIGINT)
            signalled = time.monotonic()
            out, err = proc.communicate(timeout=30)
            took = time.monotonic() - signalled
            time.sleep(0.3)
            requests = sim.requests()
        self.assertEqual(proc.returncode, 130)
        self.assertEqual(len(requests), 5)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], found(1, 0).rstrip("\n"))
        self.assertRegex(lines[1], r"^Map of slave   1 at 115200-8N1, holding: .* \(cut short at "
                                   r"\d+: interrupted\)$")
        self.assertEqual(len(lines), 2)
        self.assertRegex(err.decode(), r"\n\nkortel: interrupted\. Found 1 device\(s\) in \d\d:\d\d\.\n$")
        self.assertLess(took, 2.0)

    def test_a_closed_standard_output_stops_the_map_as_it_stops_the_scan(self):
        # The reader goes once it has the slave's line; every reply takes
        # 100 ms, so the holding registers' map is still under way: its wait
        # sees the pipe closed, and the coils are never asked for.
        with Sim("1=5:coils=0-9:delay=100") as sim:
            read_end, write_end = os.pipe()
            try:
                proc = subprocess.Popen([KORTEL, "-f", "1", "-t", "3", "-o", "1000",
                                         "--map-tables=holding,coils", "--map-range=0-999",
                                         sim.path], stdin=subprocess.DEVNULL, stdout=write_end,
                                        stderr=subprocess.PIPE)
            finally:
                os.close(write_end)
            first = b""
            while b"\n" not in first:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    break
                first += chunk
            os.close(read_end)
            _, err = proc.communicate(timeout=60)
            time.sleep(0.3)
            requests = sim.requests()
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(first, found(1, 5).encode())
        # The probe and the first blocks of the holding registers, nothing
        # more: not the rest of its 8 blocks, neither the coils nor
        # addresses 2 and 3.
        self.assertEqual(requests[0], hex_line(read_request(1, 0, 1)))
        self.assertLess(len(requests), 1 + 8)
        for request in requests:
            self.assertTrue(request.startswith("01 03 "), requests)
        self.assertRegex(err.decode(), r"\nkortel: cannot write standard output: Broken pipe\n"
                                       r"\n\nkortel: interrupted\. Found 1 device\(s\) in "
                                       r"\d\d:\d\d\.\n$")

    def test_a_map_through_a_gateway(self):
        from sim_gateway import SimGateway
        with SimGateway(os.environ["KORTEL_SIM_BIN"], "tcp", "7=1:regs=0-4,9:coils=3") as gateway:
            rc, out, _ = run_kortel("-f", 7, "-t", 7, "--map-tables=holding,coils",
                                    "--map-range=0-12", gateway.url)
        self.assertEqual(out.decode(), "Found slave   7 at tcp: [0]=1\n"
                                       "Map of slave   7 at tcp, holding: 0-4, 9\n"
                                       "Map of slave   7 at tcp, coils: 3\n")


LATE_NOTE = re.compile(r"^kortel: slave   5 answered later than -o 50 ms allows: its map waited "
                       r"(\d+) ms for each reply from then on and asked again what it could not "
                       r"be sure of; a longer -o \(-o \1\) spares those requests$", re.M)


class MapOfALateSlave(unittest.TestCase):
    """A slave that answers after the wait has its reply to one block come
    in the wait for another; a reply to a read of registers names neither
    the address nor the count, so that two blocks of one size are answered
    alike. Whatever the delay, the map must hold what reading one register
    at a time finds, and say that it met late replies."""

    LAYOUT = "0-99,150,200-229,231-259"

    def truth(self, first, last):
        # The same slave without its delay, read one register at a time.
        with Sim("5=1,2,3:regs=" + self.LAYOUT) as prompt:
            present, _ = one_by_one(prompt.path, 5, "holding", first, last)
        return present

    def test_a_map_of_late_replies_is_what_reading_one_by_one_finds_at_each_delay(self):
        for delay, first, last in ((60, 0, 299), (150, 0, 299), (400, 90, 160)):
            with self.subTest(delay=delay), Sim("5=1,2,3:regs=%s:delay=%d" % (self.LAYOUT, delay)) as sim:
                # Found by a retry that the first request's late reply answers.
                rc, out, err = run_kortel("-f", 5, "-t", 5, "-o", "50", "--retries=9", "-v",
                                          "--map-range=%d-%d" % (first, last), sim.path, timeout=240)
                present = self.truth(first, last)
                self.assertEqual(rc, 0, err)
                probe, mapped = out.decode().split("\n", 1)
                self.assertEqual(probe, "Found slave   5 at 115200-8N1: [0]=1")
                self.assertEqual(mapped, map_line(5, LINE, "holding", ranges_of(present))
                                 + value_lines("holding", present))
                note = LATE_NOTE.search(err.decode())
                self.assertIsNotNone(note, err)
                self.assertGreater(int(note.group(1)), delay)

    def test_a_slave_slow_over_large_blocks_only(self):
        # 10 ms and 0.8 ms a register: single registers and small blocks
        # come in time, 125 registers 110 ms late. Blocks of 125 follow one
        # another over 0-599: the reply to one would come in the wait for
        # the next. (The retries only keep a busy machine from missing the
        # slave.)
        ranges = [(0, 599), (601, 999)]
        with LateSlave(5, ranges, lambda count: 10 + 0.8 * count) as slave:
            rc, out, err = run_kortel("-f", 5, "-t", 5, "-o", "50", "--retries=9", "-v",
                                      "--map-range=0-999", slave.path, timeout=120)
            rc_json, json_out, _ = run_kortel("-f", 5, "-t", 5, "-o", "50", "--retries=9",
                                              "--json", "--map-range=0-999", slave.path,
                                              timeout=120)
            present = slave.truth(0, 999)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().split("\n", 1)[1],
                         map_line(5, LINE, "holding", ranges_of(present))
                         + value_lines("holding", present))
        self.assertIsNotNone(LATE_NOTE.search(err.decode()), err)
        event = [json.loads(line) for line in json_out.decode().splitlines()][1]
        self.assertEqual((event["event"], event["late_replies"], event["complete"]),
                         ("map", True, True))
        self.assertEqual([(r["from"], r["to"]) for r in event["ranges"]], ranges_of(present))
        self.assertEqual([v for r in event["ranges"] for v in r["values"]],
                         [present[a] for a in sorted(present)])

    def test_a_signal_ends_the_wait_for_a_late_slaves_replies_at_once(self):
        # 1.5 s late at -o 400: found by the fourth sending, and once its
        # late replies are seen the map lets them pass for seconds without a
        # request. The signal comes then, to a port swept in a thread of
        # its own beside another.
        with LateSlave(5, [(0, 99)], lambda count: 1500) as slave, Sim() as other:
            proc = subprocess.Popen([KORTEL, "--parallel", "-f", "5", "-t", "5", "-o", "400",
                                     "--retries=5", "--map-range=0-99", slave.path, other.path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                seen, quiet_since = 0, time.monotonic()
                end = time.monotonic() + 60
                while time.monotonic() < end:
                    if len(slave.requests) != seen:
                        seen, quiet_since = len(slave.requests), time.monotonic()
                    elif seen >= 5 and time.monotonic() - quiet_since > 1.0:
                        break
                    time.sleep(0.02)
                self.assertGreaterEqual(seen, 5, "the map never let the slave's replies pass")
                proc.send_signal(signal.SIGINT)
                signalled = time.monotonic()
                out, err = proc.communicate(timeout=30)
                took = time.monotonic() - signalled
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        self.assertEqual(proc.returncode, 130, err)
        self.assertRegex(out.decode(), r"Map of slave   5 at 115200-8N1 on \S+, holding: .*\(cut "
                                       r"short at \d+: interrupted\)\n")
        self.assertLess(took, 1.5)

    def test_a_slave_in_time_meets_no_late_reply(self):
        with LateSlave(5, [(0, 99), (150, 150)], lambda count: 5) as slave:
            rc, out, err = run_kortel("-f", 5, "-t", 5, "-o", "500", "--map-range=0-199",
                                      slave.path)
            requests = len(slave.requests)
        self.assertEqual(out.decode().split("\n", 1)[1],
                         map_line(5, LINE, "holding", [(0, 99), (150, 150)]))
        self.assertNotIn("answered later", err.decode())
        # The probe and the search's own requests: nothing asked again.
        with Sim("5=1:regs=0-99,150") as sim:
            run_kortel("-f", 5, "-t", 5, "-o", "500", "--map-range=0-199", sim.path)
            self.assertEqual(requests, len(sim.requests()))


if __name__ == "__main__":
    unittest.main()
