"""Network ports: gateways reached over TCP on the loopback. Gateways that
cannot be reached, and the simulated gateway (kortel-sim --gateway) with
absent units answered by exception 11 or not at all, connections that
break, and a gateway that stops reading. Every address used is 127.0.0.1 or
::1; no test makes a DNS query."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from expected import done, matches, start_banner
from harness import KORTEL, SIM, run_kortel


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
        try:
            with open(self.log_path) as log:
                return [line.strip() for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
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


if __name__ == "__main__":
    unittest.main()
