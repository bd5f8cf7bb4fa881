"""Hostile command lines: huge and negative numbers, empty and non-UTF-8
arguments, a thousand ports, a 5,000-character -p value, options after the
ports, -- in odd places, and no argument vector at all.

Each vector is run against the real binary (also the sanitizer build, where
a finding ends the process with its own report and status). It must end
with status 0 or 1 and say exactly what the documented rules give for it;
the rules are read here a second time, independently, by `predict`. The
ports are paths that cannot exist (in an empty working directory) or
/dev/null, which is no terminal: nothing real is opened as a line."""

import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from expected import start_banner, usage
from harness import KORTEL

OPTIONS_WITH_VALUE = b"pbdftorc"
FLAGS = b"TBDSRvh"
SUPPORTED_BAUDS = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}
MISSING = b"/nonexistent/kortel-test/"
# Long options and whether each takes a value. getopt_long also takes any
# prefix that names one of them alone.
LONG_OPTIONS = {b"exceptions": False, b"input-registers": False, b"retries": True,
                b"identify": False, b"trace": False, b"json": False, b"help": False,
                b"version": False, b"bauds": True, b"formats": True, b"all-settings": False,
                b"rs485": False, b"passive": False, b"listen-time": True,
                b"parallel": False, b"capture": True, b"map": False, b"map-tables": True,
                b"map-range": True, b"framing": True}
MAP_TABLES = {b"holding", b"input", b"coils", b"discrete"}
FRAMINGS = {b"rtu": b"RTU", b"ascii": b"ASCII"}


def escaped(text):
    """A user's text as the error lines quote it."""
    out = b""
    for byte in text:
        if byte < 0x20 or byte > 0x7E or byte in b'"\\':
            out += b"\\x%02X" % byte
        else:
            out += bytes([byte])
    return out


def long_option(argv, i):
    """The outcome of the long option argv[i] (without its value's checks),
    and the index of the argument after it: (outcome or None, name, value,
    next index)."""
    arg = argv[i]
    name, has_value, value = arg[2:].partition(b"=")
    matches = [o for o in LONG_OPTIONS if o == name] or [o for o in LONG_OPTIONS
                                                          if o.startswith(name)]
    if len(matches) > 1:
        # In the order of the program's table of options, which this
        # dictionary keeps.
        return (("bad long option", b"option '--%s' is ambiguous; possibilities:%s"
                 % (name, b"".join(b" '--%s'" % o for o in matches))), None, None, i + 1)
    if len(matches) != 1:
        return ("bad long option", b"unrecognized option '%s'" % arg), None, None, i + 1
    option = matches[0]
    if LONG_OPTIONS[option]:
        if not has_value:
            if i + 1 >= len(argv):
                return (("bad long option", b"option '--%s' requires an argument" % option),
                        None, None, i + 1)
            return None, option, argv[i + 1], i + 2
        return None, option, value, i + 1
    if has_value:
        return (("bad long option", b"option '--%s' doesn't allow an argument" % option),
                None, None, i + 1)
    return None, option, None, i + 1


def span_taken(entry):
    first, dash, last = entry.partition(b"-")
    return (dash == b"-" and first.isdigit() and last.isdigit() and int(first) <= 65535
            and int(last) <= 65535 and int(first) <= int(last))


def map_range_refused(value):
    """The span of a --map-range list that is refused, or None: the first
    that is not FROM-TO, or the one that makes 65 spans once those that
    overlap or touch are joined."""
    spans = []
    for entry in value.split(b","):
        if not span_taken(entry):
            return entry
        spans = sorted(spans + [tuple(int(x) for x in entry.split(b"-"))])
        joined = [spans[0]]
        for first, last in spans[1:]:
            if first <= joined[-1][1] + 1:
                joined[-1] = (joined[-1][0], max(last, joined[-1][1]))
            else:
                joined.append((first, last))
        if len(joined) > 64:
            return entry
        spans = joined
    return None


