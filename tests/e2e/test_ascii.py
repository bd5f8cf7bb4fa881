"""Modbus ASCII end to end against kortel-sim's ASCII slaves: the sweep,
both framings in one plan, --all-settings with -S, JSON, the trace, the
capture, listening to an ASCII bus, and the same answers as in RTU for a
map and an identification."""

import json
import os
import re
import tempfile
import unittest

from ascii_peer import ascii_frame
from expected import found_line, request_hex
from harness import Sim, run_kortel
from test_capture import read_pcapng


def values(count, base=100):
    return [base + i for i in range(count)]


class AsciiSweep(unittest.TestCase):
    def test_finds_the_ascii_slaves_with_their_values_and_no_other(self):
        with Sim("5=501,502", "9=901,902:exception=2", "11=1100", options=["--framing", "ascii"]) as sim:
            status, out, err = run_kortel("--framing=ascii", "-b", "9600", "-c", "2", "-f", "1",
                                          "-t", "12", "-o", "50", sim.path)
            logged = sim.requests()
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode(), found_line(5, "9600-7E1-ASCII", [501, 502])
                         + found_line(11, "9600-7E1-ASCII", [1100, 0]))
        self.assertIn(b"kortel: scanning for Modbus ASCII slaves (addresses 1-12).", err)
        # Every address once, the request the standard's form of the read.
        self.assertEqual(logged, [request_hex(a, 0, 2) for a in range(1, 13)])

    def test_both_framings_find_each_slave_in_its_own(self):
        # 8N1 in both: the line stays as it is, only the framing changes (a
        # pty would refuse a change to 7E1 as no change at all).
        with Sim("3=33:rtu", "4=44:ascii") as sim:
            status, out, err = run_kortel("--framing=rtu,ascii", "-b", "9600", "-d", "8N1", "-f",
                                          "1", "-t", "5", "-o", "50", sim.path)
        self.assertEqual(status, 0, err)
        lines = out.decode().splitlines(keepends=True)
        self.assertEqual(lines[:2], [found_line(3, "9600-8N1", [33]),
                                     found_line(4, "9600-8N1-ASCII", [44])])
        # More than one setting tried: the table names both.
        self.assertRegex(out.decode(), r"(?m)^.*\b3\b.*9600-8N1\b")
        self.assertRegex(out.decode(), r"(?m)^.*\b4\b.*9600-8N1-ASCII\b")
        self.assertNotIn(b"Failed to reconfigure", err)
        self.assertIn(b"kortel: scanning for Modbus RTU and ASCII slaves", err)

    def test_all_settings_reach_the_ascii_half_after_the_rtu_one_and_stop_at_the_first(self):
        # The slave answers only at 19200 without CSTOPB or PARODD, in
        # ASCII: RTU's 32 settings find nothing, and the second ASCII one
        # (19200-7E1) is where -S stops.
        with Sim("1=7:ascii:line=19200-7E1") as sim:
            status, out, err = run_kortel("--framing=rtu,ascii", "--all-settings", "-S", "-f", "1",
                                          "-t", "1", "-o", "20", sim.path, timeout=120)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode().splitlines()[0], found_line(1, "19200-7E1-ASCII", [7]).strip())
        headers = re.findall(r"(?m)^\[(\d+)/(\d+)\] (\d+-\S+)", err.decode())
        # (A pty refuses the changes it cannot show, such as 8N1 to 8E1 at
        # one baud: those settings have no header.)
        self.assertEqual(headers[-2:], [("33", "64", "9600-7E1-ASCII"),
                                        ("34", "64", "19200-7E1-ASCII")])
        self.assertTrue(all(not text.endswith("-ASCII") for _, _, text in headers[:-2]))

    def test_json_names_the_framing_and_the_trace_shows_the_characters(self):
        with Sim("2=20", options=["--framing", "ascii"]) as sim:
            status, out, err = run_kortel("--framing=ascii", "--json", "--trace", "-b", "19200",
                                          "-f", "2", "-t", "2", sim.path)
        self.assertEqual(status, 0, err)
        found = [e for e in map(json.loads, out.decode().splitlines()) if e.get("event") == "slave"]
        self.assertEqual(len(found), 1)
        self.assertEqual((found[0]["format"], found[0]["framing"], found[0]["baud"]),
                         ("7E1", "ascii", 19200))
        sent = ascii_frame([2, 3, 0, 0, 0, 1])
        shown = sent.decode().replace("\r", "\\x0D").replace("\n", "\\x0A")
        self.assertIn(">> " + shown, err.decode())
        self.assertIn("<< " + ascii_frame([2, 3, 2, 0, 20]).decode().replace("\r", "\\x0D")
                      .replace("\n", "\\x0A"), err.decode())

    def test_a_run_without_framing_names_none_in_json(self):
        with Sim("2=20") as sim:
            status, out, err = run_kortel("--json", "-b", "19200", "-f", "2", "-t", "2", sim.path)
        self.assertEqual(status, 0, err)
        self.assertNotIn(b"framing", out)

    def test_the_capture_holds_ascii_frames_as_sent_on_an_interface_of_their_own(self):
        with tempfile.TemporaryDirectory() as tmp, Sim("6=66", options=["--framing", "ascii"]) as sim:
            path = os.path.join(tmp, "ascii.pcapng")
            status, out, err = run_kortel("--framing=rtu,ascii", "--capture", path, "-b", "9600",
                                          "-d", "8N1", "-f", "6", "-t", "6", sim.path)
            interfaces, records, whole = read_pcapng(path)
        self.assertEqual(status, 0, err)
        self.assertTrue(whole)
        self.assertEqual([(i.linktype, i.name) for i in interfaces],
                         [(147, sim.path), (148, sim.path)])
        on_ascii = [r.data for r in records if r.on == 1]
        self.assertEqual(on_ascii, [ascii_frame([6, 3, 0, 0, 0, 1]), ascii_frame([6, 3, 2, 0, 66])])
        # The RTU setting's request went out on the RTU interface, unanswered.
        self.assertTrue(all(r.on in (0, 1) for r in records))
        self.assertIn(1, [r.on for r in records])


