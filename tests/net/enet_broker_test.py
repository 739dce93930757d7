#!/usr/bin/python3
"""End-to-end test of the ENET broker client: `net_test_server enet` in
front of a vehicle, against a fake broker written here (Python's http.server
for the port request, a plain socket server for the packet stream, an ssl
server with a certificate made by the openssl tool for the HTTPS refusal),
everything on 127.0.0.1 with ports chosen by the system.

usage: enet_broker_test.py <net_test_server> <vehicle.json>
"""

import http.server
import json
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from scapy_support import read_exact

SERVER, VEHICLE = sys.argv[1], sys.argv[2]
VIN = "WBA0TEST000000001"
VIN_ANSWER = bytes([0x62, 0xF1, 0x90]) + VIN.encode()
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


def packet(kind, can_id, payload, version=1, extended=False):
    return struct.pack(">BBBBIHQ", version, kind, 1 if extended else 0, 0, can_id, len(payload), 0) + payload


def read_exactly(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    return read_exact(sock, n)


def read_packet(sock, timeout=5.0):
    header = read_exactly(sock, 18, timeout)
    version, kind, flags, _, can_id, length, _ = struct.unpack(">BBBBIHQ", header)
    return kind, can_id, read_exactly(sock, length, timeout) if length else b""


class Broker:
    """Port requests over HTTP (or HTTPS) and a listener for the stream."""

    def __init__(self, status=200, body=None, context=None):
        self.requests = []
        self.status = status
        self.stream_listener = socket.socket()
        self.stream_listener.bind(("127.0.0.1", 0))
        self.stream_listener.listen(4)
        self.stream_port = self.stream_listener.getsockname()[1]
        self.body = body if body is not None else json.dumps(
            {"vehicle": {"ip": "", "port": self.stream_port}, "tester": {"ip": "127.0.0.1", "port": 50002}})
        broker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "-1"))
                broker.requests.append((time.monotonic(), self.path, length))
                data = broker.body.encode()
                self.send_response(broker.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if context is not None:
            self.http.socket = context.wrap_socket(self.http.socket, server_side=True)
        self.port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def accept(self, timeout=5.0):
        self.stream_listener.settimeout(timeout)
        conn, _ = self.stream_listener.accept()
        return conn

    def close(self):
        self.http.shutdown()
        self.http.server_close()
        self.stream_listener.close()


class Client:
    """net_test_server enet, its output lines gathered by a thread."""

    def __init__(self, url, vin=VIN, mode="isotp", env=None):
        self.proc = subprocess.Popen([SERVER, "enet", VEHICLE, url, vin, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, timeout=8.0):
        end = time.monotonic() + timeout
        for line in self.seen:
            if line.startswith(prefix):
                self.seen.remove(line)
                return line
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
            self.seen.append(line)
        raise AssertionError("no line starting %r; seen %r" % (prefix, self.seen))

    def finish(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=15)
        return status


def isotp_mode():
    broker = Broker()
    client = Client("http://127.0.0.1:%d" % broker.port, vin="abc-1234567890 defg")
    try:
        stream = broker.accept()
        client.wait_for("event connection_opened 127.0.0.1:%d ENET broker stream connected" % broker.stream_port)
        check(broker.requests[0][1:] == ("/port/ABC1234567890DEFG", 0), "empty POST to the VIN: %r" % broker.requests)
        stream.sendall(packet(1, 0x7E0, bytes([0x22, 0xF1, 0x90])))
        kind, can_id, payload = read_packet(stream)
        check((kind, can_id, payload) == (1, 0x7E8, VIN_ANSWER), "isotp answer %r" % ((kind, hex(can_id), payload),))
        # A multi-frame request towards the ECU (a write it may refuse).
        stream.sendall(packet(1, 0x7E0, bytes([0x2E, 0xF1, 0x90]) + VIN.encode()))
        kind, can_id, payload = read_packet(stream)
        check(kind == 1 and can_id == 0x7E8 and payload[:1] in (b"\x6E", b"\x7F"), "multi-frame request answered")
        stream.sendall(packet(0, 0x7E0, bytes([0x02, 0x3E, 0x00])))
        client.wait_for("error ENET broker packet mode mismatch")
        stream.sendall(packet(1, 0x7E0, bytes([0x22, 0xF1, 0x90])))
        check(read_packet(stream)[2] == VIN_ANSWER, "stream stays after a mismatch")
        # A version-2 packet ends the stream; the client asks again and reconnects.
        stream.sendall(packet(1, 0x7E0, bytes([0x3E, 0x00]), version=2))
        client.wait_for("error Unsupported ENET broker protocol version")
        client.wait_for("event connection_closed 127.0.0.1:%d ENET broker stream disconnected" % broker.stream_port)
        closed = time.monotonic()
        again = broker.accept()
        check(time.monotonic() - closed >= 0.4, "reconnect after the pause")
        client.wait_for("event connection_opened")
        again.sendall(packet(1, 0x7E0, bytes([0x22, 0xF1, 0x90])))
        check(read_packet(again)[2] == VIN_ANSWER, "answer on the new stream")
        check(len(broker.requests) == 2, "a new port request before reconnecting")
        started = time.monotonic()
        check(client.finish() == 0, "exit status 0 when stdin closes")
        check(time.monotonic() - started < 3.0, "stops quickly while connected")
    finally:
        broker.close()


def raw_mode():
    broker = Broker()
    client = Client("http://127.0.0.1:%d" % broker.port, mode="RAW")
    try:
        stream = broker.accept()
        client.wait_for("event connection_opened")
        stream.sendall(packet(0, 0x7E0, bytes([0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0])))
        kind, can_id, first = read_packet(stream)
        check(kind == 0 and can_id == 0x7E8 and len(first) == 8 and first[:2] == b"\x10\x14", "raw first frame")
        stream.sendall(packet(0, 0x7E0, bytes([0x30, 0, 0, 0, 0, 0, 0, 0])))
        message = first[2:]
        for sequence in (0x21, 0x22):
            kind, can_id, frame = read_packet(stream)
            check(kind == 0 and frame[0] == sequence, "raw consecutive frame %x" % sequence)
            message += frame[1:]
        check(message[:20] == VIN_ANSWER, "raw frames carry the answer")
        check(client.finish() == 0, "raw exit status")
    finally:
        broker.close()


def http_errors():
    broker = Broker(status=404)
    client = Client("http://127.0.0.1:%d" % broker.port)
    try:
        client.wait_for("error ENET broker port request failed with HTTP 404")
        end = time.monotonic() + 5
        while len(broker.requests) < 2 and time.monotonic() < end:
            time.sleep(0.02)
        check(len(broker.requests) >= 2 and broker.requests[1][0] - broker.requests[0][0] >= 0.45,
              "404 retried after 500 ms")
        broker.status = 200
        broker.body = json.dumps({"vehicle": {"port": broker.stream_port}})
        client.wait_for("error ENET broker response missing vehicle/tester ports")
        client.finish()
    finally:
        broker.close()


def https_refused(workdir):
    if shutil.which("openssl") is None:
        print("openssl missing; HTTPS refusal not tested")
        return
    key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    for scheme in ("https://", ""):
        broker = Broker(context=context)
        client = Client(scheme + "127.0.0.1:%d" % broker.port)
        try:
            line = client.wait_for("error ENET broker port request failed: ")
            check("certificate" in line.lower(), "certificate refusal text: " + line)
            broker.stream_listener.settimeout(1.0)
            try:
                broker.stream_listener.accept()
                check(False, "no stream after a refused certificate")
            except socket.timeout:
                pass
            client.finish()
        finally:
            broker.close()


def discovery(workdir):
    broker = Broker()
    fake = os.path.join(workdir, "bin")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "avahi-browse"), "w") as script:
        script.write("#!/bin/sh\necho '=;lo;IPv4;enet-service-broker;_enetbroker._tcp;local;broker.local;"
                     "127.0.0.1;%d;\"scheme=http\"'\n" % broker.port)
    os.chmod(os.path.join(fake, "avahi-browse"), 0o755)
    env = dict(os.environ, PATH=fake + ":/usr/bin:/bin")
    client = Client("", env=env)
    try:
        stream = broker.accept()
        client.wait_for("event connection_opened")
        stream.sendall(packet(1, 0x7E0, bytes([0x22, 0xF1, 0x90])))
        check(read_packet(stream)[2] == VIN_ANSWER, "answer through a discovered broker")
        client.finish()
    finally:
        broker.close()


def bad_start():
    proc = subprocess.run([SERVER, "enet", VEHICLE, "http://127.0.0.1:1", "TOO-SHORT", "isotp"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    check(proc.returncode == 1 and proc.stdout.strip() == "ENET Service Broker requires a 17-character VIN",
          "bad VIN: %r" % ((proc.returncode, proc.stdout),))


def main():
    with tempfile.TemporaryDirectory() as workdir:
        for test in (isotp_mode, raw_mode, http_errors, lambda: https_refused(workdir),
                     lambda: discovery(workdir), bad_start):
            try:
                test()
            except Exception as error:  # noqa: BLE001 - report and go on with the next scenario
                failures.append("%s: %r" % (getattr(test, "__name__", "test"), error))
                print("FAIL:", failures[-1], flush=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ENET broker end-to-end: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
