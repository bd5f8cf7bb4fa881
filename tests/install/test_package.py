"""Builds the Debian package with cpack from the build tree into a temporary
directory and inspects it with dpkg-deb and lintian: its control fields, its
contents, its documents and the program it carries.

CTest sets KORTEL_BUILD_DIR (the top of the build tree, with its
CPackConfig.cmake), KORTEL_VERSION (the project version) and
KORTEL_DESCRIPTION (the project description). A cross build also sets
KORTEL_DEB_ARCH (the Debian architecture of its target; by default the
package is for this machine's) and KORTEL_EMULATOR (the command that runs
the target's programs here, such as "qemu-arm-static -L /usr/arm-linux-gnueabihf").
"""

import itertools
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from documents import changelog_fields, gunzip_as_debian, release_date, title_line

BUILD_DIR = os.environ["KORTEL_BUILD_DIR"]
VERSION = os.environ["KORTEL_VERSION"]
DESCRIPTION = os.environ["KORTEL_DESCRIPTION"]
MANIFEST = os.path.join(BUILD_DIR, "install_manifest.txt")

EXPECTED_ARCH = os.environ.get("KORTEL_DEB_ARCH", "")
EMULATOR = shlex.split(os.environ.get("KORTEL_EMULATOR", ""))

BINARY = "./usr/bin/kortel"
MAN_PAGE = "./usr/share/man/man1/kortel.1.gz"
COMPLETION = "./usr/share/bash-completion/completions/kortel"
CHANGELOG = "./usr/share/doc/kortel/changelog.gz"
COPYRIGHT = "./usr/share/doc/kortel/copyright"

# What the extended description must name: each mode of the program.
DESCRIBED = ("Modbus TCP", "RTU-over-TCP", "baud rates", "--passive", "--map",
             "--parallel", "--capture", "Wireshark", "JSON")

# The machine-readable copyright format, and what kortel's file states: no
# licence is granted.
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

# What `file` says of the program of each architecture, and the flag that
# `readelf -h` must show: the loader's name and the flag tell armhf's
# hard-float ABI from the soft-float one (armel), which `file` alone does not.
PROGRAM_KINDS = {
    "amd64": (r"ELF 64-bit LSB (pie )?executable, x86-64, .*"
              r"interpreter /lib64/ld-linux-x86-64\.so\.2,", None),
    "arm64": (r"ELF 64-bit LSB (pie )?executable, ARM aarch64, .*"
              r"interpreter /lib/ld-linux-aarch64\.so\.1,", None),
    "armhf": (r"ELF 32-bit LSB (pie )?executable, ARM, EABI5 .*"
              r"interpreter /lib/ld-linux-armhf\.so\.3,", "hard-float ABI"),
}