class SameAnswersAsRtu(unittest.TestCase):
    """A slave answers the same in either framing: what kortel makes of it
    must be the same too, setting texts aside."""

    def run_both(self, slave, *options):
        outputs = []
        for framing in ("rtu", "ascii"):
            with Sim(slave, options=["--framing", framing]) as sim:
                status, out, err = run_kortel("--framing=" + framing, "-b", "38400", "-d", "8N1",
                                              *options, sim.path, timeout=120)
            self.assertEqual(status, 0, err)
            outputs.append(out.decode().replace("38400-8N1-ASCII", "38400-8N1"))
        return outputs

    def test_a_map(self):
        rtu, ascii = self.run_both("3=" + ",".join(map(str, values(40))) + ":maxblock=16",
                                   "--map", "--map-tables=holding", "--map-range=0-99", "-f", "3",
                                   "-t", "3")
        self.assertEqual(ascii, rtu)
        self.assertIn("holding", rtu)

    def test_exceptions_input_registers_and_retries(self):
        rtu, ascii = self.run_both("4=1:exception=2", "--exceptions", "--input-registers",
                                   "--retries=1", "-f", "3", "-t", "5", "-o", "30")
        self.assertEqual(ascii, rtu)
        self.assertIn("exception", rtu)

    def test_an_identification(self):
        rtu, ascii = self.run_both("8=1:vendor=Acme:product=Meter:revision=1.2", "--identify",
                                   "-f", "8", "-t", "8")
        self.assertEqual(ascii, rtu)
        self.assertIn("Acme", rtu)


class PortsAtOnce(unittest.TestCase):
    def test_each_ascii_port_swept_in_its_own_thread(self):
        with Sim("1=10", options=["--framing", "ascii"]) as one, \
                Sim("2=20", options=["--framing", "ascii"]) as two:
            status, out, err = run_kortel("--parallel", "--framing=ascii", "-b", "19200", "-f",
                                          "1", "-t", "3", "-o", "30", one.path, two.path)
        self.assertEqual(status, 0, err)
        found = sorted(line for line in out.decode().splitlines() if line.startswith("Found"))
        self.assertEqual(found, ["Found slave   1 at 19200-7E1-ASCII on %s: [0]=10" % one.path,
                                 "Found slave   2 at 19200-7E1-ASCII on %s: [0]=20" % two.path])


class ListeningToAsciiBus(unittest.TestCase):
    BUS = ["--framing", "ascii", "--poll", "5:3:0:2", "--poll-period", "50"]

    def test_the_exchanges_are_heard_at_the_ascii_setting(self):
        with Sim("5=51,52", options=self.BUS) as sim:
            status, out, err = run_kortel("--passive", "--framing=ascii", "-b", "19200", "-d", "8N1",
                                          "--listen-time", "1500", sim.path)
        self.assertEqual(status, 0, err)
        self.assertIn("Heard slave   5 at 19200-8N1-ASCII", out.decode())
        self.assertIn(b"kortel: listening for Modbus ASCII traffic", err)

    def test_an_rtu_only_run_is_told_that_the_line_speaks_ascii(self):
        with Sim("5=51,52", options=self.BUS) as sim:
            status, out, err = run_kortel("--passive", "-b", "19200", "--listen-time", "1500",
                                          sim.path)
        self.assertEqual(status, 1, err)
        self.assertNotIn("Heard slave", out.decode())
        self.assertRegex(err.decode(), r"kortel: heard at 19200-8N1: \d+ Modbus ASCII frame\(s\): "
                                       r"the line speaks ASCII, listen with --framing=ascii\n")

    def test_json_counts_the_ascii_frames_of_an_rtu_only_run(self):
        with Sim("5=51,52", options=self.BUS) as sim:
            status, out, err = run_kortel("--passive", "--json", "-b", "19200", "--listen-time",
                                          "1500", sim.path)
        settings = [e for e in map(json.loads, out.decode().splitlines())
                    if e.get("event") == "setting"]
        self.assertEqual(len(settings), 1, out)
        # A poll every 50 ms for 1.5 s, each request and reply a frame.
        self.assertGreater(settings[0]["ascii_frames"], 10)
        self.assertEqual(settings[0]["exchanges"], 0)


if __name__ == "__main__":
    unittest.main()
