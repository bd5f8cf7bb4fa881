"""The scanner's texts, written out from its documented formats, for
comparing whole streams byte for byte."""

import re

from harness import hex_line, read_request


def request_hex(address, start_register=0, count=1):
    """The logged form of the request the scanner must send."""
    return hex_line(read_request(address, start_register & 0xFFFF, count))


def start_banner(first=1, last=247):
    return ("kortel: scanning for Modbus RTU slaves (addresses %d-%d).\n"
            "kortel: use only on ports where Modbus sensors are expected.\n\n" % (first, last))


def single_banner(path, line, first, last, timeout, count=1, start=0):
    return ("kortel: scanning %s %s, addresses %d-%d, timeout %dms\n" % (path, line, first, last, timeout)
            + register_window(count, start))


def register_window(count=1, start=0):
    return "kortel: reading %d register(s) starting at %d\n\n" % (count, start)


def progress(address, first, last, tag="", verbose=False):
    position = address - first + 1
    total = last - first + 1
    if verbose:
        return "%s[%d/%d] Trying address %d...\n" % (tag, position, total, address)
    return "\r%s[%d/%d] Scanning address %d...    " % (tag, position, total, address)


def found_line(address, line, values, start=0):
    items = "".join(" [%d]=%d" % (start + i, v) for i, v in enumerate(values))
    return "Found slave %3d at %s:%s\n" % (address, line, items)


def sweep(first, last, found=None, tag="", verbose=False, invalid=None):
    """Standard error of one sweep: a progress line per address, a newline
    before each found slave, the invalid-reply line where one came."""
    found = found or {}
    invalid = invalid or {}
    text = ""
    for address in range(first, last + 1):
        text += progress(address, first, last, tag, verbose)
        if address in found:
            text += "\n"
        if verbose and address in invalid:
            text += " -- got %d bytes but invalid response\n" % invalid[address]
    return text


DONE = "\n\nkortel: done in MM:SS. Found %d device(s).\n"
STOPPED = "\n\nkortel: stopped (-S). Found %d device(s) in MM:SS.\n"


def done(count):
    return DONE % count


def stopped(count):
    return STOPPED % count


def matches(expected, actual):
    """True when `actual` equals `expected`, where each MM:SS in `expected`
    stands for any minutes:seconds text."""
    pattern = "".join(r"\d{2,}:\d{2}" if part == "MM:SS" else re.escape(part)
                      for part in re.split(r"(MM:SS)", expected))
    return re.fullmatch(pattern, actual, re.S) is not None
