"""kortel-sim as a Modbus gateway on the loopback, started one way for every
test and for the benchmark.

    with SimGateway(sim_path, "tcp", "1=42", "7=1,2") as gw:
        run_kortel(..., gw.url)
        socket.create_connection(gw.address)
        assert gw.requests() == [...]

The simulator is told to listen on port 0 and prints "ready KIND HOST:PORT"
once it listens; the port comes from that line, so two gateways never race
for a port. The line is awaited for a bounded time, and a simulator that
prints something else, exits or stays silent is stopped and reported with
what it wrote to standard error.

Standard library only, and nothing read from the environment: the end-to-end
tests, the simulator's tests and bench/run.py each pass the kortel-sim they
run. They find this file next to the end-to-end harness (tests/e2e).
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0

READY_LINE = re.compile(r"ready (\S+) (\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):(\d+)")


class GatewayNotReady(AssertionError):
    """The simulator did not come to listen. An AssertionError, so that a test
    reports it as its failure."""


def listen_address(host, port):
    """HOST:PORT as --listen takes it: an IPv6 address in brackets."""
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


class SimGateway:
    """A kortel-sim serving `slaves` as a gateway of `kind` (tcp or
    rtu-over-tcp), listening from the moment the constructor returns.

    host is a numeric address (IPv6 without brackets); port 0 takes a free
    one. options go on the command line before the slaves, after the
    simulator's --lifetime (in seconds), so that an option given there wins.
    log=False leaves out the request log (a log line per request costs time
    that the benchmark measures).

    Attributes once started: proc, ready (the ready line), host (as printed,
    an IPv6 address in brackets), address ((host, port) for a socket), port
    and url (kind://host:port for the scanner).
    """

    def __init__(self, sim, kind, *slaves, host="127.0.0.1", port=0, options=(), lifetime=120,
                 log=True):
        self.kind = kind
        self.tmpdir = tempfile.mkdtemp(prefix="kortel-sim-gw-")
        self.log_path = os.path.join(self.tmpdir, "requests.log") if log else None
        self.stderr_path = os.path.join(self.tmpdir, "stderr.txt")
        cmd = [sim, "--gateway", kind, "--listen", listen_address(host, port)]
        if log:
            cmd += ["--log", self.log_path]
        cmd += ["--lifetime", str(lifetime), *options, *slaves]
        self.description = " ".join(cmd[1:])
        # Standard error goes to a file, never to a pipe nobody reads: a
        # simulator that writes much could otherwise block on it.
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=err)
        try:
            self.ready = self._ready_line()
            match = READY_LINE.fullmatch(self.ready)
            if not match or match[1] != kind:
                self._fail("unexpected ready line %r" % self.ready)
        except BaseException:
            self.close()
            raise
        self.host = match[2]
        self.port = int(match[3])
        self.address = (self.host.strip("[]"), self.port)
        self.url = "%s://%s:%d" % (kind, self.host, self.port)

    def _ready_line(self):
        deadline = time.monotonic() + READY_TIMEOUT
        fd = self.proc.stdout.fileno()
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                self._fail("no ready line within %.0f s" % READY_TIMEOUT)
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self._fail("it exited before it was ready")
                data += chunk
        return data.split(b"\n", 1)[0].decode("ascii", "replace")

    def _fail(self, why):
        status = self.stop()
        raise GatewayNotReady("kortel-sim %s did not start: %s (exit %s); stderr:\n%s"
                              % (self.description, why, status, self.stderr()))

    def stop(self):
        """SIGTERM, as the end of its lifetime would, then SIGKILL if it has
        not ended within STOP_TIMEOUT; returns its exit status. The request
        log and standard error stay readable until close()."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode

    def close(self):
        """Stops the simulator and removes its files; returns its exit status."""
        status = self.stop()
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def stderr(self):
        """What the simulator wrote to standard error so far."""
        try:
            with open(self.stderr_path, "rb") as err:
                return err.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def requests(self):
        """The request frames logged so far, as hex lines ('01 03 00 00 00 01 84 0A')."""
        if self.log_path is None:
            raise ValueError("this gateway was started without a request log")
        try:
            with open(self.log_path, encoding="ascii") as log:
                return [line.rstrip("\n") for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def wait_requests(self, n, timeout=5.0):
        """Waits until at least n requests are logged or timeout seconds
        have passed; returns those logged."""
        deadline = time.monotonic() + timeout
        while len(self.requests()) < n and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.requests()
