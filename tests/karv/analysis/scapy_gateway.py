"""A DoIP or HSFZ gateway played by scapy for karv's tester connection: every
frame it sends is built by scapy's automotive layers, and every frame the
tester sends is decoded by them.

Usage: scapy_gateway.py doip|hsfz. Prints "port N" once it listens on
127.0.0.1, then one line "seen <json>" per frame the tester sent; exits 77
when scapy is missing."""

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
    print("scapy is missing", flush=True)
    sys.exit(77)

TESTER_DOIP, TESTER_HSFZ = 0x0E80, 0xF4
VIN_ANSWER = bytes.fromhex("62F190") + b"WVWZZZ1KZ6W000001"


def seen(entry):
    print("seen", json.dumps(entry, sort_keys=True), flush=True)


def doip_message(sock):
    frame = read_raw_doip(sock)
    return DoIP(frame), len(frame)


def doip(peer):
    # Routing activation: the tester's request, decoded, and scapy's answer.
    request, size = doip_message(peer)
    seen({"type": request.payload_type, "source": request.source_address, "activation": request.activation_type,
          "size": size, "version": request.protocol_version})
    # An alive check while the activation is still open.
    peer.sendall(bytes(DoIP(payload_type=0x0007)))
    alive, size = doip_message(peer)
    seen({"type": alive.payload_type, "source": alive.source_address, "size": size})
    peer.sendall(bytes(DoIP(payload_type=0x0006, logical_address_tester=TESTER_DOIP,
                            logical_address_doip_entity=0x1010, routing_activation_response=0x10)))
    # An alive check once activated; its answer and the tester's first
    # request may come in either order.
    peer.sendall(bytes(DoIP(payload_type=0x0007)))
    for _ in range(2):
        message, size = doip_message(peer)
        if message.payload_type == 0x0008:
            seen({"type": 8, "source": message.source_address, "size": size})
        else:
            seen({"type": message.payload_type, "source": message.source_address, "target": message.target_address,
                  "data": bytes(message.payload).hex()})
            # Acknowledgement and answer in one write.
            peer.sendall(bytes(DoIP(payload_type=0x8002, source_address=message.target_address,
                                    target_address=TESTER_DOIP, ack_code=0))
                         + bytes(DoIP(payload_type=0x8001, source_address=message.target_address,
                                      target_address=TESTER_DOIP) / Raw(VIN_ANSWER)))
    # The next request is refused: target unreachable.
    message, _ = doip_message(peer)
    seen({"type": message.payload_type, "target": message.target_address, "data": bytes(message.payload).hex()})
    peer.sendall(bytes(DoIP(payload_type=0x8003, source_address=message.target_address, target_address=TESTER_DOIP,
                            nack_code=0x06)))


def hsfz_message(sock):
    return HSFZ(read_raw_hsfz(sock))


def hsfz(peer):
    message = hsfz_message(peer)
    seen({"type": message.type, "source": message.src, "target": message.dst, "data": bytes(message.payload).hex()})
    # The echo of the request's first bytes, then the answer, split across two writes.
    answer = bytes(HSFZ(type=0x0002, src=message.src, dst=message.dst) / Raw(bytes(message.payload)[:3])) + \
        bytes(HSFZ(type=0x0001, src=message.dst, dst=message.src) / Raw(VIN_ANSWER))
    peer.sendall(answer[:13])
    peer.sendall(answer[13:])
    # An alive check, answered by the tester with its address.
    peer.sendall(bytes(HSFZ(type=0x0012, src=0, dst=0)))
    reply = hsfz_message(peer)
    seen({"type": reply.type, "length": reply.length, "source": reply.src})


def main():
    transport = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print("port", listener.getsockname()[1], flush=True)
    peer, _ = listener.accept()
    peer.settimeout(20)
    try:
        doip(peer) if transport == "doip" else hsfz(peer)
        # The tester has what it needs; it sees the gateway go away.
        print("done", flush=True)
    except (EOFError, socket.timeout) as error:
        print("failed", type(error).__name__, flush=True)
        sys.exit(1)
    finally:
        peer.close()


if __name__ == "__main__":
    main()
