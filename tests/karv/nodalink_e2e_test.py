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


def connect_logger(port, limit=10.0):
    """A logger client, returned once karv has taken it from the listener's
    accept queue (the kernel's count of waiting connections, read from
    /proc/net/tcp, is 0 again): frames after that reach it."""
    s = connect(port)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                    if int(fields[4].split(":")[1], 16) == 0:
                        time.sleep(0.05)  # accepted: registered right after
                        return s
        time.sleep(0.01)
    raise RuntimeError("karv did not accept the logger client")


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
        logger = connect_logger(logger_port)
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


class Tester:
    """A Nodalink tester connection."""

    def __init__(self, port):
        self.s = connect(port)

    def request(self, kind, payload=b""):
        self.s.sendall(pdu(kind, payload))
        return read_pdu(self.s)

    def open_channel(self, protocol, timing=0x00, bitrate=500000):
        kind, payload = self.request(OPEN_CHANNEL, struct.pack(">BIB", protocol, bitrate, timing))
        assert kind == CHANNEL_OPENED, (kind, payload)
        return payload[0]

    def close(self):
        self.s.close()


def start_nodalink(tmp, extra=(), vehicle=None, with_logger=False, trace=None):
    def args(port, logger_port=None):
        a = ["--vehicle", vehicle or UDS_VEHICLE, "--nodalink-tcp", str(port), "--nodalink-host", "127.0.0.1",
             "--nodalink-serial", "0123456789AB"] + list(extra)
        if logger_port:
            a += ["--nodalink-logger-tcp", str(logger_port), "--nodalink-logger-host", "127.0.0.1",
                  "--no-nodalink-logger-zeroconf"]
        if trace:
            a += ["--can-log", trace]
        return a
    return start_karv(args, "Karvelo++ Nodalink TCP listening on 127.0.0.1:", tmp, ports=2 if with_logger else 1)


def test_nodalink_mode(tmp):
    trace = os.path.join(tmp, "nodalink-trace.log")
    karv, ports = start_nodalink(tmp, with_logger=True, trace=trace)
    port, logger_port = ports
    try:
        check("Karvelo++ Nodalink TCP listening on 127.0.0.1:%d" % port in karv.output(), "listening line")
        logger = connect_logger(logger_port)
        t = Tester(port)
        # Identify: an empty request and the five identity lines.
        t.s.sendall(bytes([0x1F, 0x11, 0x00, 0x00]))
        kind, payload = read_pdu(t.s)
        check(kind == IDENTIFY_REPLY and payload == b"Orvelle-Works\nNodalink\nNLSIM\n0123456789AB\n0.9.999",
              "identify: %r" % ((kind, payload),))
        # Garbage before a Ping is skipped.
        t.s.sendall(b"\x00\x42\x99" + pdu(PING, b"hello"))
        check(read_pdu(t.s) == (PING_REPLY, b"hello"), "ping after garbage")
        # An unknown type is a Failure.
        t.s.sendall(bytes([0x1F, 0xB4, 0x00, 0x00]))
        check(read_pdu(t.s) == (FAILURE, b""), "1F B4 00 00 gives 1F EF 00 00")
        check(t.request(READ_VOLTAGE) == (VOLTAGE_REPLY, b"\x2e\xe0"), "voltage 12000")
        # ISO-TP channel to the engine.
        ch = t.open_channel(ISOTP)
        check(t.request(SET_ARBITRATION, bytes([ch]) + arbitration(0x7E0, 0x7E8, 0x7FF)) == (ACK, b""),
              "set arbitration")
        # A Send answered with Ack, then the Received answer.
        check(t.request(SEND, bytes([ch, 0x22, 0xF1, 0x87])) == (ACK, b""), "send ack")
        kind, payload = read_pdu(t.s)
        check(kind == RECEIVED and payload == bytes([ch]) + struct.pack(">IB", 0x7E8, 0) + b"\x62\xf1\x87KV8906",
              "received short answer: %r" % ((kind, payload),))
        # A long repetitive answer arrives compressed; python3-lz4 reads it.
        check(t.request(SEND, bytes([ch, 0x22, 0xF1, 0xA0])) == (ACK, b""), "send ack 2")
        kind, payload = read_pdu(t.s)
        check(kind == RECEIVED_COMPRESSED, "long answer compressed: %r" % kind)
        if kind == RECEIVED_COMPRESSED:
            identifier, ext, raw_length = struct.unpack(">IBH", payload[1:8])
            data = lz4.block.decompress(payload[8:], uncompressed_size=raw_length)
            check(identifier == 0x7E8 and raw_length == 303 and data == b"\x62\xf1\xa0" + b"\xa5" * 300,
                  "decompressed answer")
        # A SendCompressed made by python3-lz4.
        request = b"\x22\xf1\x90"
        block = lz4.block.compress(request, store_size=False)
        check(t.request(SEND_COMPRESSED, bytes([ch]) + struct.pack(">H", len(request)) + block) == (ACK, b""),
              "send compressed ack")
        kind, payload = read_pdu(t.s)
        check(kind == RECEIVED and payload[6:] == b"\x62\xf1\x90WKVZZZ1KZPW123456", "VIN answer: %r" % payload)
        long_request = b"\x2e\xf1\x98" + b"\x30" * 200
        block = lz4.block.compress(long_request, store_size=False)
        check(t.request(SEND_COMPRESSED, bytes([ch]) + struct.pack(">H", len(long_request)) + block)[0] == ACK,
              "long compressed request accepted")
        kind, payload = read_pdu(t.s)
        check(kind == RECEIVED and payload[6] == 0x7F, "long request answered negatively: %r" % payload)
        # A block that does not decode to its raw length is a Failure alone.
        check(t.request(SEND_COMPRESSED, bytes([ch, 0x00, 0x09]) + block) == (FAILURE, b""), "bad raw length")
        # The health query.
        kind, payload = t.request(QUERY, b"can_bus_health")
        check(kind == QUERY_REPLY and payload == (
            b'{"ack_errors":null,"bus_off_events":null,"error_frames":null,"protocol_errors":null,'
            b'"rx_dropped":null,"rx_error_counter":null,"rx_overruns":null,"stale":false,"state":"unknown",'
            b'"status_error":null,"supported":false,"tx_error_counter":null,"tx_overruns":null,'
            b'"updated_at_ms":null}'), "health: %r" % payload)
        check(t.request(QUERY, b"can_bus_healt") == (UNSUPPORTED, b""), "unknown query")
        # The logger saw the tester's request frame.
        records = logger_records_until(logger, lambda r: r[1] == 0x7E0)
        check(any(r[1] == 0x7E0 and r[3][:4] == bytes([0x03, 0x22, 0xF1, 0x87]) for r in records),
              "logger record of the request: %r" % records[:4])
        # Restart: Ack, then the connection closes; the next client has no channels.
        check(t.request(RESTART) == (ACK, b""), "restart ack")
        t.s.settimeout(5)
        check(t.s.recv(16) == b"", "connection closed after restart")
        t.close()
        t2 = Tester(port)
        check(t2.request(SEND, bytes([ch, 0x3E, 0x00]))[0] == 0xE2, "no channel after restart")
        t2.close()
        logger.close()
    finally:
        status = karv.stop()
    check(status == 0, "Nodalink mode ends with 0 on SIGTERM, got %r" % status)
    with open(trace, encoding="ascii") as f:
        text = f.read()
    check("7E0#0322F187" in text, "candump trace has the tester's frame")


