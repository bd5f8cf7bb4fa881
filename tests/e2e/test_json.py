"""--json: every line of standard output is a JSON object that Python's json
module parses, with the keys in their documented order, for slaves found,
exceptions, input registers, ports that cannot be opened, are in use or are
given up, an interrupted run and strange port paths."""

import fcntl
import json
import os
import signal
import subprocess
import time
import unittest

from harness import KORTEL, Sim, read_fd, run_kortel, write_fault_env

SLAVE_KEYS = ["event", "port", "address", "baud", "format", "function", "start_register"]


def events(out):
    """The objects of standard output, one per line, in order; each line
    must be a whole object."""
    text = out.decode("utf-8")
    assert text.endswith("\n") or text == "", text
    return [json.loads(line) for line in text.split("\n")[:-1]]


class Json(unittest.TestCase):
    def test_slaves_ports_and_the_end(self):
        with Sim("5=42,7", "6:exception=2", "9=1:base=3") as sim:
            rc, out, err = run_kortel("--json", "--exceptions", "-c", "2", "-f", "4", "-t", "9",
                                      "-o", "200", sim.path, "/nonexistent/tty9")
        self.assertEqual(rc, 0)
        got = events(out)
        self.assertEqual(got[0], {"event": "slave", "port": sim.path, "address": 5, "baud": 115200,
                                  "format": "8N1", "function": 3, "start_register": 0,
                                  "values": [42, 7]})
        self.assertEqual(list(got[0]), SLAVE_KEYS + ["values"])
        self.assertEqual(got[1], {"event": "slave", "port": sim.path, "address": 6, "baud": 115200,
                                  "format": "8N1", "function": 3, "start_register": 0,
                                  "exception": 2, "exception_name": "illegal data address"})
        self.assertEqual(list(got[1]), SLAVE_KEYS + ["exception", "exception_name"])
        self.assertEqual(got[2]["address"], 9)
        self.assertEqual(got[2]["values"], [0, 0])
        self.assertEqual(got[3], {"event": "port", "port": sim.path, "status": "scanned"})
        self.assertEqual(got[4], {"event": "port", "port": "/nonexistent/tty9",
                                  "status": "cannot_open", "error": "No such file or directory"})
        done = got[5]
        self.assertEqual(list(done), ["event", "found", "elapsed_seconds", "stopped", "interrupted"])
        self.assertEqual((done["event"], done["found"], done["stopped"], done["interrupted"]),
                         ("done", 3, False, False))
        self.assertIsInstance(done["elapsed_seconds"], float)
        self.assertTrue(0 < done["elapsed_seconds"] < 30)
        self.assertEqual(len(got), 6)
        # Standard error is as without --json: the found slaves' newlines,
        # the table and the final line.
        self.assertIn(b"=== Scan results ===", err)
        self.assertTrue(err.endswith(b"Found 3 device(s).\n"))

    def test_input_registers_and_the_format_as_typed(self):
        with Sim("5=1:input=500,501") as sim:
            rc, out, _ = run_kortel("--json", "--input-registers", "-d", "8o2", "-c", "2",
                                    "-f", "5", "-t", "5", "-o", "200", sim.path)
        self.assertEqual(rc, 0)
        self.assertEqual(events(out)[0], {"event": "slave", "port": sim.path, "address": 5,
                                          "baud": 115200, "format": "8o2", "function": 4,
                                          "start_register": 0, "values": [500, 501]})

    def test_identities(self):
        with Sim("5=1:vendor=Acme:product=P%22Q:url=http%3A//x", "6=2:server_id=0AFF41",
                 "7=3") as sim:
            rc, out, _ = run_kortel("--json", "--identify", "-f", "5", "-t", "7", "-o", "200",
                                    sim.path)
        self.assertEqual(rc, 0)
        got = events(out)
        self.assertEqual(got[0]["identity"], {"vendor": "Acme", "product": 'P"Q',
                                              "url": "http://x"})
        self.assertEqual(list(got[0]), SLAVE_KEYS + ["values", "identity"])
        self.assertEqual(got[1]["server_id"], "0A FF 41")
        self.assertNotIn("identity", got[1])
        self.assertIsNone(got[2]["identity"])
        # Without --identify there is no such key.
        with Sim("5=1:vendor=Acme") as sim:
            _, out, _ = run_kortel("--json", "-f", "5", "-t", "5", "-o", "200", sim.path)
        self.assertNotIn("identity", events(out)[0])

    def test_identities_a_terminal_would_act_upon_are_escaped(self):
        # CSI as a C1 control, a right-to-left override, a line separator,
        # an isolate and a right-to-left mark in the device's own texts.
        with Sim("5=1:vendor=A%C2%9B2JB%E2%80%AEC:product=D%E2%80%A8E%E2%81%A6F%E2%80%8FG") as sim:
            rc, out, _ = run_kortel("--json", "--identify", "-f", "5", "-t", "5", "-o", "30",
                                    sim.path)
        self.assertEqual(rc, 0)
        for raw in (b"\xc2\x9b", b"\xe2\x80\xae", b"\xe2\x80\xa8", b"\xe2\x81\xa6",
                    b"\xe2\x80\x8f"):
            self.assertNotIn(raw, out)
        self.assertIn(b'"vendor":"A\\u009B2JB\\u202EC"', out)
        self.assertIn(b'"product":"D\\u2028E\\u2066F\\u200FG"', out)
        # Decoded, they are the device's text as it sent it.
        self.assertEqual(events(out)[0]["identity"],
                         {"vendor": "A\u009b2JB\u202eC", "product": "D\u2028E\u2066F\u200fG"})

    def test_a_port_given_up_names_the_traffic_heard(self):
        for chatter, traffic in ((["--chatter", "nmea:10"], "GPS/NMEA stream"), ([], None)):
            with self.subTest(traffic=traffic), Sim(options=chatter) as sim:
                rc, out, _ = run_kortel("--json", "-t", "5", "-o", "10", sim.path,
                                        env=write_fault_env("eio"))
            self.assertEqual(rc, 1)
            got = events(out)
            self.assertEqual(got[0], {"event": "port", "port": sim.path, "status": "given_up",
                                      "traffic": traffic})
            self.assertEqual(got[1]["found"], 0)

    def test_a_port_in_use(self):
        with Sim("1=1") as sim:
            holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                rc, out, _ = run_kortel("--json", "-t", "2", "-o", "10", sim.path)
            finally:
                os.close(holder)
        self.assertEqual(rc, 1)
        self.assertEqual(events(out)[0], {"event": "port", "port": sim.path, "status": "in_use"})

    def test_an_interrupted_run(self):
        with Sim("2=5") as sim:
            proc = subprocess.Popen([KORTEL, "--json", "-t", "247", "-o", "100", sim.path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            err = b""
            deadline = time.monotonic() + 30
            while b"[9/247]" not in err and time.monotonic() < deadline:
                chunk = read_fd(proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                err += chunk
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130)
        got = events(out)
        self.assertEqual([e["event"] for e in got], ["slave", "port", "done"])
        self.assertEqual(got[1], {"event": "port", "port": sim.path, "status": "interrupted"})
        self.assertEqual((got[2]["found"], got[2]["stopped"], got[2]["interrupted"]),
                         (1, False, True))

    def test_stop_at_the_first_slave(self):
        with Sim("2=5", "3=6") as sim:
            rc, out, _ = run_kortel("--json", "-S", "-t", "5", "-o", "200", sim.path)
        got = events(out)
        self.assertEqual(rc, 0)
        self.assertEqual([e["event"] for e in got], ["slave", "port", "done"])
        self.assertEqual(got[1]["status"], "scanned")
        self.assertEqual((got[2]["found"], got[2]["stopped"]), (1, True))

    def test_strange_port_paths_are_escaped_as_json_requires(self):
        # A quote, a backslash, a control byte, a non-UTF-8 byte and a
        # UTF-8 letter in the path of a link to the bus.
        name = b'bus"\\\x01\xff\xc3\xa9'
        with Sim("1=7") as sim:
            path = os.path.join(os.fsencode(os.path.dirname(sim.path)), name)
            os.symlink(os.readlink(sim.path), path)
            proc = subprocess.run([os.fsencode(KORTEL), b"--json", b"-t", b"1", b"-o", b"200", path],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0)
        line = proc.stdout.split(b"\n")[0]
        # The bytes as JSON writes them: escapes for the quote, the backslash
        # and the control byte, \u00FF for the byte that is not UTF-8, and
        # the letter as it is.
        self.assertIn(b'bus\\"\\\\\\u0001\\u00FF\xc3\xa9"', line)
        got = events(proc.stdout)
        self.assertEqual(got[0]["port"], os.path.dirname(sim.path) + '/bus"\\\x01\xff\xe9')
        self.assertEqual(got[0]["values"], [7])

    def test_every_port_the_run_does_not_take_is_an_event(self):
        # A run takes 32 ports: the 33rd of -p and both ports after it are
        # never scanned, and a script is told so before anything else.
        missing = "/nonexistent/kortel-json/"
        listed = ",".join(missing + "p%d" % n for n in range(1, 34))
        args = ["-t", "1", "-o", "10", "-p", listed, missing + "q1", missing + "q\u00e9\x1b"]
        rc, out, _ = run_kortel("--json", *args)
        self.assertEqual(rc, 1)
        got = events(out)
        self.assertEqual(got[:3], [
            {"event": "port", "port": missing + "p33", "status": "not_scanned"},
            {"event": "port", "port": missing + "q1", "status": "not_scanned"},
            {"event": "port", "port": missing + "q\u00e9\x1b", "status": "not_scanned"}])
        self.assertIn(b'/q\xc3\xa9\\u001B"', out)
        self.assertEqual([(e["port"], e["status"]) for e in got[3:35]],
                         [(missing + "p%d" % n, "cannot_open") for n in range(1, 33)])
        self.assertEqual((got[35]["event"], len(got)), ("done", 36))
        # The text output says nothing of them, as ever.
        rc, out, err = run_kortel(*args)
        self.assertEqual((rc, out), (1, b""))
        self.assertNotIn(b"p33", err)
        self.assertNotIn(b"q1", err)

    def test_without_the_option_standard_output_is_text(self):
        with Sim("1=7") as sim:
            _, out, _ = run_kortel("-t", "1", "-o", "200", sim.path)
        self.assertEqual(out, b"Found slave   1 at 115200-8N1: [0]=7\n")


if __name__ == "__main__":
    unittest.main()
