"""Network ports: gateways reached over TCP on the loopback. Gateways that
cannot be reached, and the simulated gateway (kortel-sim --gateway) with
absent units answered by exception 11 or not at all, connections that
break, a gateway that stops reading, a bus behind a transparent converter
that runs slower than the network, a hostile gateway whose stream cannot be
framed, and a device that answers every unit identifier alike. Every
address used is 127.0.0.1 or ::1; no test makes a DNS query."""

import json
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from expected import done, matches, progress, start_banner
from harness import KORTEL, SIM, Sim, run_kortel
from sim_gateway import SimGateway


def unused_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def found(address, kind, values):
    return "Found slave %3d at %s:%s\n" % (
        address, kind, "".join(" [%d]=%d" % (i, v) for i, v in enumerate(values)))


class Gateway(SimGateway):
    """kortel-sim serving its slaves behind a gateway on the loopback."""

    def __init__(self, kind, *slaves, options=(), host="127.0.0.1"):
        super().__init__(SIM, kind, *slaves, options=options, host=host)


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


class SimulatedGateway(unittest.TestCase):
    def test_slaves_behind_a_modbus_tcp_gateway_and_absent_units_fast(self):
        # Absent units are answered with exception 11 at once: the whole
        # range takes far less than a timeout per unit.
        with Gateway("tcp", "1=11,12", "100=7", "247=65535:input=5") as gw:
            start = time.monotonic()
            rc, out, err = run_kortel("--exceptions", "-o", "1000", "-c", "2", gw.url)
            took = time.monotonic() - start
            requests = gw.requests()
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), found(1, "tcp", [11, 12]) + found(100, "tcp", [7, 0])
                         + found(247, "tcp", [65535, 0]))
        self.assertTrue(err.endswith(b"Found 3 device(s).\n"))
        self.assertLess(took, 30.0)  # 247 timeouts would be 247 s
        self.assertEqual(len(requests), 247)
        # Transaction identifiers grow, protocol 0, length 6, the unit is
        # the address, then the PDU of function 3.
        self.assertEqual(requests[0], "00 01 00 00 00 06 01 03 00 00 00 02")
        self.assertEqual(requests[246], "00 F7 00 00 00 06 F7 03 00 00 00 02")

    def test_rtu_frames_over_tcp_with_an_echo(self):
        for options in ([], ["--echo"]):
            with self.subTest(options=options), \
                    Gateway("rtu-over-tcp", "3=33", "9=99", options=options) as gw:
                rc, out, err = run_kortel("-v", "-t", "10", "-o", "200", gw.url)
            self.assertEqual((rc, out.decode()), (0, found(3, "rtu-over-tcp", [33])
                                                  + found(9, "rtu-over-tcp", [99])))
            self.assertIn(("kortel: scanning %s rtu-over-tcp, addresses 1-10, timeout 200ms\n"
                           % gw.url).encode(), err)

    def test_a_silent_gateway_costs_the_timeout_per_unit(self):
        with Gateway("tcp", "4=44", options=["--absent", "silent"]) as gw:
            start = time.monotonic()
            rc, out, _ = run_kortel("-t", "10", "-o", "200", gw.url)
            took = time.monotonic() - start
        self.assertEqual((rc, out.decode()), (0, found(4, "tcp", [44])))
        self.assertGreater(took, 9 * 0.2)
        self.assertLess(took, 9 * 0.2 + 10.0)

    def test_a_broken_connection_is_opened_again_once(self):
        # The gateway closes every connection at its 5th request, unanswered:
        # kortel connects again and asks that unit again; a second break
        # ends the port.
        with Gateway("tcp", "2=22", "7=77", options=["--close-after", "5"]) as gw:
            rc, out, err = run_kortel("-t", "8", "-o", "100", gw.url)
            asked = [int(r.split()[6], 16) for r in gw.requests()]
        self.assertEqual((rc, out.decode()), (0, found(2, "tcp", [22]) + found(7, "tcp", [77])))
        self.assertEqual(asked, [1, 2, 3, 4, 5, 5, 6, 7, 8])
        self.assertNotIn(b"skipping", err)
        with Gateway("tcp", "2=22", "12=1", options=["--close-after", "5"]) as gw:
            rc, out, err = run_kortel("--json", "-t", "20", "-o", "100", gw.url)
        lines = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["address"] for e in lines if e["event"] == "slave"], [2])
        self.assertEqual(lines[1], {"event": "port", "port": gw.url, "status": "given_up",
                                    "traffic": None})
        self.assertIn(("kortel: skipping port %s.\n" % gw.url).encode(), err)
        self.assertNotIn(b"listening", err)  # the listener is for serial lines

    def test_a_gateway_that_refuses_the_second_connection(self):
        with Gateway("tcp", "2=22", options=["--close-after", "3", "--accept-limit", "1"]) as gw:
            rc, out, err = run_kortel("-t", "9", "-o", "100", gw.url)
        self.assertEqual((rc, out.decode()), (0, found(2, "tcp", [22])))
        self.assertIn(("kortel: skipping port %s.\n" % gw.url).encode(), err)
        self.assertTrue(err.endswith(b"Found 1 device(s).\n"))

    def test_a_gateway_that_stops_reading_costs_time_not_a_hang(self):
        with Gateway("tcp", "1=1", "6=6", options=["--stop-reading-after", "3"]) as gw:
            start = time.monotonic()
            rc, out, _ = run_kortel("-t", "8", "-o", "200", gw.url)
            took = time.monotonic() - start
        self.assertEqual((rc, out.decode()), (0, found(1, "tcp", [1])))
        # Each unit costs at most its send deadline and its wait.
        self.assertLess(took, 8 * 2 * 0.2 + 10.0)

    def test_ipv6_loopback_and_a_sweep_that_is_done_once(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        try:
            gw = Gateway("tcp", "5=55", host="::1")
        except AssertionError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        with gw:
            rc, out, err = run_kortel("-B", "-t", "6", "-o", "200", gw.url)
            requests = gw.requests()
        self.assertEqual((rc, out.decode()), (0, found(5, "tcp", [55])))
        self.assertIn(("kortel: %s is reached over the network, where no line setting applies: "
                       "it is swept once\n" % gw.url).encode(), err)
        self.assertEqual(len(requests), 6)
        self.assertNotIn(b"[1/4]", err)

    def test_serial_and_network_ports_in_one_run(self):
        from harness import Sim
        with Gateway("tcp", "3=3") as gw, Sim("4=4") as sim:
            rc, out, err = run_kortel("-t", "5", "-o", "200", gw.url, sim.path)
        self.assertEqual((rc, out.decode()), (0, found(3, "tcp", [3])
                                              + found(4, "115200-8N1", [4])))
        self.assertIn(("  %-16s  Slave   3 at tcp: [0]=3\n" % gw.url).encode(), err)


def mbap(transaction, unit, pdu):
    """A Modbus TCP frame: transaction, protocol 0, length, unit, PDU."""
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + bytes(pdu)


def registers_pdu(*values):
    """The PDU of a function 3 reply carrying `values`."""
    return bytes([3, 2 * len(values)]) + b"".join(struct.pack(">H", v) for v in values)


class HostileModbusTcpPeer:
    """A Modbus TCP device written here, on 127.0.0.1, that sends whatever
    answer(connection, transaction, unit, pdu) returns for each request (the
    bytes as they are; None for no reply). Connections are counted from 1
    and served one at a time; every request is kept as (connection, unit).
    With accept_limit, the listener is closed once that many connections
    have been accepted, so that connecting again is refused."""

    POLL = 0.1

    def __init__(self, answer, accept_limit=None):
        self.answer = answer
        self.accept_limit = accept_limit
        self.connections = 0
        self.requests = []
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(self.POLL)
        self.url = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set() and self.connections != self.accept_limit:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            if self.connections == self.accept_limit:
                self.listener.close()
            with conn:
                self._serve_connection(conn, self.connections)

    def _serve_connection(self, conn, number):
        conn.settimeout(self.POLL)
        held = b""
        while not self.stopping.is_set():
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            held += chunk
            while len(held) >= 6 and len(held) >= 6 + struct.unpack(">H", held[4:6])[0]:
                transaction, _, length = struct.unpack(">HHH", held[:6])
                unit, pdu = held[6], held[7:6 + length]
                held = held[6 + length:]
                self.requests.append((number, unit))
                reply = self.answer(number, transaction, unit, pdu)
                if reply is not None:
                    conn.sendall(reply)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()
        return False


class StreamThatCannotBeFramed(unittest.TestCase):
    # The cut end of a late reply to transaction 1 comes just before a
    # unit's own, correct reply: read as a header, it announces 0x0200
    # bytes, and nothing behind it can be framed any more.
    STALE = bytes([0x00, 0x01, 0x00])

    def test_the_unit_is_asked_again_on_a_new_connection(self):
        def answer(connection, transaction, unit, pdu):
            if unit == 2:
                reply = mbap(transaction, 2, registers_pdu(42))
                return self.STALE + reply if connection == 1 else reply
            if unit == 4:
                return mbap(transaction, 4, registers_pdu(44))
            return None  # nobody there

        with HostileModbusTcpPeer(answer) as peer:
            rc, out, err = run_kortel("-t", "5", "-o", "500", peer.url)
        self.assertEqual((rc, out.decode()), (0, found(2, "tcp", [42]) + found(4, "tcp", [44])),
                         err)
        self.assertEqual(peer.connections, 2)
        self.assertEqual(peer.requests, [(1, 1), (1, 2), (2, 2), (2, 3), (2, 4), (2, 5)])
        self.assertNotIn(b"skipping", err)

    def test_once_the_new_connection_is_made_garbage_is_a_reply_not_accepted(self):
        # Connecting again is for once per port: garbage on the second
        # connection ends that unit's exchange, and the sweep goes on.
        def answer(connection, transaction, unit, pdu):
            if unit in (2, 4, 5):
                reply = mbap(transaction, unit, registers_pdu(unit))
                return self.STALE + reply if unit != 5 else reply
            return None

        with HostileModbusTcpPeer(answer) as peer:
            rc, out, err = run_kortel("-v", "-t", "5", "-o", "500", peer.url)
        self.assertEqual((rc, out.decode()), (0, found(5, "tcp", [5])), err)
        self.assertEqual(peer.connections, 2)
        self.assertEqual(peer.requests, [(1, 1), (1, 2), (2, 2), (2, 3), (2, 4), (2, 5)])
        self.assertEqual(len(re.findall(rb" -- got \d+ bytes but invalid response\n", err)), 2, err)
        self.assertNotIn(b"skipping", err)

    def test_a_new_connection_refused_gives_the_port_up(self):
        # In the sweep, and in the middle of identification: no request is
        # tried on a connection that could not be made again.
        def answer(connection, transaction, unit, pdu):
            if unit == 2 or pdu[0] == 0x2B:
                return self.STALE + mbap(transaction, unit, registers_pdu(unit))
            if unit == 1:
                return mbap(transaction, unit, registers_pdu(1))
            return None

        for options, shown, asked in (
                ([], found(1, "tcp", [1]), [(1, 1), (1, 2)]),
                (["--identify"], found(1, "tcp", [1]) + "Identity of slave   1: not available\n",
                 [(1, 1), (1, 1)])):
            with self.subTest(options=options), \
                    HostileModbusTcpPeer(answer, accept_limit=1) as peer:
                rc, out, err = run_kortel(*options, "-t", "5", "-o", "500", peer.url)
            self.assertEqual((rc, out.decode()), (0, shown), err)
            self.assertEqual(peer.requests, asked)
            self.assertIn(("kortel: skipping port %s.\n" % peer.url).encode(), err)
            self.assertNotIn(b"Write error", err)


class BusBehindAConverter(unittest.TestCase):
    VALUES = list(range(100, 140))

    def test_a_begun_reply_is_given_the_time_of_the_bus_baud(self):
        # 40 registers make an 85-byte reply: 97 ms on the wire at 9600 baud
        # and 779 ms at 1200, where 115200 allows 8 ms. The slave sends it a
        # byte at a time, a little faster than such a bus would; it begins
        # well within the timeout and ends well after it.
        for baud, trickle, timeout in ((9600, 1, 50), (1200, 8, 300)):
            with self.subTest(baud=baud), \
                    Gateway("rtu-over-tcp", "5=%s:trickle=%d"
                            % (",".join(map(str, self.VALUES)), trickle)) as gw:
                rc, out, err = run_kortel("-b", baud, "-c", "40", "-f", "4", "-t", "6", "-o",
                                          timeout, gw.url)
            self.assertEqual((rc, out.decode()), (0, found(5, "rtu-over-tcp", self.VALUES)), err)

    def test_the_silence_between_requests_follows_the_bus_baud(self):
        # 3.5 characters at 1200 baud last 32 ms: 20 silent units with a
        # 10 ms timeout take at least 20 x 10 ms and the 19 silences between
        # them (none is kept after the last: it would only delay the close).
        with Gateway("rtu-over-tcp", "30=1") as gw:
            start = time.monotonic()
            rc, out, err = run_kortel("-b", "1200", "-t", "20", "-o", "10", gw.url)
            took = time.monotonic() - start
            rc_300, _, err_300 = run_kortel("-b", "300", "-t", "1", "-o", "10", gw.url)
        self.assertEqual((rc, out), (1, b""))
        self.assertGreaterEqual(took, 20 * 0.010 + 19 * 0.032)
        # A rate that has no speed code is said to be one, as for a serial
        # line, and the bus is timed as at 115200.
        self.assertEqual(rc_300, 1)
        self.assertIn(b"\nUnsupported baud rate: 300\nkortel: scanning", err_300)


class OneDeviceForEveryUnit(unittest.TestCase):
    """A device that ignores the unit identifier answers every unit with its
    one data set: the sweep lists each, then says so once."""

    def note(self, url):
        return ("kortel: %s answered every unit alike: probably one device that ignores the "
                "unit identifier\n" % url)

    def test_every_unit_alike_is_said_after_the_sweep(self):
        with Gateway("tcp", *("%d=7,8" % unit for unit in range(1, 248))) as gw:
            rc, out, err = run_kortel("-c", "2", "-o", "1000", gw.url)
            _, json_out, json_err = run_kortel("--json", "-f", "10", "-t", "12", "-c", "2", "-o",
                                               "1000", gw.url)
        self.assertEqual((rc, out.decode()),
                         (0, "".join(found(unit, "tcp", [7, 8]) for unit in range(1, 248))))
        self.assertRegex(err.decode(), r"Scanning address 247\.\.\.    \n"
                         + re.escape(self.note(gw.url))
                         + r"\n\nkortel: done in \d\d:\d\d\. Found 247 device\(s\)\.\n$")
        self.assertEqual(err.decode().count("kortel: %s answered" % gw.url), 1)
        events = [json.loads(line) for line in json_out.decode().splitlines()]
        self.assertEqual([e["event"] for e in events], ["slave"] * 3 + [
            "unit_identifier_ignored", "port", "done"])
        self.assertEqual(events[3], {"event": "unit_identifier_ignored", "port": gw.url,
                                     "units": 3})
        self.assertIn(self.note(gw.url).encode(), json_err)

    def test_alike_exceptions_count_with_exceptions(self):
        with Gateway("tcp", *("%d:exception=2" % unit for unit in range(1, 6))) as gw:
            rc, out, err = run_kortel("--exceptions", "-t", "5", "-o", "1000", gw.url)
        self.assertEqual(rc, 0)
        self.assertEqual(len(out.splitlines()), 5)
        self.assertIn(self.note(gw.url).encode(), err)

    def test_no_word_unless_every_unit_of_two_or_more_answered_alike(self):
        for kind, slaves, args in (
                ("tcp", ["1=7", "2=7", "3=8", "4=7"], ["-t", "4"]),  # one differs
                ("tcp", ["1=7,1", "2=7", "3=7"], ["-t", "3"]),  # 7 then 0: another value
                ("tcp", ["1=7", "2=7", "4=7"], ["-t", "4"]),  # one unit absent
                ("tcp", ["3=7"], ["-f", "3", "-t", "3"]),  # a single unit
                ("tcp", ["1:exception=2", "2:exception=3"], ["--exceptions", "-t", "2"]),
                ("rtu-over-tcp", ["1=7", "2=7", "3=7"], ["-t", "4"])):
            with self.subTest(kind=kind, slaves=slaves), Gateway(kind, *slaves) as gw:
                rc, out, err = run_kortel("-c", "2", "-o", "1000", *args, gw.url)
            self.assertEqual(rc, 0, err)
            self.assertNotIn(b"alike", err)
        # rtu-over-tcp is a network port too.
        with Gateway("rtu-over-tcp", "1=7", "2=7", "3=7") as gw:
            _, _, err = run_kortel("-o", "1000", "-t", "3", gw.url)
        self.assertIn(self.note(gw.url).encode(), err)
        # A serial line is not looked at: its slaves are the bus's.
        with Sim("1=7", "2=7", "3=7") as sim:
            rc, out, err = run_kortel("-o", "1000", "-t", "3", sim.path)
        self.assertEqual((rc, len(out.splitlines())), (0, 3))
        self.assertNotIn(b"alike", err)


class VerboseOnANetworkPort(unittest.TestCase):
    EXCEPTION_11 = " -- exception 11 (gateway target device failed to respond)\n"

    def verbose_sweep(self, url, kind, last, lines):
        text = start_banner(1, last) + ("kortel: scanning %s %s, addresses 1-%d, timeout 1000ms\n"
                                        "kortel: reading 1 register(s) starting at 0\n\n"
                                        % (url, kind, last))
        for address in range(1, last + 1):
            text += progress(address, 1, last, verbose=True) + lines.get(address, "")
        return text

    def test_an_exception_is_named_and_an_invalid_reply_stays_as_it_was(self):
        with Gateway("tcp", "2=22") as gw:
            rc, _, err = run_kortel("-v", "-t", "3", "-o", "1000", gw.url)
        self.assertEqual(rc, 0)
        self.assertTrue(matches(self.verbose_sweep(gw.url, "tcp", 3, {
            1: self.EXCEPTION_11, 2: "\n", 3: self.EXCEPTION_11}) + done(1), err.decode()), err)
        with Gateway("rtu-over-tcp", "1:exception=11", "2=22", "3=3:badcrc") as gw:
            rc, _, err = run_kortel("-v", "-t", "3", "-o", "1000", gw.url)
        self.assertEqual(rc, 0)
        self.assertTrue(matches(self.verbose_sweep(gw.url, "rtu-over-tcp", 3, {
            1: self.EXCEPTION_11, 2: "\n", 3: " -- got 7 bytes but invalid response\n"})
            + done(1), err.decode()), err)
        # On a serial line an exception stays a reply that was not accepted.
        with Sim("1:exception=11") as sim:
            _, _, err = run_kortel("-v", "-t", "1", "-o", "1000", sim.path)
        self.assertIn(b"[1/1] Trying address 1...\n -- got 5 bytes but invalid response\n", err)


if __name__ == "__main__":
    unittest.main()
