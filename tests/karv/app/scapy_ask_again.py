"""scapy as an independent DoIP or HSFZ tester: asks a served vehicle the
requests of an analysis's observations again and prints what it answers.

Usage: scapy_ask_again.py doip|hsfz <port> <observations.json>. The file holds
a JSON list of {"requestId", "request"} (request as spaced hex). Prints one
JSON object per observation with "requestId", "request", "source" and
"response" (the first final answer; response pending is waited through).
Exit code 77 when scapy is missing."""

import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "net"))
from scapy_support import read_raw_doip, read_raw_hsfz  # noqa: E402

try:
    from scapy.contrib.automotive.bmw.hsfz import HSFZ
    from scapy.contrib.automotive.doip import DoIP
    from scapy.packet import Raw
except ImportError:
    print("scapy is missing")
    sys.exit(77)

TESTER_DOIP, TESTER_HSFZ = 0x0E80, 0xF4


def doip_frame(sock):
    return DoIP(read_raw_doip(sock))


def hsfz_frame(sock):
    return HSFZ(read_raw_hsfz(sock))


def final(data):
    return not (len(data) == 3 and data[0] == 0x7F and data[2] == 0x78)


def ask_doip(sock, target, request):
    sock.sendall(bytes(DoIP(payload_type=0x8001, source_address=TESTER_DOIP, target_address=target) / Raw(request)))
    while True:
        frame = doip_frame(sock)
        if frame.payload_type == 0x8003:
            raise RuntimeError("request to 0x%X refused: code %d" % (target, frame.nack_code))
        if frame.payload_type == 0x8001 and final(bytes(frame.payload)):
            return frame.source_address, bytes(frame.payload)


def ask_hsfz(sock, target, request):
    sock.sendall(bytes(HSFZ(type=0x0001, src=TESTER_HSFZ, dst=target) / Raw(request)))
    while True:
        frame = hsfz_frame(sock)
        if frame.type == 0x0001 and final(bytes(frame.payload)):
            return frame.src, bytes(frame.payload)


def drain(sock, read):
    """ECUs that share an address may answer after the first one: their
    frames are read and left out before the next request goes out."""
    sock.settimeout(0.1)
    try:
        while True:
            read(sock)
    except (socket.timeout, TimeoutError):
        pass
    finally:
        sock.settimeout(10)


def main():
    transport, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path) as f:
        observations = json.load(f)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if transport == "doip":
        sock.sendall(bytes(DoIP(payload_type=0x0005, source_address=TESTER_DOIP, activation_type=0)))
        answer = doip_frame(sock)
        if answer.payload_type != 0x0006 or answer.routing_activation_response != 0x10:
            raise RuntimeError("routing activation failed: %r" % answer)
    ask = ask_doip if transport == "doip" else ask_hsfz
    for observation in observations:
        request = bytes.fromhex(observation["request"])
        source, response = ask(sock, observation["requestId"], request)
        drain(sock, doip_frame if transport == "doip" else hsfz_frame)
        print(json.dumps({"requestId": observation["requestId"], "request": observation["request"], "source": source,
                          "response": " ".join("%02X" % b for b in response)}), flush=True)
    sock.close()


if __name__ == "__main__":
    main()