def read_number(text):
    """atoi's reading (blanks, one sign, digits), saturating at int's limits."""
    i = 0
    while i < len(text) and text[i] in b" \t\n\v\f\r":
        i += 1
    sign = 1
    if i < len(text) and text[i] in b"+-":
        sign = -1 if text[i] == ord("-") else 1
        i += 1
    digits = b""
    while i < len(text) and text[i] in b"0123456789":
        digits += text[i:i + 1]
        i += 1
    value = sign * int(digits or b"0")
    return max(-2**31, min(2**31 - 1, value))


def predict(argv):
    """What the program must do with `argv` (program name first): a tuple
    ("usage",), ("bad option", kind, byte), ("no port", note), ("range", first,
    last) or ("scan", ports, first, last, baud_of_the_first_line_setup, note,
    framings_named)."""
    settings = {"f": 1, "t": 247, "b": 115200}
    mode = b"single"
    port_list = None
    capture = None
    framings = [b"RTU"]
    double_dash = False
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == b"--":
            i += 1
            double_dash = True
            break
        if not arg.startswith(b"-") or arg == b"-":
            break
        if arg.startswith(b"--"):
            outcome, option, value, i = long_option(argv, i)
            if outcome is not None:
                return outcome
            if option == b"retries" and not (value.isdigit() and int(value) <= 10):
                return ("bad value", b"retries", b"a number from 0 to 10", value)
            refused = [e for e in value.split(b",") if e not in MAP_TABLES] if option == b"map-tables" else []
            if refused:
                return ("bad value", b"map-tables", b"tables among holding, input, coils and discrete",
                        refused[0])
            refused = map_range_refused(value) if option == b"map-range" else None
            if refused is not None:
                return ("bad value", b"map-range",
                        b"up to 64 spans FROM-TO separated by commas, each two numbers from 0 to "
                        b"65535 with FROM no more than TO", refused)
            if option == b"help":
                return ("help",)
            if option == b"version":
                return ("version",)
            if option == b"capture" and value == b"":
                return ("bad value", b"capture", b"the name of a file", value)
            if option == b"capture":
                capture = value
            if option == b"framing":
                entries = [e.lower() for e in value.split(b",")]
                refused = [e for e in value.split(b",") if e.lower() not in FRAMINGS]
                if refused:
                    return ("bad value", b"framing", b"framings among rtu and ascii", refused[0])
                framings = []
                for entry in entries:
                    if FRAMINGS[entry] not in framings:
                        framings.append(FRAMINGS[entry])
            continue
        j = 1
        while j < len(arg):
            letter = arg[j:j + 1]
            if letter in FLAGS:
                if letter == b"h":
                    return ("usage",)
                if letter in b"TBD":
                    mode = letter
                j += 1
                continue
            if letter not in OPTIONS_WITH_VALUE:
                return ("bad option", "invalid option", letter)
            if j + 1 < len(arg):
                value = arg[j + 1:]
            elif i + 1 < len(argv):
                i += 1
                value = argv[i]
            else:
                return ("bad option", "option requires an argument", letter)
            if letter == b"p":
                port_list = value
            elif letter in b"fbt":
                settings[letter.decode()] = read_number(value)
            break
        i += 1
    ports = []
    note = b""
    if port_list is not None:
        fields = [field for field in port_list[:1023].split(b",") if field]
        cut = len(port_list) > 1023 and port_list[1022:1023] != b"," and port_list[1023:1024] != b","
        if cut and len(fields) <= 32:
            note = (b'kortel: leaving out "%s": the -p value is cut at 1023 characters, and so is '
                    b"this port\n" % escaped(fields[-1]))
            fields = fields[:-1]
        ports = fields[:32]
    ports += argv[i:][:32 - len(ports)]
    if not ports:
        return ("no port", note)
    first = max(settings["f"], 1)
    last = min(settings["t"], 247)
    if first > last:
        return ("range", first, last, note)
    baud = 9600 if mode in (b"T", b"B") else settings["b"]
    if not double_dash:
        # The first port comes after no port, even a lone "-".
        for port in argv[i + 1:]:
            if port.startswith(b"-"):
                note += (b'kortel: note: "%s" comes after the port and is taken as a port; put '
                         b"options before the ports\n" % escaped(port))
    # The run makes the capture file before anything else; the vectors name
    # one that can be made (in the empty working directory) or one that
    # cannot (under a directory that does not exist).
    if capture is not None and capture.startswith(MISSING):
        return ("capture", capture, note)
    return ("scan", ports, first, last, baud, note, b" and ".join(framings))


