"""scapy as an independent DoIP and HSFZ tester against the services that
the control API of the built karv brings up ("apply_bundle", "apply_ops",
"activate_preset", "start")."""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile

from scapy_support import Checks, require_scapy

require_scapy()

from scapy.contrib.automotive.doip import DoIP  # noqa: E402
from scapy.contrib.automotive.uds import UDS, UDS_RDBI  # noqa: E402
from scapy_doip_test import FramedUDSDoIPSocket  # noqa: E402

TESTER = 0x0E80
ENGINE = 0x07E0


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bundle(directory, name=None):
    with open(os.path.join(directory, "vehicle.json")) as f:
        vehicle = f.read()
    if name is not None:
        document = json.loads(vehicle)
        document["name"] = name
        vehicle = json.dumps(document)
    files = []
    for path in ("ecus/engine-uds.json", "ecus/engine-obd2.json", "ecus/transmission-kwp.json"):
        with open(os.path.join(directory, path)) as f:
            files.append({"name": path, "contents": f.read()})
    return {"format": "karvelo.vehicle_bundle", "version": 1, "vehicle_json": vehicle, "ecu_files": files}


class Karv:
    def __init__(self, program, presets):
        env = dict(os.environ, KARV_PRESET_DIR=presets)
        self.process = subprocess.Popen([program, "--control-port", "0", "--duration-ms", "120000"],
                                        stdout=subprocess.PIPE, text=True, env=env)
        port = None
        while port is None:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("karv ended before it listened")
            match = re.search(r"control TCP listening on 127\.0\.0\.1:(\d+)", line)
            if match:
                port = int(match.group(1))
        self.control = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.reader = self.control.makefile("r")
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        self.control.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(self.reader.readline())
        if reply.get("id") != self.next_id:
            raise RuntimeError("reply for another request: %r" % reply)
        return reply

    def close(self):
        self.control.close()
        self.process.terminate()
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def read_vin(sock, timeout=5):
    answer = sock.sr1(UDS() / UDS_RDBI(identifiers=[0xF190]), timeout=timeout, verbose=False)
    return bytes(answer) if answer is not None else None


