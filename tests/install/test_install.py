"""Installs kortel from the build tree into a staging directory (DESTDIR),
checks the installed tree, and removes it again with the uninstall target.

CTest sets KORTEL_BUILD_DIR (the top of the build tree), KORTEL_SOURCE_DIR and
KORTEL_VERSION (the project version).
The build's install manifest is put back as it was, so that a real install
made from the same build tree can still be uninstalled.
"""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from documents import gunzip_as_debian, installed_page, release_date

BUILD_DIR = os.environ["KORTEL_BUILD_DIR"]
SOURCE_DIR = os.environ["KORTEL_SOURCE_DIR"]
VERSION = os.environ["KORTEL_VERSION"]
MANIFEST = os.path.join(BUILD_DIR, "install_manifest.txt")

USAGE = """\
Usage: {0} [options] PORT
       {0} -p PORT [options]

Modbus RTU bus scanner. Sends FC03 to each address and reports responses.

Options:
  -p PORT    Serial port (or pass PORT as last argument)
             Linux: /dev/ttyUSB0, /dev/ttyS1
  -b BAUD    Baud rate (default: 115200)
  -d PARAMS  Data format: 8N1, 8E1, 8O1, 7E1, etc. (default: 8N1)
  -f FROM    Start address (default: 1)
  -t TO      End address (default: 247)
  -o MS      Timeout per address in ms (default: 100)
  -r REG     Start register, 0-based (default: 0)
  -c COUNT   Number of registers to read (default: 1)
  -T         Total scan: try all baud rates x data formats
               Bauds: 9600, 19200, 38400, 115200
               Formats: 8N1, 8E1
  -B         Scan baud rates only (9600..115200), keep format from -d
  -D         Scan data formats only (8N1, 8E1), keep baud from -b
  -S         Stop after first device found
  -R         Print summary report at the end
  -v         Verbose output
  -h         Show this help

Examples:
  {0} /dev/ttyUSB0
  {0} -T -S /dev/ttyUSB0
  {0} -b 9600 -d 8E1 -f 1 -t 30 -o 200 /dev/ttyS1

"""

MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT",
                "EXIT STATUS", "EXAMPLES", "NOTES", "SEE ALSO"]
OPTIONS_WITH_DEFAULT = {"-b": "115200", "-d": "8N1", "-f": "1", "-t": "247",
                        "-o": "100", "-r": "0", "-c": "1"}
FLAGS = ["-p", "-T", "-B", "-D", "-S", "-R", "-v", "-h"]


