"""A slave that answers late, written for the tests: it serves one table
of holding registers on a pseudo-terminal, as a sparse device does (a read
that holds an address it lacks gets exception 2, more than 125 registers
exception 3, any other function exception 1), and answers each request a
given time after it came, whatever came meanwhile, in the order the
requests came, as a device that is busy with the one before does.

How late it is may depend on the read: late(count) gives the milliseconds
for a read of `count` registers, so that a device that takes longer over
large blocks than over single registers can be had.

    with LateSlave(5, [(0, 99), (150, 150)], lambda count: 120) as slave:
        run_kortel(..., slave.path)
        slave.requests  # every request frame, in order
"""

import collections
import os
import select
import threading
import time
import tty

from harness import read_fd, with_crc

# Every loop here ends by this, whatever the scanner does.
LIFETIME_S = 240


class LateSlave:
    def __init__(self, address, ranges, late, value=lambda a: (7 * a + 1) & 0xFFFF):
        self.address = address
        self.present = set()
        for first, last in ranges:
            self.present.update(range(first, last + 1))
        self.late = late
        self.value = value
        self.requests = []
        self._due = collections.deque()  # (when, reply), in the order they go
        self._stop = threading.Event()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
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

    def truth(self, first, last):
        """{address: value} of what reading first..last one register at a
        time finds."""
        return {a: self.value(a) for a in range(first, last + 1) if a in self.present}

    def _reply(self, request):
        function = request[1]
        start = request[2] << 8 | request[3]
        count = request[4] << 8 | request[5]
        if function != 3:
            return with_crc([self.address, function | 0x80, 1])
        if not 1 <= count <= 125:
            return with_crc([self.address, 0x83, 3])
        if any(a not in self.present for a in range(start, start + count)):
            return with_crc([self.address, 0x83, 2])
        data = b"".join(self.value(a).to_bytes(2, "big") for a in range(start, start + count))
        return with_crc(bytes([self.address, 3, 2 * count]) + data)

    def _take(self, pending, now):
        while len(pending) >= 8:
            frame = pending[:8]
            if frame[0] != self.address or with_crc(frame[:6]) != frame:
                pending = pending[1:]
                continue
            pending = pending[8:]
            self.requests.append(frame)
            count = frame[4] << 8 | frame[5]
            # In order: never before the reply to the request before it.
            when = max(now + self.late(count) / 1000, self._due[-1][0] if self._due else 0)
            self._due.append((when, self._reply(frame)))
        return pending

    def _serve(self):
        pending = b""
        end = time.monotonic() + LIFETIME_S
        while not self._stop.is_set() and time.monotonic() < end:
            now = time.monotonic()
            while self._due and self._due[0][0] <= now:
                _, reply = self._due.popleft()
                os.write(self.master, reply)
            wait = min(0.05, max(0.0, self._due[0][0] - now)) if self._due else 0.05
            ready, _, _ = select.select([self.master], [], [], wait)
            if ready:
                chunk = read_fd(self.master, 4096)
                if not chunk:
                    return
                pending = self._take(pending + chunk, time.monotonic())
