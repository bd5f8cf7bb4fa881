"""The scanner's texts, written out from its documented formats, for
comparing whole streams byte for byte."""

import re

from harness import hex_line, read_request


def request_hex(address, start_register=0, count=1, function=3):
    """The logged form of the request the scanner must send."""
    return hex_line(read_request(address, start_register & 0xFFFF, count, function))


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


USAGE = (b"Usage: %s [options] PORT\n"
         b"       %s -p PORT [options]\n"
         b"\n"
         b"Modbus RTU bus scanner. Sends FC03 to each address and reports responses.\n"
         b"\n"
         b"Options:\n"
         b"  -p PORT    Serial port (or pass PORT as last argument)\n"
         b"             Linux: /dev/ttyUSB0, /dev/ttyS1\n"
         b"  -b BAUD    Baud rate (default: 115200)\n"
         b"  -d PARAMS  Data format: 8N1, 8E1, 8O1, 7E1, etc. (default: 8N1)\n"
         b"  -f FROM    Start address (default: 1)\n"
         b"  -t TO      End address (default: 247)\n"
         b"  -o MS      Timeout per address in ms (default: 100)\n"
         b"  -r REG     Start register, 0-based (default: 0)\n"
         b"  -c COUNT   Number of registers to read (default: 1)\n"
         b"  -T         Total scan: try all baud rates x data formats\n"
         b"               Bauds: 9600, 19200, 38400, 115200\n"
         b"               Formats: 8N1, 8E1\n"
         b"  -B         Scan baud rates only (9600..115200), keep format from -d\n"
         b"  -D         Scan data formats only (8N1, 8E1), keep baud from -b\n"
         b"  -S         Stop after first device found\n"
         b"  -R         Print summary report at the end\n"
         b"  -v         Verbose output\n"
         b"  -h         Show this help\n"
         b"\n"
         b"Examples:\n"
         b"  %s /dev/ttyUSB0\n"
         b"  %s -T -S /dev/ttyUSB0\n"
         b"  %s -b 9600 -d 8E1 -f 1 -t 30 -o 200 /dev/ttyS1\n"
         b"\n")


def usage(program):
    """The usage text with the program name (bytes) in its five places."""
    return USAGE % ((program,) * 5)
