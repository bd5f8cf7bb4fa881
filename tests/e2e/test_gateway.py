"""Network ports: gateways reached over TCP on the loopback. Gateways that
cannot be reached, and the simulated gateway (kortel-sim --gateway) with
absent units answered by exception 11 or not at all, connections that
break, and a gateway that stops reading. Every address used is 127.0.0.1 or
::1; no test makes a DNS query."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from expected import done, matches, start_banner
from harness import KORTEL, SIM, read_request_log, run_kortel, stop_process


def unused_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def found(address, kind, values):
    return "Found slave %3d at %s:%s\n" % (
        address, kind, "".join(" [%d]=%d" % (i, v) for i, v in enumerate(values)))


class Gateway:
    """kortel-sim serving its slaves behind a gateway on the loopback."""

    def __init__(self, kind, *slaves, options=(), host="127.0.0.1"):
        self.tmpdir = tempfile.mkdtemp(prefix="kortel-gateway-")
        self.log_path = os.path.join(self.tmpdir, "requests.log")
        listen = "[%s]:0" % host if ":" in host else "%s:0" % host
        self.proc = subprocess.Popen(
            [SIM, "--gateway", kind, "--listen", listen, "--log", self.log_path, "--lifetime",
             "120", *options, *slaves],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        match = re.fullmatch(r"ready (\S+) (\S+):(\d+)\n", line)
        if not match:
            self.stop()
            raise AssertionError("kortel-sim gateway did not start: %r %r"
                                 % (line, self.proc.stderr.read()))
        self.url = "%s://%s:%s" % (kind, match[2], match[3])

    def requests(self):
        return read_request_log(self.log_path)

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stderr.close()
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Unreachable(unittest.TestCase):
    def test_a_refused_connection_skips_the_port(self):
        url = "tcp://127.0.0.1:%d" % unused_port()
        rc, out, err = run_kortel("-t", "3", url)
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(matches(start_banner(1, 3)
                                + "kortel: skipping %s (cannot connect: Connection refused)\n" % url
                                + done(0), err.decode()), err)

    def test_a_port_that_is_not_one(self):
        for url, why in (("tcp://127.0.0.1:0", "the port is not a number from 1 to 65535"),
                         ("rtu-over-tcp://127.0.0.1", "no port number"),
                         ("tcp://[::1:502", "no ']' after the IPv6 address")):
            with self.subTest(url=url):
                rc, _, err = run_kortel("-t", "1", url)
                self.assertEqual(rc, 1)
                self.assertIn(("kortel: skipping %s (cannot connect: %s)\n" % (url, why)).encode(),
                              err)

    def test_a_name_that_does_not_resolve(self):
        # In a network namespace of its own the resolver reaches nothing, so
        # no query can leave the machine.
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace can be made here")
        url = "tcp://gateway.invalid:502"
        proc = subprocess.run(["unshare", "-n", KORTEL, "-t", "1", url], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertRegex(proc.stderr.decode(),
                         r"kortel: skipping tcp://gateway\.invalid:502 \(cannot connect: [^)]+\)\n")

    def test_json_names_why(self):
        url = "tcp://127.0.0.1:%d" % unused_port()
        rc, out, _ = run_kortel("--json", "-t", "1", url)
        lines = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(lines[0], {"event": "port", "port": url, "status": "cannot_open",
                                    "error": "Connection refused"})


class SimulatedGateway(unittest.TestCase):
    def test_slaves_behind_a_modbus_tcp_gateway_and_absent_units_fast(self):
        # Absent units are answered with exception 11 at once: the whole
        # range takes far less than a timeout per unit.
        with Gateway("tcp", "1=11,12", "100=7", "247=65535:input=5") as gw:
            start = time.monotonic()
            rc, out, err = run_kortel("--exceptions", "-o", "1000", "-c", "2", gw.url)
            took = time.monotonic() - start
            requests = gw.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), found(1, "tcp", [11, 12]) + found(100, "tcp", [7, 0])
                         + found(247, "tcp", [65535, 0]))
        self.assertTrue(err.endswith(b"Found 3 device(s).\n"))
        self.assertLess(took, 30.0)  # 247 timeouts would be 247 s
        self.assertEqual(len(requests), 247)
        # Transaction identifiers grow, protocol 0, length 6, the unit is
        # the address, then the PDU of function 3.
        self.assertEqual(requests[0], "00 01 00 00 00 06 01 03 00 00 00 02")
        self.assertEqual(requests[246], "00 F7 00 00 00 06 F7 03 00 00 00 02")

    def test_rtu_frames_over_tcp_with_an_echo(self):
        for options in ([], ["--echo"]):
            with self.subTest(options=options), \
                    Gateway("rtu-over-tcp", "3=33", "9=99", options=options) as gw:
                rc, out, err = run_kortel("-v", "-t", "10", "-o", "200", gw.url)
            self.assertEqual((rc, out.decode()), (0, found(3, "rtu-over-tcp", [33])
                                                  + found(9, "rtu-over-tcp", [99])))
            self.assertIn(("kortel: scanning %s rtu-over-tcp, addresses 1-10, timeout 200ms\n"
                           % gw.url).encode(), err)

    def test_a_silent_gateway_costs_the_timeout_per_unit(self):
        with Gateway("tcp", "4=44", options=["--absent", "silent"]) as gw:
            start = time.monotonic()
            rc, out, _ = run_kortel("-t", "10", "-o", "200", gw.url)
            took = time.monotonic() - start
        self.assertEqual((rc, out.decode()), (0, found(4, "tcp", [44])))
        self.assertGreater(took, 9 * 0.2)
        self.assertLess(took, 9 * 0.2 + 10.0)

    def test_a_broken_connection_is_opened_again_once(self):
        # The gateway closes every connection at its 5th request, unanswered:
        # kortel connects again and asks that unit again; a second break
        # ends the port.
        with Gateway("tcp", "2=22", "7=77", options=["--close-after", "5"]) as gw:
            rc, out, err = run_kortel("-t", "8", "-o", "100", gw.url)
            asked = [int(r.split()[6], 16) for r in gw.requests()]
        self.assertEqual((rc, out.decode()), (0, found(2, "tcp", [22]) + found(7, "tcp", [77])))
        self.assertEqual(asked, [1, 2, 3, 4, 5, 5, 6, 7, 8])
        self.assertNotIn(b"skipping", err)
        with Gateway("tcp", "2=22", "12=1", options=["--close-after", "5"]) as gw:
            rc, out, err = run_kortel("--json", "-t", "20", "-o", "100", gw.url)
        lines = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["address"] for e in lines if e["event"] == "slave"], [2])
        self.assertEqual(lines[1], {"event": "port", "port": gw.url, "status": "given_up",
                                    "traffic": None})
        self.assertIn(("kortel: skipping port %s.\n" % gw.url).encode(), err)
        self.assertNotIn(b"listening", err)  # the listener is for serial lines

    def test_a_gateway_that_refuses_the_second_connection(self):
        with Gateway("tcp", "2=22", options=["--close-after", "3", "--accept-limit", "1"]) as gw:
            rc, out, err = run_kortel("-t", "9", "-o", "100", gw.url)
        self.assertEqual((rc, out.decode()), (0, found(2, "tcp", [22])))
        self.assertIn(("kortel: skipping port %s.\n" % gw.url).encode(), err)
        self.assertTrue(err.endswith(b"Found 1 device(s).\n"))

    def test_a_gateway_that_stops_reading_costs_time_not_a_hang(self):
        with Gateway("tcp", "1=1", "6=6", options=["--stop-reading-after", "3"]) as gw:
            start = time.monotonic()
            rc, out, _ = run_kortel("-t", "8", "-o", "200", gw.url)
            took = time.monotonic() - start
        self.assertEqual((rc, out.decode()), (0, found(1, "tcp", [1])))
        # Each unit costs at most its send deadline and its wait.
        self.assertLess(took, 8 * 2 * 0.2 + 10.0)

    def test_ipv6_loopback_and_a_sweep_that_is_done_once(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        try:
            gw = Gateway("tcp", "5=55", host="::1")
        except AssertionError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        with gw:
            rc, out, err = run_kortel("-B", "-t", "6", "-o", "200", gw.url)
            requests = gw.requests()
        self.assertEqual((rc, out.decode()), (0, found(5, "tcp", [55])))
        self.assertIn(("kortel: %s is reached over the network, where no line setting applies: "
                       "it is swept once\n" % gw.url).encode(), err)
        self.assertEqual(len(requests), 6)
        self.assertNotIn(b"[1/4]", err)

    def test_serial_and_network_ports_in_one_run(self):
        from harness import Sim
        with Gateway("tcp", "3=3") as gw, Sim("4=4") as sim:
            rc, out, err = run_kortel("-t", "5", "-o", "200", gw.url, sim.path)
        self.assertEqual((rc, out.decode()), (0, found(3, "tcp", [3])
                                              + found(4, "115200-8N1", [4])))
        self.assertIn(("  %-16s  Slave   3 at tcp: [0]=3\n" % gw.url).encode(), err)


if __name__ == "__main__":
    unittest.main()