LONG_HELP = (b"Long options:\n"
             b"  --exceptions       an exception reply counts as a device found\n"
             b"  --input-registers  read input registers (FC04) instead of holding registers\n"
             b"  --retries=N        retry up to N (0..10) times on silence or a refused reply\n"
             b"  --identify         ask each device found who it is (FC2B/0E, FC11)\n"
             b"  --trace            show every frame on the port, both ways\n"
             b"  --json             JSON Lines on standard output instead of text\n"
             b"  --bauds=LIST       sweep these baud rates (1200..921600, comma-separated)\n"
             b"  --formats=LIST     sweep these data formats (8N1,8E1,8O1,8N2,7E1,...)\n"
             b"  --all-settings     sweep 32 common settings: 1200..115200 x 8N1,8E1,8O1,8N2\n"
             b"  --framing=LIST     framings to sweep, in the order given: rtu,ascii (rtu)\n"
             b"  --rs485            switch the UART to RS-485 mode (RTS drives the transceiver)\n"
             b"  --passive          listen to the bus at each setting, never send a byte\n"
             b"  --listen-time=MS   time --passive listens per setting (100..3600000, 3000)\n"
             b"  --parallel         sweep every port at the same time\n"
             b"  --capture=FILE     write every frame sent and received to FILE (pcapng)\n"
             b"  --map              map the registers of each device found, as ranges\n"
             b"  --map-tables=LIST  tables to map: holding,input,coils,discrete (holding)\n"
             b"  --map-range=SPANS  spans to map, FROM-TO,FROM-TO... (0-65535)\n"
             b"  --help             show this help on standard output\n"
             b"  --version          show the version\n"
             b"\n"
             b"Ports:\n"
             b"  /dev/ttyUSB0              a serial line\n"
             b"  tcp://HOST[:PORT]         a Modbus TCP gateway (port 502 by default)\n"
             b"  rtu-over-tcp://HOST:PORT  RTU frames over TCP (a transparent serial server)\n"
             b"  HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1])\n"
             b"\n")


def expected_stdout(argv, outcome):
    name = argv[0] if argv else b"kortel"
    if outcome[0] == "help":
        return usage(name) + LONG_HELP
    if outcome[0] == "version":
        return b"kortel %s\n" % project_version()
    return b""


