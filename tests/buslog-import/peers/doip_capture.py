"""Writes a pcapng capture with scapy: DoIP diagnostic exchanges over IPv4
(one VLAN-tagged), HSFZ over IPv6 and a DoIP vehicle announcement over UDP.
TCP segments carry real sequence numbers so that capture tools see no
retransmissions.

usage: doip_capture.py OUT.pcapng VIN
"""
import sys

from scapy.all import IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw, wrpcapng
from scapy.contrib.automotive.bmw.hsfz import HSFZ
from scapy.contrib.automotive.doip import DoIP


def main():
    out, vin = sys.argv[1], sys.argv[2]
    packets = []
    t = 1700000000.0
    seq = {"tester": 1000, "ecu": 5000}

    # Fixed addresses: scapy would otherwise look routes and neighbours up.
    def ether():
        return Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")

    def tcp(side, l3, payload, sport, dport, vlan=False):
        nonlocal t
        data = bytes(payload)
        pkt = (ether() / Dot1Q(vlan=7) / l3 if vlan else ether() / l3) / TCP(
            sport=sport, dport=dport, flags="PA", seq=seq[side], ack=1) / Raw(data)
        seq[side] += len(data)
        pkt.time = t
        t += 0.01
        packets.append(pkt)

    announcement = DoIP(payload_type=0x0004, vin=vin.encode(), logical_address=0x1001,
                        eid=b"\x00\x11\x22\x33\x44\x55", gid=b"\x00\x11\x22\x33\x44\x55", further_action=0)
    udp = ether() / IP(src="10.0.0.2", dst="10.0.0.255") / UDP(sport=13400, dport=13400) / announcement
    udp.time = t
    t += 0.01
    packets.append(udp)

    ipv4_tester = IP(src="10.0.0.1", dst="10.0.0.2")
    ipv4_ecu = IP(src="10.0.0.2", dst="10.0.0.1")
    requests = [b"\x22\xF1\x90", b"\x10\x03", b"\x22\xF1\x8C", b"\x3E\x00", b"\x19\x02\xFF"]
    answers = [b"\x62\xF1\x90" + vin.encode(), b"\x50\x03\x00\x32\x01\xF4", b"\x62\xF1\x8C" + b"SN0001",
               b"\x7E\x00", b"\x59\x02\xFF"]
    for i, (req, ans) in enumerate(zip(requests, answers)):
        vlan = i % 2 == 1
        tcp("tester", ipv4_tester, DoIP(payload_type=0x8001, source_address=0x0E00, target_address=0x1001) / Raw(req),
            50000, 13400, vlan)
        tcp("ecu", ipv4_ecu, DoIP(payload_type=0x8002, source_address=0x1001, target_address=0x0E00, ack_code=0),
            13400, 50000, vlan)
        tcp("ecu", ipv4_ecu, DoIP(payload_type=0x8001, source_address=0x1001, target_address=0x0E00) / Raw(ans),
            13400, 50000, vlan)

    v6_tester = IPv6(src="fd00::1", dst="fd00::2")
    v6_ecu = IPv6(src="fd00::2", dst="fd00::1")
    seq["tester"], seq["ecu"] = 9000, 19000
    for req, ans in [(b"\x22\xF1\x50", b"\x62\xF1\x50\x01"), (b"\x22\xF1\x51", b"\x62\xF1\x51\x02")]:
        tcp("tester", v6_tester, HSFZ(type=0x01, src=0xF4, dst=0x12) / Raw(req), 50001, 6801)
        tcp("ecu", v6_ecu, HSFZ(type=0x01, src=0x12, dst=0xF4) / Raw(ans), 6801, 50001)
    wrpcapng(out, packets)


main()
