"""What a map must find, learnt the slow way: every address of a span read
on its own by a master of the test's own, one request each, so that the
map can be compared with it and its requests counted against it."""

import os
import select
import termios
import time

from harness import read_fd, with_crc

FUNCTIONS = {"holding": 3, "input": 4, "coils": 1, "discrete": 2}


def open_raw(path, baud=termios.B115200):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    attrs = termios.tcgetattr(fd)
    attrs[0] = attrs[1] = attrs[3] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[4] = attrs[5] = baud
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def read_one(fd, address, function, register, timeout):
    """The value at one address (a register, or a bit's 0 or 1), or None when
    the slave refuses it or does not answer."""
    request = with_crc([address, function, register >> 8, register & 0xFF, 0, 1])
    os.write(fd, request)
    want = 7 if function in (3, 4) else 6
    reply = b""
    deadline = time.monotonic() + timeout
    while len(reply) < want and not (len(reply) >= 5 and reply[1] & 0x80):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            reply += read_fd(fd, 256)
    if reply[1] & 0x80 or reply[:2] != bytes([address, function]) or reply != with_crc(reply[:-2]):
        return None
    return (reply[3] << 8 | reply[4]) if function in (3, 4) else reply[3] & 1


def one_by_one(path, address, table, first, last, timeout=0.5):
    """{address: value} of the addresses present in first..last, and the
    number of requests that took."""
    fd = open_raw(path)
    try:
        present = {}
        for register in range(first, last + 1):
            value = read_one(fd, address, FUNCTIONS[table], register, timeout)
            if value is not None:
                present[register] = value
        return present, last - first + 1
    finally:
        os.close(fd)


def ranges_of(present):
    """[(from, to)] of the addresses present, in order."""
    ranges = []
    for register in sorted(present):
        if ranges and ranges[-1][1] == register - 1:
            ranges[-1] = (ranges[-1][0], register)
        else:
            ranges.append((register, register))
    return ranges


def map_line(address, line, table, ranges):
    """The map's line, as the manual writes it."""
    text = ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in ranges) or "none"
    return "Map of slave %3d at %s, %s: %s\n" % (address, line, table, text)


def value_lines(table, present):
    """The -v lines of a map: one per range."""
    lines = ""
    for a, b in ranges_of(present):
        if table in ("coils", "discrete"):
            lines += "  %s %d-%d: %s\n" % (table, a, b, "".join(str(present[r]) for r in range(a, b + 1)))
        else:
            lines += "  %s %d-%d:%s\n" % (table, a, b,
                                          "".join(" [%d]=%d" % (r, present[r]) for r in range(a, b + 1)))
    return lines
