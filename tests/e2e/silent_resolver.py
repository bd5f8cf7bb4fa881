"""Runs the scanner against a resolver that never answers, inside a network
and mount namespace of its own: run it as

    unshare -n -m python3 silent_resolver.py MODE KORTEL [ARG...]

In the new namespaces it brings the loopback up, puts a resolver
configuration over /etc/resolv.conf (nameserver 127.0.0.1), /etc/hosts
(localhost alone) and /etc/nsswitch.conf (files, then DNS) by bind mounts
that only this namespace sees, and reads and drops every datagram on
127.0.0.1:53. The namespace has no other interface, so no query can leave
the machine.

MODE "plain" runs the scanner to its end; MODE "interrupt" sends it SIGINT
once the first query has come. One line of JSON on standard output tells
the status, both streams, the queries counted and the times taken.
"""

import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
QUERY_WAIT = 10.0
RUN_TIMEOUT = 60.0


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def bind_over(text, target, tmpdir):
    # Where the file is missing, glibc's default applies, which is what the
    # file would say: the name server on the loopback, DNS among the
    # sources, no hosts file.
    if not os.path.exists(target):
        return
    path = os.path.join(tmpdir, os.path.basename(target))
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", path, target], check=True)


class SilentServer:
    """Reads every datagram sent to 127.0.0.1:53 and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.05)
        self.queries = 0
        self.first = threading.Event()
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        deadline = time.monotonic() + RUN_TIMEOUT
        while not self.done and time.monotonic() < deadline:
            try:
                self.sock.recv(4096)
            except socket.timeout:
                continue
            self.queries += 1
            self.first.set()

    def close(self):
        self.done = True
        self.thread.join(5)
        self.sock.close()


def main():
    mode, command = sys.argv[1], sys.argv[2:]
    loopback_up()
    with tempfile.TemporaryDirectory(prefix="kortel-resolver-") as tmpdir:
        bind_over("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", "/etc/resolv.conf",
                  tmpdir)
        bind_over("127.0.0.1 localhost\n::1 localhost\n", "/etc/hosts", tmpdir)
        bind_over("hosts: files dns\n", "/etc/nsswitch.conf", tmpdir)
        server = SilentServer()
        start = time.monotonic()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        signalled = None
        if mode == "interrupt":
            if server.first.wait(QUERY_WAIT):
                proc.send_signal(signal.SIGINT)
                signalled = time.monotonic()
        try:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        end = time.monotonic()
        server.close()
    print(json.dumps({
        "status": proc.returncode,
        "stdout": out.decode("utf-8", "replace"),
        "stderr": err.decode("utf-8", "replace"),
        "queries": server.queries,
        "seconds": end - start,
        "signal_to_end": None if signalled is None else end - signalled,
    }))


if __name__ == "__main__":
    main()
