"""--map against the simulated bus: each map is compared with a reading of
the same device one address at a time (map_truth.py), byte for byte as the
manual writes its lines, and its requests are counted from the simulator's
log against that reading's; then the ways a map ends early, its JSON, and
what it leaves of the scan as it was."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from expected import done, found_line, matches, progress, single_banner, start_banner
from harness import KORTEL, Sim, hex_line, read_request, run_kortel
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
                # The scan's own probe, then the map's requests.
                map_requests = len(sim.requests()) - 1
                timeout = 0.05 if "silent_missing" in slave else 0.5
                present, reads = one_by_one(sim.path, address, table, first, last, timeout)
                ranges = ranges_of(present)
                self.assertEqual(rc, 0, err)
                probe = out.decode().split("\n", 1)[0] + "\n"
                self.assertEqual(out.decode(), probe + map_line(address, LINE, table, ranges)
                                 + value_lines(table, present))
                shown = MAPPING.findall(err.decode())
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
                         + "Map of slave   8 at 115200-8N1, holding: 0-374\n"
                         + "Map of slave   8 at 115200-8N1, holding cut short at 375: the slave "
                           "stopped answering\n")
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
        self.assertRegex(lines[1], r"^Map of slave   1 at 115200-8N1, holding: ")
        self.assertRegex(lines[2], r"^Map of slave   1 at 115200-8N1, holding cut short at \d+: "
                                   r"interrupted$")
        self.assertEqual(len(lines), 3)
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


if __name__ == "__main__":
    unittest.main()
