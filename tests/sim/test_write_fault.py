"""The write() fault shim that the end-to-end tests preload into the scanner."""

import json
import os
import subprocess
import unittest

from simtest import harness

# Runs under the shim: writes to a terminal (the slave side of a pty), to a
# pipe and to stdout, and reports what each terminal write did.
PROBE = r"""
import json, os, select, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
r, w = os.pipe()
results = []
for i in range(int(sys.argv[1])):
    data = b"%d-0123456789" % i
    try:
        results.append(os.write(slave, data))
    except OSError as e:
        results.append("errno %d" % e.errno)
line = ""
while select.select([master], [], [], 0.1)[0]:
    line += os.read(master, 1000).decode()
os.write(w, b"pipe ok")
print(json.dumps({"results": results, "line": line, "pipe": os.read(r, 100).decode()}))
"""


def probe(writes, env):
    full = dict(os.environ)
    full.update(env)
    proc = subprocess.run(["/usr/bin/python3", "-c", PROBE, str(writes)], env=full,
                          capture_output=True, timeout=30)
    return proc


class WriteFaultTest(unittest.TestCase):
    def run_probe(self, writes, env):
        proc = probe(writes, env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        report = json.loads(proc.stdout)
        self.assertEqual(report["pipe"], "pipe ok")  # other descriptors pass
        return report["results"], report["line"]

    def test_modes(self):
        cases = [
            # environment, results of three terminal writes, what reached the line
            ({}, [12, 12, 12], "0-01234567891-01234567892-0123456789"),
            (harness.write_fault_env("eio"), ["errno 5"] * 3, ""),
            (harness.write_fault_env("eio", passes=2), [12, 12, "errno 5"], "0-01234567891-0123456789"),
            (harness.write_fault_env("short"), [5, 5, 5], "0-0121-0122-012"),
            (harness.write_fault_env("short", short=3), [3, 3, 3], "0-01-02-0"),
            (harness.write_fault_env("short", short=100), [12, 12, 12], "0-01234567891-01234567892-0123456789"),
            (harness.write_fault_env("short", short=2, passes=1), [12, 2, 2], "0-01234567891-2-"),
        ]
        for env, results, line in cases:
            with self.subTest(env={k: v for k, v in env.items() if k != "LD_PRELOAD"}):
                self.assertEqual(self.run_probe(3, env), (results, line))

    def test_unknown_mode_aborts(self):
        env = harness.write_fault_env("eio")
        env["FAULT_WRITE_MODE"] = "eoi"
        proc = probe(1, env)
        self.assertLess(proc.returncode, 0)
        self.assertIn(b"FAULT_WRITE_MODE", proc.stderr)

    def test_helper_rejects_unknown_modes(self):
        with self.assertRaises(ValueError):
            harness.write_fault_env("sometimes")


if __name__ == "__main__":
    unittest.main()