def man_environment():
    env = dict(os.environ)
    env.update({"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8", "MANWIDTH": "80",
                "MANPAGER": "cat", "PAGER": "cat"})
    env.pop("MANOPT", None)
    return env


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def files_under(root):
    """Every file and symbolic link below root, as paths relative to it."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


class InstallTree(unittest.TestCase):
    """One install into DESTDIR under a prefix, checked, then uninstalled."""

    def setUp(self):
        self.saved_manifest = None
        if os.path.exists(MANIFEST):
            with open(MANIFEST, "rb") as f:
                self.saved_manifest = f.read()
        self.addCleanup(self.restore_manifest)
        self.stage = tempfile.mkdtemp(prefix="kortel-install-")
        self.addCleanup(shutil.rmtree, self.stage, ignore_errors=True)

    def restore_manifest(self):
        if self.saved_manifest is None:
            if os.path.exists(MANIFEST):
                os.remove(MANIFEST)
        else:
            with open(MANIFEST, "wb") as f:
                f.write(self.saved_manifest)

    def staged_environment(self):
        env = dict(os.environ)
        env["DESTDIR"] = self.stage
        return env

    def install(self, prefix):
        result = run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                     env=self.staged_environment())
        self.assertEqual(result.returncode, 0,
                         "cmake --install failed:\n" + result.stdout + result.stderr)

    def uninstall(self):
        result = run(["cmake", "--build", BUILD_DIR, "--target", "uninstall"],
                     env=self.staged_environment())
        self.assertEqual(result.returncode, 0,
                         "the uninstall target failed:\n" + result.stdout + result.stderr)

    def check_binary(self, binary):
        mode = os.stat(binary).st_mode
        self.assertTrue(stat.S_ISREG(mode) and mode & stat.S_IXUSR and mode & stat.S_IXOTH,
                        "%s is not an executable file for everyone" % binary)
        result = run([binary, "-h"])
        self.assertEqual(result.returncode, 0, "kortel -h did not end with status 0")
        self.assertEqual(result.stdout, "", "kortel -h wrote to standard output")
        self.assertEqual(result.stderr, USAGE.format(binary),
                         "kortel -h did not write its usage text on standard error")

    def source(self, *parts):
        with open(os.path.join(SOURCE_DIR, *parts), "rb") as f:
            return f.read()

    def check_man_page(self, page, man_dir):
        date = release_date(self.source("doc", "changelog"))
        self.assertEqual(gunzip_as_debian(self, page),
                         installed_page(self.source("doc", "kortel.1"), VERSION, date),
                         "the installed manual page is not doc/kortel.1 with the .TH "
                         "line of version %s and date %s" % (VERSION, date))
        result = run(["man", "--warnings", "-l", page], env=man_environment())
        self.assertEqual(result.returncode, 0, "man -l failed:\n" + result.stderr)
        self.assertEqual(result.stderr, "", "man -l gave warnings:\n" + result.stderr)
        text = result.stdout
        self.assertRegex(text.splitlines()[0], r"^KORTEL\(1\)\s+User Commands\s+KORTEL\(1\)$")
        self.assertRegex(text.rstrip().splitlines()[-1],
                         r"^kortel %s\s+%s\s+KORTEL\(1\)$" % (re.escape(VERSION), date))
        # man finds the compressed page by its name, as "man kortel" does.
        by_name = run(["man", "-M", man_dir, "kortel"], env=man_environment())
        self.assertEqual(by_name.returncode, 0, "man kortel failed:\n" + by_name.stderr)
        self.assertEqual(by_name.stdout, text)
        headings = [line for line in text.splitlines() if line and not line[0].isspace()]
        for section in MAN_SECTIONS:
            self.assertIn(section, headings, "the manual page lacks the section " + section)
        self.assertIn("kortel - find the Modbus RTU slaves on a serial line", text)
        options = text.split("\nOPTIONS\n", 1)[1].split("\nOUTPUT\n", 1)[0]
        lines = options.splitlines()
        for option in FLAGS + list(OPTIONS_WITH_DEFAULT):
            tags = [i for i, line in enumerate(lines)
                    if line.startswith("       " + option + " ") or line == "       " + option]
            self.assertTrue(tags, "OPTIONS does not describe " + option)
            if option in OPTIONS_WITH_DEFAULT:
                end = tags[0] + 1
                while end < len(lines) and not lines[end].startswith("       -"):
                    end += 1
                entry = " ".join(" ".join(lines[tags[0]:end]).split())
                self.assertIn("Default: %s." % OPTIONS_WITH_DEFAULT[option], entry,
                              "OPTIONS does not give the default of " + option)

    def check_documents(self, changelog, copyright_file):
        self.assertEqual(gunzip_as_debian(self, changelog), self.source("doc", "changelog"),
                         "the installed changelog is not doc/changelog")
        with open(copyright_file, "rb") as f:
            self.assertEqual(f.read(), self.source("doc", "copyright"),
                             "the installed copyright file is not doc/copyright")

    def check_completion(self, path):
        with open(path, "rb") as installed, \
                open(os.path.join(SOURCE_DIR, "completion", "kortel.bash"), "rb") as source:
            self.assertEqual(installed.read(), source.read(),
                             "the installed completion differs from completion/kortel.bash")
        result = run(["bash", "--norc", "--noprofile", "-c",
                      'source "$1" && complete -p kortel', "bash", path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^complete -F \S+ kortel\n$")

    def check_prefix(self, prefix):
        self.install(prefix)
        expected = [prefix + "/bin/kortel",
                    prefix + "/share/man/man1/kortel.1.gz",
                    prefix + "/share/bash-completion/completions/kortel",
                    prefix + "/share/doc/kortel/changelog.gz",
                    prefix + "/share/doc/kortel/copyright"]
        with open(MANIFEST) as f:
            listed = sorted(line for line in f.read().splitlines() if line)
        self.assertEqual(listed, sorted(expected), "the install manifest lists other files")
        staged = sorted("/" + path for path in files_under(self.stage))
        self.assertEqual(staged, sorted(expected), "the install put other files in place")

        self.check_binary(self.stage + expected[0])
        self.check_man_page(self.stage + expected[1], self.stage + prefix + "/share/man")
        self.check_completion(self.stage + expected[2])
        self.check_documents(self.stage + expected[3], self.stage + expected[4])

        self.uninstall()
        self.assertEqual(files_under(self.stage), [],
                         "files are left behind after uninstall")

    def test_prefix_usr(self):
        self.check_prefix("/usr")

    def test_other_prefix(self):
        self.check_prefix("/opt/kortel")

    def test_uninstall_without_manifest_fails(self):
        if os.path.exists(MANIFEST):
            os.remove(MANIFEST)
        result = run(["cmake", "--build", BUILD_DIR, "--target", "uninstall"],
                     env=self.staged_environment())
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no install manifest", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
