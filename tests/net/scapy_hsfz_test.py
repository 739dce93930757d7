"""scapy as an independent HSFZ tester against the HSFZ server."""

import socket

from scapy_support import after, collect, require_scapy, run_steps

require_scapy()

from scapy.contrib.automotive.bmw.hsfz import HSFZ, HSFZSocket, UDS_HSFZSocket  # noqa: E402
from scapy.contrib.automotive.uds import UDS, UDS_RDBI, UDS_TP  # noqa: E402

TESTER = 0xF4
DME, EGS = 0x12, 0x18
FUNCTIONAL = 0xDF


def identification(checks, server):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(3)
    # The request is a bare header (length 0, control word 0x0011) without
    # the address bytes that scapy's HSFZ layer always adds.
    udp.sendto(b"\x00\x00\x00\x00\x00\x11", ("127.0.0.1", server.udp_port))
    answer = udp.recvfrom(1024)[0]
    udp.close()
    header = HSFZ(answer[:6] + b"\x00\x00")
    checks.check("identification header", header.length == 50 and header.type == 0x11, repr(answer[:6]))
    checks.check("identification text", answer[6:] == b"DIAGADR10BMWMAC001A37BCDEF0BMWVINWBA0TEST000000012",
                 repr(answer))


def read_vin(checks, server):
    sock = UDS_HSFZSocket(TESTER, DME, "127.0.0.1", server.tcp_port)
    answer = sock.sr1(UDS() / UDS_RDBI(identifiers=[0xF190]), timeout=3, verbose=False)
    sock.close()
    checks.check("VIN over several CAN frames", answer is not None and bytes(answer) == b"\x62\xf1\x90WBA0TEST000000012",
                 repr(answer))


def addressing(checks, server):
    sock = HSFZSocket("127.0.0.1", server.tcp_port)
    sock.send(HSFZ(src=TESTER, dst=DME) / UDS() / UDS_RDBI(identifiers=[0xF190]))
    packets = collect(sock, 3, stop=lambda p: p.type == 1)
    sock.close()
    checks.check("acknowledgement echoes the first five bytes",
                 len(packets) == 2 and packets[0].type == 2 and packets[0].src == TESTER and packets[0].dst == DME
                 and bytes(packets[0].payload) == b"\x22\xf1\x90", repr(packets))
    checks.check("answer from the ECU to the tester",
                 len(packets) == 2 and packets[1].src == DME and packets[1].dst == TESTER, repr(packets))


def response_pending(checks, server):
    sock = UDS_HSFZSocket(TESTER, DME, "127.0.0.1", server.tcp_port)
    sock.send(UDS() / UDS_RDBI(identifiers=[0xF18C]))
    answers = [bytes(p) for p in collect(sock, 3, stop=lambda p: p.service == 0x62)]
    sock.close()
    answers = [a for a in answers if a != b"\x22\xf1\x8c"]  # the acknowledgement's echo
    checks.check("response pending first", len(answers) >= 2 and answers[0] == b"\x7f\x22\x78", repr(answers))
    checks.check("then the late answer", answers and answers[-1] == b"\x62\xf1\x8cSN-DME", repr(answers))


def functional(checks, server):
    sock = HSFZSocket("127.0.0.1", server.tcp_port)
    sock.send(HSFZ(src=TESTER, dst=FUNCTIONAL) / UDS() / UDS_TP(subFunction=0))
    answers = {p.src: bytes(p.payload) for p in collect(sock, 3, stop=after(2, lambda p: p.type == 1)) if p.type == 1}
    sock.close()
    checks.check("functional request answered by two ECUs", answers == {DME: b"\x7e\x00", EGS: b"\x7e\x00"},
                 repr(answers))


def main():
    run_steps("hsfz", (identification, read_vin, addressing, response_pending, functional))


if __name__ == "__main__":
    main()
