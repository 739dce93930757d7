"""scapy as an independent DoIP tester against the DoIP server."""

import socket
import struct
import time

from scapy_support import after, collect, read_raw_doip, require_scapy, run_steps

require_scapy()

from scapy.contrib.automotive.doip import DoIP, UDS_DoIPSocket  # noqa: E402
from scapy.contrib.automotive.uds import UDS, UDS_RDBI, UDS_TP  # noqa: E402

TESTER = 0x0E80
# An ECU answers from the logical address the tester sent to (for a
# functional request: each ECU's request identifier), never from the CAN
# identifier of its response frames (0x07E8, 0x07E9).
ENGINE = 0x07E0
GEARBOX = 0x07E1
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
        checks.check("answer from the address the tester sent to",
                     answer.underlayer.source_address == ENGINE and answer.underlayer.target_address == TESTER,
                     answer.underlayer.summary())


def raw_answer_header(checks, server):
    """The raw 0x8001 header of the answer, read without scapy's dissector."""
    raw = socket.create_connection(("127.0.0.1", server.tcp_port), timeout=5)
    raw.sendall(bytes(DoIP(payload_type=0x0005, source_address=TESTER, activation_type=0)))
    read_raw_doip(raw)
    raw.sendall(struct.pack("!BBHIHH", 0x02, 0xFD, 0x8001, 7, TESTER, ENGINE) + b"\x22\xf1\x90")
    messages = [read_raw_doip(raw), read_raw_doip(raw)]
    raw.close()
    ack, answer = messages
    checks.check("acknowledgement from the target", ack[2:4] == b"\x80\x02" and ack[8:12] == b"\x07\xe0\x0e\x80",
                 ack.hex())
    checks.check("answer header: 8001, source 07E0, target 0E80",
                 answer[:4] == b"\x02\xfd\x80\x01" and answer[8:12] == b"\x07\xe0\x0e\x80" and
                 answer[12:15] == b"\x62\xf1\x90", answer.hex())


def idle_tester(checks, server):
    """A client that never activates routing loses its slot after 2 s
    (T_TCP_Initial_Inactivity); the tester waiting behind it is then served."""
    silent = socket.create_connection(("127.0.0.1", server.tcp_port), timeout=10)
    time.sleep(0.2)
    started = time.time()
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, source_address=TESTER, target_address=ENGINE)
    answer = sock.sr1(UDS() / UDS_TP(subFunction=0), timeout=5, verbose=False)
    waited = time.time() - started
    sock.close()
    silent.settimeout(5)
    try:
        closed = silent.recv(16) == b""
    except OSError:
        closed = True
    silent.close()
    checks.check("silent client closed", closed)
    checks.check("next tester served after the initial inactivity time", answer is not None and
                 answer.service == 0x7E and 1.5 <= waited <= 9, "%r after %.2f s" % (answer, waited))


def response_pending(checks, server):
    sock = FramedUDSDoIPSocket("127.0.0.1", server.tcp_port, source_address=TESTER, target_address=ENGINE)
    sock.send(UDS() / UDS_RDBI(identifiers=[0xF18C]))
    answers = []
    for packet in collect(sock, 3, stop=lambda p: isinstance(p, UDS) and p.service != 0x7F):
        if isinstance(packet, UDS):
            answers.append(bytes(packet))
            checks.check("every answer from the target", packet.underlayer.source_address == ENGINE,
                         packet.underlayer.summary())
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
                 answers == {ENGINE: b"\x7e\x00", GEARBOX: b"\x7e\x00"},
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
    run_steps("doip", (identification, read_vin, raw_answer_header, response_pending, functional, refusals,
                       idle_tester))


if __name__ == "__main__":
    main()
