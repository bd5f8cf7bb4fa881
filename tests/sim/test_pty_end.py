"""The test harnesses' reads take a pty whose other side hung up for its end.

Linux fails the read of a pty with EIO once the other side has closed: on
the master side for good, on the slave side for a moment until the hang-up
is complete. The master side of a pair whose slave side closed gives that
EIO every time, so it stands here for the hung-up line of a test.
"""

import errno
import os
import time
import tty
import unittest

from simtest import RawMaster, harness


def hung_up_master(last_words):
    """The master side of a fresh pty pair whose slave side wrote
    last_words and closed."""
    master, slave = os.openpty()
    tty.setraw(slave)
    os.write(slave, last_words)
    os.close(slave)
    return master


class ReadFdTest(unittest.TestCase):
    def test_eio_of_a_hung_up_pty_is_the_end(self):
        master = hung_up_master(b"bye")
        self.addCleanup(os.close, master)
        got = b""
        for _ in range(8):  # three bytes come in at most three reads
            chunk = harness.read_fd(master, 100)
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, b"bye")
        # A plain read fails there; read_fd reads the end.
        with self.assertRaises(OSError) as caught:
            os.read(master, 100)
        self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertEqual(harness.read_fd(master, 100), b"")

    def test_other_failures_are_raised(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        with self.assertRaises(OSError) as caught:
            harness.read_fd(w, 100)  # a pipe's write end cannot be read
        self.assertEqual(caught.exception.errno, errno.EBADF)


class RawMasterTest(unittest.TestCase):
    def test_read_gives_what_came_and_stops_at_a_hang_up(self):
        master, slave = os.openpty()
        try:
            with RawMaster(os.ttyname(slave)) as raw:
                # The raw master reads the master side from here on; its
                # slave side says its last words and closes.
                os.dup2(master, raw.fd)
                os.write(slave, b"reply")
                os.close(slave)
                slave = None
                start = time.monotonic()
                got = raw.read(30.0)
                took = time.monotonic() - start
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(got, b"reply")
        # It ended at the hang-up, not at the end of its 30 s.
        self.assertLess(took, 20.0)


if __name__ == "__main__":
    unittest.main()
