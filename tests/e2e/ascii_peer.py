"""A Modbus ASCII device written for the tests, whose answers the test
chooses: on a pseudo-terminal it reads each request (':' hex digits, LRC,
CR LF, checked as the standard has it) and writes whatever answer(address,
function, data) gives for it, bytes as they are, so that a test can send
the valid replies of a device and the hostile ones of a broken line alike.

    with AsciiPeer(lambda address, function, data: ascii_frame(...)) as peer:
        run_kortel(..., peer.path)
        peer.requests  # the decoded requests (address, function, data)

An answer may be bytes, None (no answer), a Flood(seconds, chunk): the
chunk written again and again for that long, requests left unread
meanwhile, as from a line that never falls silent, or a Trickle(parts,
gap): the parts written gap seconds apart.
"""

import os
import select
import threading
import time
import tty

# Every loop here ends by this, whatever the scanner does.
LIFETIME_S = 240


def lrc(data):
    return (-sum(data)) & 0xFF


def ascii_frame(data, lower=False):
    """The ASCII frame of the bytes data (address, function, data)."""
    digits = (bytes(data) + bytes([lrc(data)])).hex()
    return b":" + (digits if lower else digits.upper()).encode() + b"\r\n"


def decode_line(line):
    """The bytes of a frame ':'..CR LF without its LRC, or None."""
    if not (line.startswith(b":") and line.endswith(b"\r\n")):
        return None
    try:
        data = bytes.fromhex(line[1:-2].decode("ascii"))
    except ValueError:
        return None
    if len(data) < 3 or sum(data) & 0xFF:
        return None
    return data[:-1]


class Flood:
    def __init__(self, seconds, chunk):
        self.seconds = seconds
        self.chunk = chunk


class Trickle:
    def __init__(self, parts, gap):
        self.parts = parts
        self.gap = gap


class AsciiPeer:
    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self._stop = threading.Event()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        os.close(self.master)
        os.close(self.slave)

    def _write(self, data, until):
        """Writes what the line takes by until; a reader that went away
        loses the rest."""
        while data and time.monotonic() < until and not self._stop.is_set():
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                select.select([], [self.master], [], 0.01)
            except OSError:
                return

    def _flood(self, flood):
        end = time.monotonic() + flood.seconds
        while time.monotonic() < end and not self._stop.is_set():
            self._write(flood.chunk, end)
        # What came meanwhile was never read, as by a device that floods.
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass

    def _serve(self):
        end = time.monotonic() + LIFETIME_S
        pending = b""
        while not self._stop.is_set() and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                got = os.read(self.master, 4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                return
            if not got:
                return
            pending += got
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                start = line.rfind(b":")
                data = decode_line(line[start:] + b"\n") if start >= 0 else None
                if data is None:
                    continue
                self.requests.append(data)
                reply = self.answer(data[0], data[1], data[2:])
                if isinstance(reply, Flood):
                    self._flood(reply)
                    pending = b""
                elif isinstance(reply, Trickle):
                    for i, part in enumerate(reply.parts):
                        if i:
                            time.sleep(reply.gap)
                        self._write(part, time.monotonic() + 5)
                elif reply:
                    self._write(reply, time.monotonic() + 5)
