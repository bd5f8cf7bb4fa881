"""What the installed documents of kortel must be, worked out apart from the
build: the compressed form Debian asks for (gzip -9n), the date of the
changelog's latest entry as dpkg reads it, and the .TH line of the manual
page that carries the version and that date.
"""

import datetime
import email.utils
import gzip
import re
import subprocess
import tempfile

TITLE_LINE = re.compile(r"^\.TH .*$", re.MULTILINE)

# gzip's header (RFC 1952): magic, method 8 (deflate), flags, time stamp,
# extra flags (2: the best compression), system.
GZIP_MAGIC = b"\x1f\x8b\x08"
GZIP_FLAG_NAME = 0x08
GZIP_BEST_COMPRESSION = 2


def gunzip_as_debian(testcase, path):
    """The content of the gzip file at path, once testcase has checked that it
    was made as gzip -9n makes it: the best compression, no name, no time."""
    with open(path, "rb") as f:
        data = f.read()
    testcase.assertEqual(data[:3], GZIP_MAGIC, "%s is not a gzip file" % path)
    testcase.assertFalse(data[3] & GZIP_FLAG_NAME, "%s keeps the name of its file" % path)
    testcase.assertEqual(data[4:8], b"\0\0\0\0", "%s keeps the time of its file" % path)
    testcase.assertEqual(data[8], GZIP_BEST_COMPRESSION,
                         "%s is not compressed with the best compression" % path)
    return gzip.decompress(data)


def changelog_fields(text):
    """The latest entry's fields of a Debian changelog given as bytes, as
    dpkg-parsechangelog reads them."""
    with tempfile.NamedTemporaryFile(prefix="kortel-changelog-") as f:
        f.write(text)
        f.flush()
        result = subprocess.run(["dpkg-parsechangelog", "-l", f.name],
                                capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("dpkg-parsechangelog refused the changelog:\n" + result.stderr)
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", result.stdout, re.MULTILINE))


def release_date(changelog_text):
    """The date of the changelog's latest entry, as YYYY-MM-DD."""
    stamp = email.utils.parsedate_to_datetime(changelog_fields(changelog_text)["Date"])
    return datetime.date(stamp.year, stamp.month, stamp.day).isoformat()


def title_line(version, date):
    return '.TH KORTEL 1 "%s" "kortel %s" "User Commands"' % (date, version)


def installed_page(source_page, version, date):
    """doc/kortel.1 as it must be installed: its one .TH line replaced by the
    one of this version and date, every other byte as it is."""
    text = source_page.decode("utf-8")
    lines = TITLE_LINE.findall(text)
    if len(lines) != 1:
        raise AssertionError("doc/kortel.1 has %d .TH lines, not one" % len(lines))
    return TITLE_LINE.sub(lambda _: title_line(version, date), text).encode("utf-8")

