"""kortel against a Modbus TCP server built on libmodbus (libmodbus_tcp_server,
built here from Debian's libmodbus-dev): one device that answers every unit
identifier with its one register table, and that answers a function it does
not know only after its own half-second response timeout, dropping whatever
came meanwhile. Identification must not cost the next units their answers."""

import os
import re
import subprocess
import time
import unittest

KORTEL = os.environ.get("KORTEL_BIN", "")
SERVER = os.environ.get("LIBMODBUS_SERVER_BIN", "")

VALUES = [1234, 42]
UNITS = 20


def found_line(unit, values):
    return "Found slave %3d at tcp:%s\n" % (unit, "".join(" [%d]=%d" % (i, v)
                                                        for i, v in enumerate(values)))


@unittest.skipUnless(KORTEL and SERVER, "KORTEL_BIN or LIBMODBUS_SERVER_BIN is not set")
class ScanLibmodbusServer(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen([SERVER, *map(str, VALUES)], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_server)
        first = self.server.stdout.readline().decode()
        match = re.fullmatch(r"ready (\d+)\n", first)
        if not match:
            self.fail("the libmodbus server did not start: %r %r" % (first, self.server.stderr.read()))
        self.url = "tcp://127.0.0.1:%s" % match[1]

    def stop_server(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.server.stdout.close()
        self.server.stderr.close()

    def scan(self, *args):
        start = time.monotonic()
        result = subprocess.run([KORTEL, *args, self.url], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=240)
        return result, time.monotonic() - start

    def test_identification_costs_no_unit_its_answer(self):
        every_unit = "".join(found_line(unit, VALUES) for unit in range(1, UNITS + 1))
        plain, _ = self.scan("-o", "100", "-t", str(UNITS), "-c", "2")
        self.assertEqual((plain.returncode, plain.stdout.decode()), (0, every_unit))
        # Read Device Identification is a function libmodbus does not know:
        # its exception comes after 500 ms, and then Report Server ID
        # brings the server id that libmodbus gives, "LMB" and its version.
        identified, took = self.scan("--identify", "-o", "100", "-t", str(UNITS), "-c", "2")
        self.assertEqual(identified.returncode, 0, identified.stderr[-600:])
        found = [line + "\n" for line in identified.stdout.decode().splitlines()
                 if line.startswith("Found slave")]
        self.assertEqual("".join(found), every_unit)
        identities = re.findall(r"^Identity of slave +(\d+): server id B4 FF 4C 4D 42 .*$",
                                identified.stdout.decode(), re.M)
        self.assertEqual(identities, [str(unit) for unit in range(1, UNITS + 1)])
        # Each unit found pays the half second that libmodbus takes over
        # the function it does not know, and little more.
        self.assertGreater(took, UNITS * 0.5)
        self.assertLess(took, UNITS * 2.0 + 30)

    def test_a_device_that_ignores_the_unit_identifier_is_named(self):
        result, _ = self.scan("-o", "100", "-t", "5", "-c", "2")
        self.assertEqual(result.stdout.decode(),
                         "".join(found_line(unit, VALUES) for unit in range(1, 6)))
        self.assertIn(("kortel: %s answered every unit alike: probably one device that ignores "
                       "the unit identifier\n\n\nkortel: done in " % self.url).encode(),
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
