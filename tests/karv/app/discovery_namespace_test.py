"""Ethernet inventory and vehicle discovery of the built karv inside a private
network namespace (unshare -rnm), so that nothing a discovery sends can leave
this machine's test:

- with loopback alone there is no Ethernet interface: "list_ethernet_interfaces"
  is empty and "analysis_discover" is refused;
- with a veth pair whose far end sits in a namespace of its own, the
  inventory equals iproute2's view, and a DoIP discovery reaches a fake
  vehicle there (its answers built with scapy's DoIP layer), four requests per
  window, and reports it.

Exit code 77: unprivileged namespaces or scapy are not available here."""

import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

FAR_END = "karvns1"
NEAR_END = "karvns0"
NEAR_ADDRESS, FAR_ADDRESS, BROADCAST = "10.77.0.1", "10.77.0.2", "10.77.0.255"
VIN = "NSVIN000000000042"
EID = bytes.fromhex("001A37000002")
failures = []
SYSFS = False


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)


def ip(*args, check_status=True):
    run = subprocess.run(["ip", *args], capture_output=True, text=True)
    if check_status and run.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), run.stderr.strip()))
    return run


def responder():
    """The fake vehicle: waits for its end of the veth pair, then answers DoIP
    vehicle identification requests that arrive as broadcasts."""
    ip("link", "set", "lo", "up")
    from scapy.contrib.automotive.doip import DoIP

    # Running here means unshare has made the namespace: the link may come.
    print("namespace", flush=True)
    end = time.time() + 60
    while ip("link", "show", FAR_END, check_status=False).returncode != 0:
        if time.time() > end:
            sys.exit(1)
        time.sleep(0.05)
    ip("addr", "add", FAR_ADDRESS + "/24", "brd", "+", "dev", FAR_END)
    ip("link", "set", FAR_END, "up")
    # Broadcasts reach a socket bound to the broadcast address; answers go
    # out from the vehicle's own address and the DoIP port.
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((BROADCAST, 13400))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind((FAR_ADDRESS, 13400))
    answer = bytes(DoIP(payload_type=4, vin=VIN.encode(), logical_address=0x1234, eid=EID, gid=b"\0" * 6,
                        further_action=0))
    print("ready", flush=True)
    requests = 0
    end = time.time() + 30
    while time.time() < end:
        ready, _, _ = select.select([listener, sys.stdin], [], [], 0.2)
        if sys.stdin in ready:
            break
        if listener in ready:
            data, peer = listener.recvfrom(512)
            request = DoIP(data)
            if request.payload_type == 1:
                requests += 1
                sender.sendto(answer, peer)
    print("requests", requests, flush=True)


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method}
        if params:
            request["params"] = params
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("control connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def start_karv(karv):
    process = subprocess.Popen([karv, "--control-port", "0", "--control-host", "127.0.0.1", "--no-control-zeroconf"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    end = time.time() + 30
    while time.time() < end:
        line = process.stdout.readline()
        if not line:
            break
        output += line
        match = re.search(rb"control TCP listening on 127\.0\.0\.1:(\d+)", line)
        if match:
            threading.Thread(target=lambda: [None for _ in iter(process.stdout.readline, b"")], daemon=True).start()
            return process, int(match.group(1))
    process.kill()
    raise RuntimeError("karv did not listen: " + output.decode(errors="replace"))


def iproute2_inventory():
    """What the selection must give, read by iproute2 and sysfs."""
    expected = []
    for link in json.loads(ip("-j", "-4", "addr").stdout):
        flags = link.get("flags", [])
        if "UP" not in flags or "BROADCAST" not in flags or "LOWER_UP" not in flags or "LOOPBACK" in flags:
            continue
        name = link["ifname"]
        if SYSFS:
            with open("/sys/class/net/%s/type" % name) as f:
                if f.read().strip() != "1":
                    continue
            with open("/sys/class/net/%s/ifindex" % name) as f:
                index = int(f.read())
        else:
            details = json.loads(ip("-j", "link", "show", name).stdout)[0]
            if details.get("link_type") != "ether":
                continue
            index = details["ifindex"]
        for info in link.get("addr_info", []):
            if info.get("family") == "inet" and info.get("prefixlen") != 32:
                expected.append({"name": name, "address": info["local"], "broadcast": info.get("broadcast"),
                                 "index": index, "linkLocal": info["local"].startswith("169.254.")})
    return expected


def inside(karv):
    ip("link", "set", "lo", "up")
    # sysfs shows the namespace that mounted it: mount this namespace's own,
    # or read the link types from iproute2 where that is not allowed.
    global SYSFS
    SYSFS = subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], capture_output=True).returncode == 0
    process, port = start_karv(karv)
    far = None
    try:
        control = Control(port)
        reply = control.call("list_ethernet_interfaces")
        check(reply.get("result") == [], "loopback alone is no Ethernet interface: %r" % reply)
        reply = control.call("analysis_discover", transport="doip")
        check(reply.get("error", {}).get("message") ==
              "No active IPv4 Ethernet interface available for vehicle discovery", "refused: %r" % reply)
        check(reply.get("error", {}).get("code") == "E_OP_INVALID", "refusal code: %r" % reply)
        reply = control.call("analysis_discovery_status")
        check(reply.get("result") == {"state": "idle", "vehicles": []}, "still idle: %r" % reply)

        if ip("link", "add", NEAR_END, "type", "veth", "peer", "name", FAR_END, check_status=False).returncode != 0:
            print("no veth links in this kernel: the loopback part ran alone")
            return
        far = subprocess.Popen(["unshare", "-n", sys.executable, __file__, "--responder"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The link moves only once the far end runs in its own namespace.
        if far.stdout.readline().strip() != "namespace":
            raise RuntimeError("the fake vehicle did not start")
        ip("link", "set", FAR_END, "netns", str(far.pid))
        if far.stdout.readline().strip() != "ready":
            raise RuntimeError("the fake vehicle did not start")
        ip("addr", "add", NEAR_ADDRESS + "/24", "brd", "+", "dev", NEAR_END)
        ip("link", "set", NEAR_END, "up")
        end = time.time() + 10
        while "LOWER_UP" not in ip("link", "show", NEAR_END).stdout and time.time() < end:
            time.sleep(0.05)

        expected = iproute2_inventory()
        check([entry["name"] for entry in expected] == [NEAR_END], "iproute2 sees the veth end: %r" % expected)
        reply = control.call("list_ethernet_interfaces")
        check(reply.get("result") == expected, "inventory %r equals iproute2's %r" % (reply, expected))

        reply = control.call("analysis_discover", transport="doip")
        check(reply.get("result", {}).get("state") == "running", "discovery runs: %r" % reply)
        run_id = reply.get("result", {}).get("runId")
        status = reply.get("result", {})
        end = time.time() + 10
        while status.get("state") == "running" and time.time() < end:
            time.sleep(0.1)
            status = control.call("analysis_discovery_status", runId=run_id).get("result", {})
        check(status.get("state") == "completed", "discovery completes: %r" % status)
        check(status.get("vehicles") == [{
            "host": FAR_ADDRESS, "port": 13400, "vin": VIN, "identity": EID.hex().upper(), "logicalAddress": 0x1234,
            "interface": NEAR_END, "localAddress": NEAR_ADDRESS, "linkLocal": False}], "the vehicle: %r" % status)
        check(status.get("warnings") == [], "no warnings: %r" % status)
        far.stdin.close()
        counted = far.stdout.read()
        check("requests 4" in counted, "four requests in the window: %r" % counted)
    finally:
        if far is not None:
            far.kill()
            far.wait()
        process.terminate()
        process.wait(timeout=20)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--responder":
        responder()
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        print("\n".join(failures) if failures else "all checks passed")
        sys.exit(1 if failures else 0)
    try:
        import scapy.contrib.automotive.doip  # noqa: F401
    except ImportError:
        print("scapy is missing")
        sys.exit(77)
    probe = subprocess.run(["unshare", "-rnm", "true"], capture_output=True)
    if probe.returncode != 0:
        print("unprivileged network namespaces are not available:", probe.stderr.decode(errors="replace"))
        sys.exit(77)
    sys.exit(subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), "--inside",
                             sys.argv[1]]).returncode)


if __name__ == "__main__":
    main()
