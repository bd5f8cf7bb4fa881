"""The scanner needs nothing at run time but the C library: no C++ runtime
(a function-local static with a constructor would bring libstdc++'s guard
functions), no maths library."""

import subprocess
import unittest

from harness import KORTEL, sanitized, thread_sanitized


@unittest.skipIf(sanitized(KORTEL) or thread_sanitized(KORTEL),
                 "a sanitizer build links its own runtime")
class Linkage(unittest.TestCase):
    def test_only_the_c_library_is_needed(self):
        dynamic = subprocess.run(["readelf", "-d", "--wide", KORTEL], capture_output=True,
                                 check=True).stdout.decode()
        needed = [line.split("[", 1)[1].rstrip("]").strip()
                  for line in dynamic.splitlines() if "(NEEDED)" in line]
        self.assertEqual(needed, ["libc.so.6"])


if __name__ == "__main__":
    unittest.main()
