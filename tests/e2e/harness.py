"""Helpers for the end-to-end tests: a simulated bus and the real scanner.

CTest sets KORTEL_BIN (the scanner), KORTEL_SIM_BIN (kortel-sim) and
KORTEL_WRITE_FAULT_LIB (the write() fault shim).
"""

import errno
import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time

KORTEL = os.environ["KORTEL_BIN"]
SIM = os.environ["KORTEL_SIM_BIN"]

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def read_fd(fd, size):
    """One os.read() of at most size bytes; b"" at the end, and a pty whose
    other side has hung up is at its end too.

    Linux fails the read of a pty with EIO once the other side has closed:
    on the master side for good, on the slave side until the hang-up is
    complete, after which read() returns 0. Nothing more can come either
    way, so a reader takes EIO for the end rather than for a failure.
    """
    try:
        return os.read(fd, size)
    except OSError as e:
        if e.errno == errno.EIO:
            return b""
        raise


def crc16_modbus(data):
    """CRC-16/MODBUS of data (bytes), as an int; low byte goes first on the wire."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(data):
    """data followed by its CRC, low byte first."""
    crc = crc16_modbus(bytes(data))
    return bytes(data) + bytes([crc & 0xFF, crc >> 8])


def read_request(address, start, count, function=3):
    """The request frame a master sends: function 3 (holding registers) or
    4 (input registers)."""
    return with_crc([address, function, start >> 8, start & 0xFF, count >> 8, count & 0xFF])


def hex_line(data):
    """Bytes in the request log's form: '01 03 00 00 00 01 84 0A'."""
    return " ".join("%02X" % b for b in data)


def stop_process(proc, timeout=STOP_TIMEOUT):
    """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def read_request_log(path):
    """The request frames a simulator logged so far, as hex lines."""
    try:
        with open(path, encoding="ascii") as log:
            return [line.rstrip("\n") for line in log if line.strip()]
    except FileNotFoundError:
        return []


class Sim:
    """A kortel-sim serving the given slaves on a fresh pty pair.

    with Sim("1=42,7", "17:exception=2", options=["--echo"]) as sim:
        run_kortel(..., sim.path)
        assert sim.requests() == [...]
    """

    def __init__(self, *slaves, options=()):
        self.slaves = list(slaves)
        self.options = list(options)
        self.proc = None
        self.tmpdir = None
        self.path = None
        self.pts = None
        self.log_path = None
        self.stderr_path = None
        self.returncode = None

    def __enter__(self):
        self.tmpdir = tempfile.mkdtemp(prefix="kortel-sim-")
        self.path = os.path.join(self.tmpdir, "ttySIM")
        self.log_path = os.path.join(self.tmpdir, "requests.log")
        self.stderr_path = os.path.join(self.tmpdir, "stderr.txt")
        cmd = [SIM, "--link", self.path, "--log", self.log_path, "--lifetime", "120",
               *self.options, *self.slaves]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=err)
        try:
            line = self._read_ready_line()
        except BaseException:
            self._kill()
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            raise
        self.pts = line.split(" ", 1)[1]
        return self

    def _read_ready_line(self):
        deadline = time.monotonic() + READY_TIMEOUT
        fd = self.proc.stdout.fileno()
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                self._fail_start("no 'ready' line within %.0f s" % READY_TIMEOUT)
            readable, _, _ = select.select([fd], [], [], left)
            if readable:
                chunk = read_fd(fd, 4096)
                if not chunk:
                    self._fail_start("it exited before it was ready")
                data += chunk
        line = data.split(b"\n", 1)[0].decode("ascii", "replace")
        if not line.startswith("ready /dev/"):
            self._fail_start("unexpected first line %r" % line)
        return line

    def _fail_start(self, why):
        self._kill()
        with open(self.stderr_path, "rb") as err:
            stderr = err.read().decode("utf-8", "replace")
        raise AssertionError("kortel-sim %s did not start: %s (exit %s); stderr:\n%s"
                             % (" ".join(self.slaves + self.options), why, self.proc.returncode, stderr))

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def stop(self):
        """Stop the simulator (SIGTERM, then SIGKILL after a timeout); returns its exit code."""
        self.returncode = stop_process(self.proc)
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.returncode

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        return False

    @property
    def pid(self):
        return self.proc.pid

    def requests(self):
        """The request frames received so far, as logged hex lines."""
        return read_request_log(self.log_path)

    def wait_requests(self, n, timeout=5.0):
        """Wait until at least n requests are logged; returns them."""
        deadline = time.monotonic() + timeout
        while len(self.requests()) < n and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.requests()

    def stderr(self):
        with open(self.stderr_path, "rb") as err:
            return err.read().decode("utf-8", "replace")


def sanitized(binary):
    """True for a build under AddressSanitizer: its allocator, its memory
    and its leak check (which cannot run under ptrace) are not the
    program's own."""
    with open(binary, "rb") as f:
        data = f.read()
    # The runtime is linked in (clang) or loaded from libasan (gcc); either
    # way the binary calls __asan_init.
    return b"__asan_init" in data or b"AddressSanitizer" in data


def cooked(fd):
    """Leaves the port as a terminal program would: cooked, with echo, at
    9600 baud. Returns the settings as the terminal reports them."""
    attributes = termios.tcgetattr(fd)
    attributes[0] |= termios.ICRNL
    attributes[1] |= termios.OPOST | termios.ONLCR
    attributes[3] |= termios.ICANON | termios.ECHO | termios.ISIG
    attributes[4] = attributes[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return termios.tcgetattr(fd)


def thread_sanitized(binary):
    """True for a build under ThreadSanitizer, which knows only the threads
    made through its own pthread_create: the C library's name lookup thread
    (getaddrinfo_a) is not one of them, and crashes in its allocator."""
    with open(binary, "rb") as f:
        return b"__tsan_init" in f.read()


def run_kortel(*args, timeout=60, env=None):
    """Run the scanner with no stdin; returns (returncode, stdout_bytes, stderr_bytes).

    env holds variables added to (or, with value None, removed from) the
    current environment.
    """
    if not KORTEL:
        raise AssertionError("KORTEL_BIN is empty: the scanner is not available to this test")
    full_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    try:
        proc = subprocess.run([KORTEL, *map(str, args)], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, env=full_env)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("kortel %s did not finish within %s s; stdout %r stderr %r"
                             % (" ".join(map(str, args)), timeout, e.stdout, e.stderr)) from None
    return proc.returncode, proc.stdout, proc.stderr


def write_fault_env(mode, short=None, passes=None, pattern=None, only=None):
    """Variables for run_kortel(env=...) that make write() on terminals fail.

    mode "eio": such writes fail with EIO; mode "short": they write only the
    first `short` bytes (the shim's default is 5). The first `passes` terminal
    writes go through untouched; after them, `pattern` ("FFPF") picks the
    writes that fail (F) and those that go through (P), and every write past
    its end goes through. With `only` (a terminal's name, /dev/pts/N), the
    other terminals are left alone.
    """
    if mode not in ("eio", "short"):
        raise ValueError("write fault mode must be 'eio' or 'short', not %r" % (mode,))
    env = {"LD_PRELOAD": os.environ["KORTEL_WRITE_FAULT_LIB"], "FAULT_WRITE_MODE": mode}
    if short is not None:
        env["FAULT_WRITE_SHORT"] = str(short)
    if passes is not None:
        env["FAULT_WRITE_PASS"] = str(passes)
    if pattern is not None:
        env["FAULT_WRITE_PATTERN"] = pattern
    if only is not None:
        env["FAULT_WRITE_ONLY"] = only
    return env
