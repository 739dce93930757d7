"""scapy as an independent DoIP tester against the DoIP server."""

import socket
import struct

from scapy_support import after, collect, require_scapy, run_steps

require_scapy()

from scapy.contrib.automotive.doip import DoIP, UDS_DoIPSocket  # noqa: E402
from scapy.contrib.automotive.uds import UDS, UDS_RDBI, UDS_TP  # noqa: E402

TESTER = 0x0E80
ENGINE, ENGINE_REPLY = 0x07E0, 0x07E8
GEARBOX_REPLY = 0x07E9
FUNCTIONAL = 0xE400


class FramedUDSDoIPSocket(UDS_DoIPSocket):
    """UDS_DoIPSocket that cuts the TCP stream by the DoIP length field.

    scapy's DoIP layer reads an acknowledgement's optional "previous message"
    to the end of whatever it is handed, so an acknowledgement and the answer
    right behind it in one read would be taken as one packet."""

    def _init_socket(self, sock_family=socket.AF_INET):
        super()._init_socket(sock_family)
        self.ins.settimeout(5)

    def _activate_routing(self, source_address, target_address, activation_type, reserved_oem=b"", *rest):
        """scapy waits only one second for the answer and logs a failure;
        a loaded machine gets more time, and a failure fails the step."""
        answer = self.sr1(DoIP(payload_type=0x0005, activation_type=activation_type, source_address=source_address,
                               reserved_oem=reserved_oem), timeout=5, verbose=False)
        if answer is None or answer.payload_type != 0x0006 or answer.routing_activation_response != 0x10:
            raise RuntimeError("routing activation failed: %r" % answer)
        self.target_address = target_address or answer.logical_address_doip_entity

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.ins.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self, x=None):
        header = self._read_exact(8)
        if header is None:
            return None
        body = self._read_exact(struct.unpack("!I", header[4:8])[0])
        if body is None:
            return None
        packet = DoIP(header + body)
        return packet.payload if packet.payload_type == 0x8001 else packet


def identification(checks, server):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(3)
    udp.sendto(bytes(DoIP(payload_type=0x0001)), ("127.0.0.1", server.udp_port))
    answer = DoIP(udp.recvfrom(1024)[0])
    udp.close()
    checks.check("identification answer type", answer.payload_type == 0x0004, answer.summary())
    checks.check("identification VIN", answer.vin == b"WBA0TEST000000001", repr(answer.vin))
    checks.check("identification logical address", answer.logical_address == 0x0001)


def read_vin(checks, server):
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, source_address=TESTER, target_address=ENGINE)
    answer = sock.sr1(UDS() / UDS_RDBI(identifiers=[0xF190]), timeout=3, verbose=False)
    sock.close()
    checks.check("VIN answered", answer is not None and answer.service == 0x62, repr(answer))
    if answer is not None:
        checks.check("VIN over several CAN frames", bytes(answer)[3:] == b"WBA0TEST000000001", bytes(answer).hex())
        checks.check("answer from the ECU's response identifier",
                     answer.underlayer.source_address == ENGINE_REPLY and answer.underlayer.target_address == TESTER,
                     answer.underlayer.summary())


def response_pending(checks, server):
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, source_address=TESTER, target_address=ENGINE)
    sock.send(UDS() / UDS_RDBI(identifiers=[0xF18C]))
    answers = []
    for packet in collect(sock, 3, stop=lambda p: isinstance(p, UDS) and p.service != 0x7F):
        if isinstance(packet, UDS):
            answers.append(bytes(packet))
            if packet.service != 0x7F:
                break
        elif packet.payload_type == 0x8002:
            checks.check("request acknowledged", packet.source_address == ENGINE and packet.ack_code == 0)
    sock.close()
    checks.check("response pending first", len(answers) >= 2 and answers[0] == b"\x7f\x22\x78", repr(answers))
    checks.check("then the late answer", answers and answers[-1] == b"\x62\xf1\x8cSN-Engine", repr(answers))


def functional(checks, server):
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, source_address=TESTER, target_address=FUNCTIONAL)
    sock.send(UDS() / UDS_TP(subFunction=0))
    answers = {}
    for packet in collect(sock, 3, stop=after(2, lambda p: isinstance(p, UDS))):
        if isinstance(packet, UDS):
            answers[packet.underlayer.source_address] = bytes(packet)
    sock.close()
    checks.check("functional request answered by two ECUs",
                 answers == {ENGINE_REPLY: b"\x7e\x00", GEARBOX_REPLY: b"\x7e\x00"},
                 repr({hex(k): v for k, v in answers.items()}))


def is_nack(packet):
    return isinstance(packet, DoIP) and packet.payload_type == 0x8003


def refusals(checks, server):
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, activate_routing=False, source_address=TESTER,
                               target_address=ENGINE)
    sock.send(DoIP(payload_type=0x8001, source_address=TESTER, target_address=ENGINE) / UDS() / UDS_TP())
    packets = collect(sock, 3, stop=is_nack)
    checks.check("diagnostics before routing activation refused",
                 len(packets) == 1 and packets[0].payload_type == 0x8003 and packets[0].nack_code == 0x02,
                 repr(packets))
    activation = sock.sr1(DoIP(payload_type=0x0005, source_address=TESTER, activation_type=0), timeout=3,
                          verbose=False)
    checks.check("routing activation", activation is not None and activation.routing_activation_response == 0x10
                 and activation.logical_address_doip_entity == 0x3828, repr(activation))
    sock.send(DoIP(payload_type=0x8001, source_address=TESTER, target_address=0x1234) / UDS() / UDS_TP())
    packets = collect(sock, 3, stop=is_nack)
    checks.check("unknown target refused",
                 len(packets) == 1 and packets[0].payload_type == 0x8003 and packets[0].nack_code == 0x03,
                 repr(packets))
    sock.close()


def main():
    run_steps("doip", (identification, read_vin, response_pending, functional, refusals))


if __name__ == "__main__":
    main()
