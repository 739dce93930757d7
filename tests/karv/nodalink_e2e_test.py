"""End-to-end test of karv's Nodalink TCP mode and Nodalink logger service.

Runs the built karv program and talks to it as an outside Nodalink tester and
logger client would. The PDU layouts used here are written from the protocol
tables (attention byte 0x1F, type, 16-bit big-endian length, payload), not
from the C++ code, and python3-lz4 is the independent LZ4 implementation.

usage: nodalink_e2e_test.py KARV SOURCE_DIR [TEST...]
Exit status 77 when python3-lz4 is missing (CTest reports a skip)."""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

try:
    import lz4.block
except ImportError:
    print("python3-lz4 is not installed")
    sys.exit(77)

KARV = sys.argv[1]
SOURCE = sys.argv[2]
UDS_VEHICLE = os.path.join(SOURCE, "tests", "karv", "fixtures", "nodalink-uds.json")
DEMO_VEHICLE = os.path.join(SOURCE, "examples", "demo-vehicle", "vehicle.json")
TP20_VEHICLE = os.path.join(SOURCE, "tests", "net", "fixtures", "elm327", "vehicle-tp20.json")

ATTENTION = 0x1F
# Requests
PING, IDENTIFY, READ_VOLTAGE = 0x10, 0x11, 0x12
OPEN_CHANNEL, CLOSE_CHANNEL, OPEN_FD_CHANNEL, SEND, SET_ARBITRATION = 0x30, 0x31, 0x32, 0x33, 0x34
SEND_COMPRESSED, RESTART, QUERY = 0x37, 0x43, 0x50
# Replies
ACK, PING_REPLY, IDENTIFY_REPLY, VOLTAGE_REPLY = 0x80, 0x90, 0x91, 0x92
CHANNEL_OPENED, RECEIVED, RECEIVED_COMPRESSED = 0xB0, 0xB2, 0xB3
QUERY_REPLY, FAILURE, UNSUPPORTED = 0xD0, 0xEF, 0xE5
RAW_CAN, ISOTP = 0, 1

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Karv:
    """karv as a child process whose output goes to a file."""

    def __init__(self, args, wait_for, tmp):
        self.out_path = os.path.join(tmp, "karv-%d.out" % time.monotonic_ns())
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([KARV] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.started = self.wait_for_output(wait_for)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_output(self, text, limit=20.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if all(t in self.output() for t in ([text] if isinstance(text, str) else text)):
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, limit=10.0):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def wait(self, limit=10.0):
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def start_karv(make_args, wait_for, tmp, ports=1):
    """Starts karv on free ports, retrying when another process took one first."""
    for _ in range(5):
        chosen = [free_port() for _ in range(ports)]
        karv = Karv(make_args(*chosen), wait_for, tmp)
        if karv.started:
            return karv, chosen
        karv.stop(signal.SIGKILL)
        if "Address already in use" not in karv.output():
            raise RuntimeError("karv did not start:\n" + karv.output())
    raise RuntimeError("karv found no free port")


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n, limit=5.0):
    data = b""
    s.settimeout(limit)
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def pdu(kind, payload=b""):
    return struct.pack(">BBH", ATTENTION, kind, len(payload)) + payload


def read_pdu(s, limit=5.0):
    header = recv_exact(s, 4, limit)
    if header[0] != ATTENTION:
        raise ValueError("bad attention byte %r" % header)
    length = struct.unpack(">H", header[2:4])[0]
    return header[1], recv_exact(s, length, limit) if length else b""


def arbitration(tx_id, rx_id, rx_mask, tx_ext=0, rx_ext=0):
    # txId (4), txExtAddress (1), rxId (4), rxMask (4), rxExtAddress (1)
    return struct.pack(">IBIIB", tx_id, tx_ext, rx_id, rx_mask, rx_ext)


def read_logger_record(s, limit=5.0):
    header = recv_exact(s, 14, limit)
    timestamp, identifier, extended, length = struct.unpack(">QIBB", header)
    return timestamp, identifier, extended, recv_exact(s, length, limit) if length else b""


def logger_records_until(s, predicate, limit=5.0):
    records = []
    end = time.monotonic() + limit
    while time.monotonic() < end:
        record = read_logger_record(s, max(0.1, end - time.monotonic()))
        records.append(record)
        if predicate(record):
            return records
    return records


def test_logger_in_elm327_mode(tmp):
    karv, (elm_port, logger_port) = start_karv(
        lambda p, l: ["--vehicle", DEMO_VEHICLE, "--elm327-tcp", str(p), "--elm327-host", "127.0.0.1",
                      "--nodalink-logger-tcp", str(l), "--nodalink-logger-host", "127.0.0.1",
                      "--no-nodalink-logger-zeroconf"],
        ["Karvelo++ Nodalink logger TCP listening on 127.0.0.1:", "ELM327/STN TCP listening"], tmp, ports=2)
    try:
        check("Karvelo++ Nodalink logger TCP listening on 127.0.0.1:%d" % logger_port in karv.output(),
              "logger listening line")
        logger = connect(logger_port)
        time.sleep(0.2)  # the logger thread registers the client
        tester = connect(elm_port)
        recv_exact(tester, 1)  # the first prompt
        tester.sendall(b"ATE0\r")
        data = b""
        while not data.endswith(b">"):
            data += tester.recv(256)
        tester.sendall(b"0100\r")
        data = b""
        while not data.endswith(b">"):
            data += tester.recv(256)
        check(b"41 00" in data or b"4100" in data, "0100 answered: %r" % data)
        records = logger_records_until(logger, lambda r: r[1] != 0x7DF)
        request = [r for r in records if r[1] == 0x7DF]
        check(len(request) == 1, "one 0x7DF record: %r" % records)
        if request:
            _, identifier, extended, payload = request[0]
            check(extended == 0 and payload == bytes([0x02, 0x01, 0x00, 0, 0, 0, 0, 0]),
                  "0100 record: %r" % (request[0],))
        check(any(r[1] in (0x7E8, 0x7E9) for r in records), "an answer record: %r" % records)
        tester.close()
        logger.close()
    finally:
        status = karv.stop()
    check(status == 0, "ELM327 mode with logger ends with 0 on SIGTERM, got %r" % status)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tests = [test_logger_in_elm327_mode]
        selected = sys.argv[3:]
        for test in tests:
            if selected and test.__name__ not in selected:
                continue
            print("RUN", test.__name__, flush=True)
            try:
                test(tmp)
            except Exception as error:  # a broken step ends only that test
                check(False, "%s raised %r" % (test.__name__, error))
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("all passed")


main()