# The Debian package of each library the program may link against; the
# names are the same on every architecture.
PACKAGE_OF_LIBRARY = {
    "libc.so.6": "libc6",
    "libm.so.6": "libc6",
    "libgcc_s.so.1": "libgcc-s1",
    "libstdc++.so.6": "libstdc++6",
    # A build with the sanitizers (make sanitize) needs their runtimes.
    "libasan.so.8": "libasan8",
    "libubsan.so.1": "libubsan1",
}
DEPENDENCY = re.compile(r"^([a-z0-9][a-z0-9.+-]+)(?: \(>= ([0-9][0-9A-Za-z.+~-]*)\))?$")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def version_key(version):
    """"2.36" -> (2, 36), for comparing glibc versions."""
    return tuple(int(part) for part in re.findall(r"[0-9]+", version))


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
        cls.arch = EXPECTED_ARCH or run(["dpkg", "--print-architecture"]).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def deb(self):
        self.assertEqual(self.cpack.returncode, 0,
                         "cpack failed:\n" + self.cpack.stdout + self.cpack.stderr)
        self.assertEqual(len(self.debs), 1, "cpack made %r" % self.debs)
        return os.path.join(self.workdir, self.debs[0])

    def extracted(self, member):
        root = os.path.join(self.workdir, "root")
        if not os.path.isdir(root):
            extract = run(["dpkg-deb", "-x", self.deb(), root])
            self.assertEqual(extract.returncode, 0, extract.stderr)
        return os.path.normpath(os.path.join(root, member))

    def extracted_binary(self):
        return self.extracted(BINARY)

    def control_fields(self):
        info = run(["dpkg-deb", "--field", self.deb()])
        self.assertEqual(info.returncode, 0, info.stderr)
        return dict(re.findall(r"^([A-Za-z-]+): (.*)$", info.stdout, re.MULTILINE))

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
        extended = " ".join(" ".join(itertools.takewhile(lambda line: line.startswith(" "),
                                                         extended)).split())
        for mode in DESCRIBED:
            self.assertIn(mode, extended, "the description does not name " + mode)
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
        self.assertEqual(files, sorted([BINARY, COMPLETION, MAN_PAGE, CHANGELOG, COPYRIGHT]),
                         "the package holds other files than the program, its manual "
                         "page, its completion, its changelog and its copyright file")
        self.assertEqual(entries[BINARY], "-rwxr-xr-x")
        for document in (COMPLETION, MAN_PAGE, CHANGELOG, COPYRIGHT):
            self.assertEqual(entries[document], "-rw-r--r--", document)

    def test_lintian_finds_no_error_or_warning(self):
        self.assertTrue(shutil.which("lintian"), "lintian is not installed")
        result = run(["lintian", "--fail-on", "error,warning", "--pedantic", "--display-info",
                      self.deb()])
        findings = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, "lintian failed:\n" + findings)
        self.assertEqual(re.findall(r"^[EW]: .*$", result.stdout, re.MULTILINE), [],
                         "lintian found errors or warnings:\n" + findings)

    def test_changelog_is_of_this_version(self):
        fields = changelog_fields(gunzip_as_debian(self, self.extracted(CHANGELOG)))
        self.assertEqual(fields.get("Source"), "kortel")
        self.assertEqual(fields.get("Version"), VERSION)

    def test_man_page_names_the_version_and_the_release_date(self):
        date = release_date(gunzip_as_debian(self, self.extracted(CHANGELOG)))
        page = gunzip_as_debian(self, self.extracted(MAN_PAGE)).decode("utf-8")
        titles = re.findall(r"^\.TH .*$", page, re.MULTILINE)
        self.assertEqual(titles, [title_line(VERSION, date)])

    def test_copyright_states_that_no_licence_is_granted(self):
        with open(self.extracted(COPYRIGHT), encoding="utf-8") as f:
            paragraphs = [dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", paragraph, re.MULTILINE))
                          for paragraph in f.read().split("\n\n")]
        self.assertEqual(paragraphs[0].get("Format"), COPYRIGHT_FORMAT)
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual(len(files), 1, "not one Files paragraph: %r" % paragraphs)
        self.assertEqual(files[0].get("Files"), "*")
        self.assertEqual(files[0].get("Copyright"), "2026 the kortel authors")
        self.assertEqual(files[0].get("License"), "all-rights-reserved")

    def test_program_is_for_the_architecture(self):
        self.assertIn(self.arch, PROGRAM_KINDS, "no expected program kind for %s" % self.arch)
        description, header_flag = PROGRAM_KINDS[self.arch]
        binary = self.extracted_binary()
        kind = run(["file", "-b", binary])
        self.assertEqual(kind.returncode, 0, kind.stderr)
        self.assertRegex(kind.stdout, description)
        self.assertTrue(kind.stdout.rstrip().endswith(", stripped"),
                        "the packaged program is not stripped: " + kind.stdout)
        if header_flag:
            header = run(["readelf", "-h", binary])
            self.assertEqual(header.returncode, 0, header.stderr)
            self.assertRegex(header.stdout, r"Flags:.*\b%s\b" % re.escape(header_flag))

    def test_depends_on_the_libraries_the_program_needs(self):
        binary = self.extracted_binary()
        dynamic = run(["readelf", "-d", "-V", binary])
        self.assertEqual(dynamic.returncode, 0, dynamic.stderr)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout)
        self.assertIn("libc.so.6", needed)
        unknown = [library for library in needed if library not in PACKAGE_OF_LIBRARY]
        self.assertEqual(unknown, [], "the program needs libraries of no known package")

        depends = {}
        for dependency in self.control_fields().get("Depends", "").split(","):
            match = DEPENDENCY.match(dependency.strip())
            self.assertTrue(match, "Depends names %r, not a package of the target's own "
                                   "architecture with an optional minimum version" % dependency)
            depends[match.group(1)] = match.group(2)
        self.assertEqual(sorted(depends), sorted({PACKAGE_OF_LIBRARY[n] for n in needed}))

        glibc = [version_key(v) for v in re.findall(r"Name: GLIBC_([0-9.]+)", dynamic.stdout)]
        self.assertTrue(depends["libc6"], "libc6 has no minimum version")
        self.assertGreaterEqual(version_key(depends["libc6"]), max(glibc),
                                "libc6 (>= %s) admits a C library older than the program needs"
                                % depends["libc6"])

    def test_packaged_program_runs(self):
        binary = self.extracted_binary()
        result = run([*EMULATOR, binary, "-h"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("Usage: %s [options] PORT\n" % binary),
                        "no usage text on standard error:\n" + result.stderr)
        missing = run([*EMULATOR, binary])
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.startswith("Error: PORT is required\n\nUsage: "))
        version = run([*EMULATOR, binary, "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout, "kortel %s\n" % VERSION)

    def test_manifest_of_the_build_is_left_alone(self):
        self.deb()
        self.assertEqual(self.manifest_after, self.manifest_before,
                         "cpack changed the install manifest of the build tree")


if __name__ == "__main__":
    unittest.main()