def identify(udp_port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(5)
    udp.sendto(bytes(DoIP(payload_type=0x0001)), ("127.0.0.1", udp_port))
    answer = DoIP(udp.recvfrom(1024)[0])
    udp.close()
    return answer.vin


def hsfz_identify(udp_port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(5)
    udp.sendto(b"\x00\x00\x00\x00\x00\x11", ("127.0.0.1", udp_port))
    answer = udp.recvfrom(1024)[0]
    udp.close()
    return answer[6:]


def main():
    program, vehicle_dir = sys.argv[1], sys.argv[2]
    checks = Checks()
    presets = tempfile.mkdtemp(prefix="karv-presets-")
    karv = Karv(program, presets)
    try:
        tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
        doip = {"enabled": True, "host": "127.0.0.1", "port": tcp, "udpPort": udp}
        reply = karv.call("apply_bundle", bundle=bundle(vehicle_dir), options={"services": {"doip": doip}})
        checks.check("apply_bundle starts DoIP", reply.get("ok") and
                     reply["result"]["effects"] == {"restart": "full", "restarted_services": ["DoIP"]}, repr(reply))
        checks.check("identification carries the vehicle VIN", identify(udp) == b"WKVZZZ1KZPW123456")

        sock = FramedUDSDoIPSocket("127.0.0.1", tcp, source_address=TESTER, target_address=ENGINE)
        checks.check("tester reads the engine's VIN", read_vin(sock) == b"\x62\xf1\x90WKVZZZ1KZPW123456")

        # A new VIN and tester address are updated in place: the session goes on.
        reply = karv.call("apply_ops", base_rev=1, ops=[
            {"kind": "service.patch", "service": "doip", "patch": {"vin": "NEWVIN00000000001", "testerAddress": TESTER}}])
        checks.check("in-place update restarts nothing", reply.get("ok") and
                     reply["result"]["effects"] == {"restart": "services", "restarted_services": []}, repr(reply))
        checks.check("connected tester keeps its session", read_vin(sock) == b"\x62\xf1\x90WKVZZZ1KZPW123456")
        checks.check("identification shows the new VIN", identify(udp) == b"NEWVIN00000000001")
        sock.close()

        # A physical target no ECU has is refused.
        raw = socket.create_connection(("127.0.0.1", tcp), timeout=5)
        raw.sendall(bytes(DoIP(payload_type=0x0005, source_address=TESTER, activation_type=0)))
        raw.recv(1024)
        raw.sendall(bytes(DoIP(payload_type=0x8001, source_address=TESTER, target_address=0x0123) / b"\x3e\x00"))
        answer = DoIP(raw.recv(1024))
        checks.check("unknown target gets NACK 0x03", answer.payload_type == 0x8003 and answer.nack_code == 0x03,
                     answer.summary())
        raw.close()

        # After "stop" no ECU runs: even the engine's address is refused, until "start".
        reply = karv.call("stop")
        raw = socket.create_connection(("127.0.0.1", tcp), timeout=5)
        raw.sendall(bytes(DoIP(payload_type=0x0005, source_address=TESTER, activation_type=0)))
        raw.recv(1024)
        raw.sendall(bytes(DoIP(payload_type=0x8001, source_address=TESTER, target_address=ENGINE) / b"\x3e\x00"))
        answer = DoIP(raw.recv(1024))
        checks.check("without a vehicle the engine address is refused",
                     answer.payload_type == 0x8003 and answer.nack_code == 0x03, answer.summary())
        raw.close()
        reply = karv.call("start")
        checks.check("start brings the vehicle back", reply.get("ok") and reply["result"]["started"] is True,
                     repr(reply))
        sock = FramedUDSDoIPSocket("127.0.0.1", tcp, source_address=TESTER, target_address=ENGINE)
        checks.check("tester reads the VIN after start", read_vin(sock) == b"\x62\xf1\x90WKVZZZ1KZPW123456")

        # An ECU switched off stops answering; switched on, it answers again.
        vin_answer = b"\x62\xf1\x90WKVZZZ1KZPW123456"
        reply = karv.call("set_ecu_enabled", ecu="uds:Engine", enabled=False)
        checks.check("set_ecu_enabled false", reply.get("ok") and reply["result"]["ecu"]["rx_armed"] is False,
                     repr(reply)[:300])
        checks.check("switched-off engine is silent", read_vin(sock, 1.5) != vin_answer)
        reply = karv.call("set_ecu_enabled", ecu="uds:Engine", enabled=True)
        checks.check("set_ecu_enabled true", reply.get("ok"), repr(reply)[:300])
        checks.check("switched-on engine answers", read_vin(sock) == vin_answer)
        # Only one direction armed: receiving without sending, or sending without receiving.
        for flags, name in (({"rx_armed": True, "tx_armed": False}, "rx only"),
                            ({"rx_armed": False, "tx_armed": True}, "tx only")):
            reply = karv.call("set_ecu_arming", ecu="uds:Engine", **flags)
            checks.check("set_ecu_arming " + name, reply.get("ok") and
                         reply["result"]["ecu"]["rx_armed"] == flags["rx_armed"] and
                         reply["result"]["ecu"]["tx_armed"] == flags["tx_armed"], repr(reply)[:300])
            checks.check("no answer with " + name, read_vin(sock, 1.5) != vin_answer)
        reply = karv.call("set_ecu_arming", ecu="uds:Engine", rx=True, tx=True)
        checks.check("both armed again", reply.get("ok"), repr(reply)[:300])
        checks.check("engine answers when armed both ways", read_vin(sock) == vin_answer)
        sock.close()

        # A preset with HSFZ instead of DoIP.
        htcp, hudp = free_port(), free_port(socket.SOCK_DGRAM)
        hsfz = {"enabled": True, "host": "127.0.0.1", "port": htcp, "udpPort": hudp, "vin": "HSFZVIN0000000001"}
        reply = karv.call("save_preset", name="hsfz-only",
                          config={"bundle": bundle(vehicle_dir, "Hatch"), "options": {"services": {"hsfz": hsfz}}})
        checks.check("preset saved", reply.get("ok"), repr(reply))
        reply = karv.call("activate_preset", name="hsfz-only")
        checks.check("activate_preset swaps DoIP for HSFZ", reply.get("ok") and
                     reply["result"]["effects"]["restarted_services"] == ["HSFZ", "DoIP"], repr(reply))
        checks.check("HSFZ identification shows the preset's VIN",
                     hsfz_identify(hudp).endswith(b"BMWVINHSFZVIN0000000001"), repr(hsfz_identify(hudp)))
        refused = socket.socket()
        checks.check("DoIP is gone", refused.connect_ex(("127.0.0.1", tcp)) != 0)
        refused.close()
    finally:
        checks.check("karv ends cleanly on SIGTERM", karv.close() == 0)
    checks.finish()


if __name__ == "__main__":
    main()