def project_version():
    """The version that project() in the top CMakeLists.txt sets."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, "rb") as f:
        match = re.search(rb"project\(kortel VERSION ([0-9.]+)", f.read())
    return match[1]


def expected_stderr(argv, outcome):
    name = argv[0] if argv else b"kortel"
    if outcome[0] == "usage":
        return usage(name)
    if outcome[0] == "help":
        return b""
    if outcome[0] == "version":
        return b""
    if outcome[0] == "bad long option":
        return name + b": " + outcome[1] + b"\n" + usage(name)
    if outcome[0] == "bad value":
        return b'Error: --%s takes %s, not "%s"\n' % (outcome[1], outcome[2], escaped(outcome[3]))
    if outcome[0] == "bad option":
        return name + b": " + outcome[1].encode() + b" -- '" + outcome[2] + b"'\n" + usage(name)
    if outcome[0] == "no port":
        return outcome[1] + b"Error: PORT is required\n\n" + usage(name)
    if outcome[0] == "range":
        return outcome[3] + b"Error: FROM (%d) > TO (%d)\n" % outcome[1:3]
    if outcome[0] == "capture":
        return outcome[2] + (b"kortel: cannot create capture file %s: No such file or directory\n"
                             % escaped(outcome[1]))
    _, ports, first, last, baud, note, framings_named = outcome
    text = note + start_banner(first, last).encode().replace(b"RTU", framings_named, 1)
    for n, port in enumerate(ports, 1):
        if len(ports) != 1:
            text += b"\n=== Port %s [%d/%d] ===\n" % (port, n, len(ports))
        if port == b"/dev/null":
            if baud not in SUPPORTED_BAUDS:
                text += b"Unsupported baud rate: %d\n" % baud
            text += b"tcsetattr failed: Inappropriate ioctl for device\n"
        else:
            text += b"Cannot open %s: No such file or directory\n" % port
        text += b"kortel: skipping %s (cannot open)\n" % port
    return text + b"\n\nkortel: done in 00:00. Found 0 device(s).\n"


def long_path(length):
    """A path of `length` characters that cannot exist, in directories of at
    most 100 characters (a longer one would be refused for its length)."""
    path = MISSING
    while len(path) < length:
        path += b"y" * min(99, length - len(path) - 1) + b"/"
    return path[:length - 1] + b"z" if len(path) >= length else path


def hostile_vectors():
    """(name, argv) pairs, program name first."""
    a, b = MISSING + b"a", MISSING + b"b"
    vectors = []
    numbers = [b"99999999999999999999", b"-99999999999999999999", b"2147483647", b"2147483648",
               b"-2147483648", b"-2147483649", b"", b" ", b"abc", b"0x10", b"+5", b"--5",
               b"\t-7", b"1e9", b"\xd9\xa3", b"\xff", b"4294967297", b"-0"]
    for option in (b"-f", b"-t", b"-o", b"-r", b"-c", b"-b"):
        for number in numbers:
            port = b"/dev/null" if option == b"-b" else a
            vectors.append(("%s %r" % (option.decode(), number), [option, number, port]))
    vectors += [
        ("empty port argument", [b""]),
        ("empty -p", [b"-p", b""]),
        ("only commas in -p", [b"-p", b",,,,"]),
        ("empty -d and -b", [b"-d", b"", b"-b", b"", b"/dev/null"]),
        ("non-UTF-8 data format", [b"-d", b"\xff\xfe\x01", a]),
        ("non-UTF-8 port", [MISSING + b"\xff\xfe", b"-p", MISSING + b"\xc3\x28,\x80"]),
        ("non-UTF-8 option letter", [b"-\xff", a]),
        ("newline as option letter", [b"-\n", a]),
        ("colon as option letter", [b"-:", a]),
        ("thousand ports", [MISSING + b"p%d" % n for n in range(1000)]),
        ("thousand ports in -p", [b"-p", b",".join(MISSING + b"%d" % n for n in range(1000))]),
        ("5000-character -p", [b"-p", MISSING + b"x" * (5000 - len(MISSING))]),
        ("-p cut inside a field", [b"-p", b",".join([MISSING + b"y" * 300] * 4), b]),
        ("-p cut inside a field of its own", [b"-p", b",".join([MISSING + b"y" * 300] * 3)
                                               + b"," + MISSING + b"z" * 300]),
        ("-p cut right after a comma", [b"-p", long_path(1022) + b",bcd", b]),
        ("-p cut right before a comma", [b"-p", long_path(1023) + b",bcd", b]),
        ("-p cut inside a field with a control byte", [b"-p", b"," * 1020 + b"a\x1b[2J", b]),
        ("100 KB -p", [b"-p", b"," * 100000 + a]),
        ("options after a port", [a, b"-v", b"-h", b"-x"]),
        ("help after a port", [a, b"-h"]),
        ("double dash alone", [b"--"]),
        ("double dash twice", [b"--", b"--"]),
        ("double dash as the value of -b", [b"-b", b"--", a]),
        ("double dash as -p", [b"-p", b"--"]),
        ("double dash between ports", [a, b"--", b]),
        ("flag, double dash, flag", [b"-v", b"--", b"-v"]),
        ("double dash before -h", [b"--", b"-h"]),
        ("unknown long option", [b"--bogus", a]),
        ("help", [b"--help"]),
        ("help among other options", [b"-v", b"--he", a]),
        ("version", [b"--version", b"-x"]),
        ("help after a bad option", [b"-x", b"--help"]),
        ("options after the ports", [a, b"-b", b"9600", b"--json", b"-\x1b[2J"]),
        ("options after the ports and a double dash", [b"--", a, b"-b", b"9600"]),
        ("double dash as a value, then options after the port", [b"-b", b"--", a, b"-v"]),
        ("triple dash", [b"---", a]),
        ("long options", [b"--exceptions", b"--input-registers", b"--retries=3", a]),
        ("long options abbreviated", [b"--exc", b"--in", b"--ret", b"10", a]),
        ("long option after the port", [a, b"--exceptions"]),
        ("retries out of range", [b"--retries=11", a]),
        ("retries negative", [b"--retries", b"-1", a]),
        ("retries empty", [b"--retries=", a]),
        ("retries not a number", [b"--retries=3x\x1b[2J", a]),
        ("retries without its value", [b"--retries"]),
        ("flag long option with a value", [b"--exceptions=yes", a]),
        ("capture in a missing directory", [b"--capture=" + MISSING + b"c\x1b[2J.pcap", a]),
        ("capture empty", [b"--capture=", a]),
        ("capture in the next word", [b"--capture", MISSING + b"x.pcap", b"/dev/null"]),
        ("capture that cannot be made, options after the port",
         [b"--capture=" + MISSING + b"x", a, b"-v"]),
        ("capture abbreviated, made", [b"--cap", b"bus.pcap", a]),
        ("capture made, then one that cannot be", [b"--capture=a.pcap", b"--capture=", a]),
        ("capture without its value", [b"--capture"]),
        ("capture after the port", [a, b"--capture=x"]),
        ("map options", [b"--map", b"--map-tables=coils,holding,coils", b"--map-range", b"7-7", a]),
        ("map abbreviated", [b"--map-t", b"input", b"--map-r=0-65535", a]),
        ("map, and an abbreviation of three options", [b"--map", b"--ma", a]),
        ("map with a value", [b"--map=holding", a]),
        ("map table unknown", [b"--map-tables=holding,Coils\x1b[2J", a]),
        ("map table empty", [b"--map-tables=holding,,coils", a]),
        ("map range backwards", [b"--map-range=9-3", a]),
        ("map range past the table", [b"--map-range=0-65536", a]),
        ("map range with a sign", [b"--map-range=+1-2", a]),
        ("map range without its value", [b"--map-range"]),
        ("framings in either case, one given again", [b"--framing=ASCII,rtu,ascii", b"/dev/null"]),
        ("framing in the next word", [b"--framing", b"ascii", a, b]),
        ("framing unknown", [b"--framing=rtu,Modbus\x1b[2J", a]),
        ("framing empty", [b"--framing=", a]),
        ("framing list with an empty entry", [b"--framing=rtu,", a]),
        ("framing without its value", [b"--framing"]),
        ("an abbreviation of formats and framing", [b"--f", b"rtu", a]),
        ("map range list", [b"--map-range=40000-40099,0-99,50-150,151-200", a]),
        ("map range list with a bad span", [b"--map-range=0-99,7-", a]),
        ("map range list of 65 spans",
         [b"--map-range=" + b",".join(b"%d-%d" % (3 * i, 3 * i) for i in range(65)), a]),
        ("map range list of 65 spans, two touching",
         [b"--map-range=" + b",".join(b"%d-%d" % (3 * i, 3 * i) for i in range(64)) + b",1-2", a]),
        ("dash alone", [b"-"]),
        ("dash alone after -p", [b"-p", a, b"-"]),
        ("dash, then options", [b"-", b"-v", b"-"]),
        ("flag group ending in a dash", [b"-T-", a]),
        ("all flags grouped", [b"-TSRvBD", a]),
        ("value attached in a group", [b"-vRb9600", b"/dev/null"]),
        ("group swallowing h as a value", [b"-bh", b"/dev/null"]),
        ("missing value at the end", [a, b"-p"]),
        ("missing value", [b"-p"]),
        ("bad option before -h", [b"-x", b"-h"]),
        ("-h before a bad option", [b"-h", b"-x"]),
        ("no arguments", []),
        ("first above last after clamps", [b"-f", b"300", b"-t", b"-5", a]),
        ("every option twice", [b"-f", b"9", b"-f", b"2", b"-t", b"1", b"-t", b"3", b"-p", a,
                                b"-p", b, b"/dev/null"]),
    ]
    return [(name, [b"kortel"] + args) for name, args in vectors]


def run_in_empty_directory(argv, executable=KORTEL):
    workdir = tempfile.mkdtemp(prefix="kortel-hostile-")
    try:
        proc = subprocess.run(argv, executable=executable, cwd=workdir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return proc.returncode, proc.stdout, proc.stderr


class HostileCommandLines(unittest.TestCase):
    def check(self, argv, rc, out, err):
        self.assertNotIn(b"Sanitizer", err)
        self.assertNotIn(b"runtime error", err)
        outcome = predict(argv)
        self.assertEqual(rc, 0 if outcome[0] in ("usage", "help", "version") else 1, outcome)
        self.assertEqual(out, expected_stdout(argv, outcome))
        self.assertEqual(err, expected_stderr(argv, outcome))

    def test_generated_table(self):
        vectors = hostile_vectors()
        self.assertGreater(len(vectors), 130)
        for name, argv in vectors:
            with self.subTest(vector=name):
                self.check(argv, *run_in_empty_directory(argv))

    def test_the_long_options_are_one_column_in_80_columns(self):
        rc, out, _ = run_in_empty_directory([b"kortel", b"--help"])
        self.assertEqual(rc, 0)
        lines = out.split(b"Long options:\n", 1)[1].split(b"\n\n", 1)[0].split(b"\n")
        self.assertGreater(len(lines), 15)
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
            self.assertTrue(line.startswith(b"  --"), line)
            self.assertEqual(line[21:22] != b" " and line[20:21] == b" ", True, line)

    def test_the_table_reaches_every_outcome(self):
        # So that a wrong prediction cannot hide behind one common answer.
        kinds = {predict(argv)[0] for _, argv in hostile_vectors()}
        self.assertEqual(kinds, {"usage", "help", "version", "bad option", "bad long option",
                                 "bad value", "no port", "range", "capture", "scan"})

    def test_strange_program_names_in_the_usage_text(self):
        for name in (b"\xff\xfe", b"", b"k%s%n", b"x" * 5000, b"/a/b/c/kortel"):
            with self.subTest(name=name[:20]):
                argv = [name, b"-h"]
                self.check(argv, *run_in_empty_directory(argv))

    def test_empty_argument_vector(self):
        # Python's os.execve refuses an empty argv; libc's does not. Linux
        # since 5.18 then passes one empty argument instead; older kernels
        # pass none. Either way the program must refuse with the usage text.
        read_out, write_out = os.pipe()
        read_err, write_err = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(write_out, 1)
                os.dup2(write_err, 2)
                libc = ctypes.CDLL(None, use_errno=True)
                argv = (ctypes.c_char_p * 1)(None)
                envp = (ctypes.c_char_p * (len(os.environ) + 1))(
                    *[("%s=%s" % kv).encode() for kv in os.environ.items()], None)
                libc.execve(os.fsencode(KORTEL), argv, envp)
            finally:
                os._exit(99)
        os.close(write_out)
        os.close(write_err)
        with os.fdopen(read_out, "rb") as f_out, os.fdopen(read_err, "rb") as f_err:
            out, err = f_out.read(), f_err.read()
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status), status)
        rc = os.WEXITSTATUS(status)
        self.assertNotEqual(rc, 99, "execve failed")
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(err, (b"Error: PORT is required\n\n" + usage(b""),
                            b"Error: PORT is required\n\n" + usage(b"kortel")))


if __name__ == "__main__":
    unittest.main()
