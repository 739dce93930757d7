"""Shared pieces of the scapy tester scripts: skip when scapy is missing,
run the test server, and a tiny check/report harness."""

import os
import socket
import subprocess
import sys
import time

SKIP = 77


def require_scapy():
    try:
        import scapy  # noqa: F401
    except ImportError:
        print("SKIP: scapy is not installed for %s (install Debian's python3-scapy)" % sys.executable)
        sys.exit(SKIP)
    # Quiet scapy's start-up warnings about interfaces and routes.
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)


class TestServer:
    """The test server program serving one protocol on 127.0.0.1."""

    def __init__(self, program, protocol, vehicle):
        self.process = subprocess.Popen([program, protocol, vehicle], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 4 or line[0] != "tcp" or line[2] != "udp":
            self.close()
            raise RuntimeError("test server did not report its ports: %r" % line)
        self.tcp_port = int(line[1])
        self.udp_port = int(line[3])

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def collect(sock, seconds, stop=None):
    """Every packet the scapy socket receives within the time, ending early
    when stop(packet) holds or the connection closes."""
    packets = []
    end = time.time() + seconds
    while time.time() < end:
        sock.ins.settimeout(max(0.05, end - time.time()))
        try:
            packet = sock.recv()
        except (socket.timeout, TimeoutError):
            break
        if packet is None:
            break
        packets.append(packet)
        if stop is not None and stop(packet):
            break
    sock.ins.settimeout(5)
    return packets


def after(count, predicate):
    """A stop condition for collect: true once predicate has held count times."""
    seen = []

    def stop(packet):
        if predicate(packet):
            seen.append(packet)
        return len(seen) >= count

    return stop


def read_exact(sock, count):
    """Exactly count bytes of a stream socket; EOFError when it closes first."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_raw_doip(sock):
    """One whole DoIP message, cut from the stream by its length field."""
    header = read_exact(sock, 8)
    return header + read_exact(sock, int.from_bytes(header[4:8], "big"))


def read_raw_hsfz(sock):
    """One whole HSFZ message, cut from the stream by its length field."""
    header = read_exact(sock, 6)
    return header + read_exact(sock, int.from_bytes(header[0:4], "big"))


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print("ok   %s" % name)
        else:
            self.failed += 1
            print("FAIL %s %s" % (name, detail))

    def run(self, name, function, *args):
        try:
            function(self, *args)
        except Exception as error:  # a crashed step is one failure, the rest still runs
            self.failed += 1
            print("FAIL %s raised %r" % (name, error))

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        sys.exit(1 if self.failed else 0)


def server_arguments():
    """The test server program and the vehicle file it loads."""
    if len(sys.argv) != 3 or not os.access(sys.argv[1], os.X_OK):
        print("usage: %s <net_test_server> <vehicle.json>" % sys.argv[0])
        sys.exit(2)
    return sys.argv[1], sys.argv[2]


def run_steps(protocol, steps):
    """Runs every step against one test server of the protocol (one tester
    connection after the other: the server takes the next one from its
    backlog once the last has closed), then reports and exits."""
    program, vehicle = server_arguments()
    checks = Checks()
    with TestServer(program, protocol, vehicle) as server:
        for step in steps:
            checks.run(step.__name__, step, server)
        checks.check("test server ended cleanly", server.close() == 0)
    checks.finish()
