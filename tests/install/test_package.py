"""Builds the Debian package with cpack from the build tree into a temporary
directory and inspects it with dpkg-deb: its control fields, its contents,
and the program it carries.

CTest sets KORTEL_BUILD_DIR (the top of the build tree, with its
CPackConfig.cmake), KORTEL_VERSION (the project version) and
KORTEL_DESCRIPTION (the project description).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["KORTEL_BUILD_DIR"]
VERSION = os.environ["KORTEL_VERSION"]
DESCRIPTION = os.environ["KORTEL_DESCRIPTION"]
MANIFEST = os.path.join(BUILD_DIR, "install_manifest.txt")

BINARY = "./usr/bin/kortel"
MAN_PAGES = ("./usr/share/man/man1/kortel.1", "./usr/share/man/man1/kortel.1.gz")
COMPLETION = "./usr/share/bash-completion/completions/kortel"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def read_manifest():
    if not os.path.exists(MANIFEST):
        return None
    with open(MANIFEST, "rb") as f:
        return f.read()


class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kortel-package-")
        cls.manifest_before = read_manifest()
        cls.cpack = run(["cpack", "-G", "DEB", "-B", cls.workdir,
                         "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                        cwd=BUILD_DIR)
        cls.manifest_after = read_manifest()
        cls.debs = sorted(name for name in os.listdir(cls.workdir) if name.endswith(".deb"))
        cls.arch = run(["dpkg", "--print-architecture"]).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def deb(self):
        self.assertEqual(self.cpack.returncode, 0,
                         "cpack failed:\n" + self.cpack.stdout + self.cpack.stderr)
        self.assertEqual(len(self.debs), 1, "cpack made %r" % self.debs)
        return os.path.join(self.workdir, self.debs[0])

    def test_file_name(self):
        self.deb()
        self.assertTrue(self.arch, "dpkg --print-architecture gave nothing")
        self.assertEqual(self.debs[0], "kortel_%s_%s.deb" % (VERSION, self.arch))

    def test_control_fields(self):
        info = run(["dpkg-deb", "--info", self.deb(), "control"])
        self.assertEqual(info.returncode, 0, info.stderr)
        fields = {}
        lines = info.stdout.splitlines()
        for line in lines:
            match = re.match(r"^([A-Za-z-]+): (.*)$", line)
            if match:
                fields[match.group(1)] = match.group(2)
        self.assertEqual(fields.get("Package"), "kortel")
        self.assertEqual(fields.get("Version"), VERSION)
        self.assertEqual(fields.get("Architecture"), self.arch)
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertEqual(fields.get("Description"), DESCRIPTION)
        extended = lines[lines.index("Description: " + DESCRIPTION) + 1:]
        self.assertTrue(extended and extended[0].startswith(" kortel finds"),
                        "the description has no extended text")
        depends = [d.strip() for d in fields.get("Depends", "").split(",")]
        self.assertTrue(any(re.match(r"^libc6( \(>= [0-9.]+\))?$", d) for d in depends),
                        "Depends does not name libc6: %r" % fields.get("Depends"))

    def test_contents(self):
        listing = run(["dpkg-deb", "--contents", self.deb()])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries = {}
        for line in listing.stdout.splitlines():
            parts = line.split()
            entries[parts[5]] = parts[0]
        files = sorted(name for name, mode in entries.items() if not mode.startswith("d"))
        man_page = [name for name in files if name in MAN_PAGES]
        self.assertEqual(len(man_page), 1, "no manual page under usr/share/man/man1")
        self.assertEqual(files, sorted([BINARY, COMPLETION, man_page[0]]),
                         "the package holds other files than the program, "
                         "its manual page and its completion")
        self.assertEqual(entries[BINARY], "-rwxr-xr-x")
        self.assertEqual(entries[COMPLETION], "-rw-r--r--")
        self.assertEqual(entries[man_page[0]], "-rw-r--r--")

    def test_packaged_program_runs(self):
        root = os.path.join(self.workdir, "root")
        extract = run(["dpkg-deb", "-x", self.deb(), root])
        self.assertEqual(extract.returncode, 0, extract.stderr)
        binary = os.path.join(root, "usr", "bin", "kortel")
        result = run([binary, "-h"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("Usage: %s [options] PORT\n" % binary),
                        "no usage text on standard error:\n" + result.stderr)
        missing = run([binary])
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.startswith("Error: PORT is required\n\nUsage: "))

    def test_manifest_of_the_build_is_left_alone(self):
        self.deb()
        self.assertEqual(self.manifest_after, self.manifest_before,
                         "cpack changed the install manifest of the build tree")


if __name__ == "__main__":
    unittest.main()