def test_nodalink_tp20(tmp):
    # The gearbox of the fixture: set-up on 0x200, answer on 0x202, channel frames on 0x740.
    karv, (port, logger_port) = start_nodalink(tmp, vehicle=TP20_VEHICLE, with_logger=True)
    try:
        logger = connect_logger(logger_port)
        t = Tester(port)
        raw = t.open_channel(RAW_CAN)
        check(t.request(SET_ARBITRATION, bytes([raw]) + arbitration(0x200, 0x202, 0x7FF)) == (ACK, b""), "raw arb")
        # Channel set-up: target 0x02, the tester receives on 0x300, application type 1.
        check(t.request(SEND, bytes([raw, 0x02, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01])) == (ACK, b""), "setup ack")
        kind, payload = read_pdu(t.s)
        check(kind == RECEIVED and payload[1:5] == struct.pack(">I", 0x202) and payload[7] == 0xD0,
              "setup answer: %r" % payload)
        tp20 = t.open_channel(7)
        check(t.request(SET_ARBITRATION, bytes([tp20]) + arbitration(0x740, 0x300, 0x7FF)) == (ACK, b""), "tp20 arb")
        check(t.request(SEND, bytes([tp20, 0x1A, 0x9B])) == (ACK, b""), "tp20 send ack")
        answer = None
        end = time.monotonic() + 5
        while time.monotonic() < end:
            kind, payload = read_pdu(t.s)
            if kind == RECEIVED and payload[0] == tp20:
                answer = payload
                break
        check(answer is not None and answer[1:5] == struct.pack(">I", 0x300) and answer[6:] == b"\x5a\x9bGB01",
              "tp20 answer: %r" % answer)
        # On the bus: the parameter request first, the data frame, and the adapter's acknowledgement.
        records = logger_records_until(logger, lambda r: r[1] == 0x740 and r[3][:1] in (b"\xb1", b"\xb2"))
        tester_frames = [r[3] for r in records if r[1] == 0x740]
        check(tester_frames[:2] == [bytes([0xA0, 0x0F, 0x8A, 0xFF, 0x0A, 0xFF]), bytes([0x10, 0x00, 0x02, 0x1A, 0x9B])],
              "tp20 frames on the bus: %r" % tester_frames)
        check(any(f[:1] in (b"\xb1", b"\xb2") for f in tester_frames), "acknowledgement sent: %r" % tester_frames)
        t.close()
        logger.close()
    finally:
        karv.stop()


def test_nodalink_duration_and_port_in_use(tmp):
    karv, (port,) = start_nodalink(tmp, extra=["--duration-ms", "300"])
    status = karv.wait(10)
    check(status == 0, "--duration-ms ends with 0, got %r" % status)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        busy = blocker.getsockname()[1]
        out_path = os.path.join(tmp, "busy.out")
        with open(out_path, "wb") as out:
            result = subprocess.run([KARV, "--vehicle", UDS_VEHICLE, "--nodalink-tcp", str(busy), "--nodalink-host",
                                     "127.0.0.1"], stdout=out, stderr=out, timeout=20)
        with open(out_path) as f:
            text = f.read()
        check(result.returncode == 1, "port in use ends with 1, got %r" % result.returncode)
        check("bind Nodalink 127.0.0.1:%d: Address already in use" % busy in text, "bind text: %r" % text)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tests = [test_logger_in_elm327_mode, test_nodalink_mode, test_nodalink_tp20,
                 test_nodalink_duration_and_port_in_use]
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
