"""Shared pieces of the kortel-sim tests: a raw master on the pty, a listener, and mbpoll."""

import errno
import os
import re
import select
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402  (needs the path above)

MBPOLL = "/usr/bin/mbpoll"

def input_request(address, start, count):
    """The function-4 (read input registers) request frame a master sends."""
    return harness.with_crc([address, 4, start >> 8, start & 0xFF, count >> 8, count & 0xFF])


BAUDS = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400, 115200: termios.B115200}


def set_line(fd, baud=115200, parity="N", stop_bits=1, vmin=0):
    """Raw 8-bit line as a master sets it.

    glibc's tcsetattr fails with EINVAL on a pty when parity is asked for and
    the result equals the settings in force (the pty clears PARENB); the
    kernel has applied the rest, so that case is checked and let through.
    """
    attrs = termios.tcgetattr(fd)
    cflag = termios.CS8 | termios.CREAD | termios.CLOCAL
    if parity in "EO":
        cflag |= termios.PARENB
    if parity == "O":
        cflag |= termios.PARODD
    if stop_bits == 2:
        cflag |= termios.CSTOPB
    cc = list(attrs[6])
    cc[termios.VMIN] = vmin
    cc[termios.VTIME] = 0
    wanted = [0, 0, cflag, 0, BAUDS[baud], BAUDS[baud], cc]
    try:
        termios.tcsetattr(fd, termios.TCSANOW, wanted)
    except termios.error as e:
        if e.args[0] != errno.EINVAL:
            raise
        now = termios.tcgetattr(fd)
        mask = termios.CSTOPB | termios.PARODD
        if now[5] != BAUDS[baud] or (now[2] & mask) != (cflag & mask):
            raise


class RawMaster:
    """A master that talks to the simulator byte by byte."""

    def __init__(self, path, **line):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        set_line(self.fd, **line)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        assert os.write(self.fd, data) == len(data)

    def read_chunks(self, seconds, stop_after=None):
        """(time, bytes) of each read during seconds, or until stop_after bytes
        came, or until the line is hung up (EIO, then end of file)."""
        chunks = []
        total = 0
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or (stop_after is not None and total >= stop_after):
                return chunks
            readable, _, _ = select.select([self.fd], [], [], left)
            if readable:
                # A hung-up line (EIO or 0 bytes) is the end of what comes.
                data = harness.read_fd(self.fd, 65536)
                if not data:
                    return chunks
                chunks.append((time.monotonic(), data))
                total += len(data)

    def read(self, seconds, stop_after=None):
        return b"".join(data for _, data in self.read_chunks(seconds, stop_after))

    def transact(self, request, expected_len, timeout=1.0):
        """Send request, return what came back: up to expected_len bytes, then
        anything else within a short while (so extra bytes are seen too)."""
        self.send(request)
        reply = self.read(timeout, stop_after=expected_len)
        return reply + self.read(0.03)


def listen(path, seconds, **line):
    """Open the pty as a listener set to line, drop what came before, and
    return (time, bytes) of each read during seconds."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        set_line(fd, **line)
        # Bytes written before the line was set so are not what this
        # listener hears.
        termios.tcflush(fd, termios.TCIFLUSH)
        chunks = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return chunks
            readable, _, _ = select.select([fd], [], [], left)
            if readable:
                data = harness.read_fd(fd, 65536)
                if not data:
                    return chunks
                chunks.append((time.monotonic(), data))
    finally:
        os.close(fd)


def joined(chunks):
    """What a listener heard, in one piece."""
    return b"".join(data for _, data in chunks)


def mbpoll(path, address, start=0, count=1, baud=115200, timeout=1.0, table="holding"):
    """One read of holding registers (function 3), or of input registers
    (function 4) with table="input", with mbpoll; (returncode, {register: value}, output)."""
    data_type = {"holding": "4", "input": "3"}[table]
    cmd = [MBPOLL, "-m", "rtu", "-b", str(baud), "-P", "none", "-d", "8", "-s", "1",
           "-a", str(address), "-0", "-r", str(start), "-c", str(count), "-t", data_type, "-1",
           "-o", str(timeout), path]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    out = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    values = {int(reg): int(val) for reg, val in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", out, re.M)}
    return proc.returncode, values, out
