"""socat and plain Python sockets as independent control clients of the
built karv: coalesced and split requests, real ELM327 and logger clients
that fill the connection log, a stream that ends on input, SIGTERM."""

import json
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

KARV, VEHICLE = sys.argv[1], sys.argv[2]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def socat(port, data, wait=2):
    run = subprocess.run(["socat", "-t", str(wait), "-", "TCP:127.0.0.1:%d" % port],
                         input=data, capture_output=True, timeout=30)
    return run.stdout


def lines(sock, count, timeout=10):
    buffer = b""
    end = time.time() + timeout
    while buffer.count(b"\n") < count and time.time() < end:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buffer += chunk
    return [json.loads(line) for line in buffer.split(b"\n") if line]


if shutil.which("socat") is None:
    print("socat is missing")
    sys.exit(77)

karv = subprocess.Popen([KARV, "--control-port", "0", "--control-host", "127.0.0.1", "--vehicle", VEHICLE],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
port = None
output = b""
end = time.time() + 30
while port is None and time.time() < end:
    line = karv.stdout.readline()
    output += line
    match = re.search(rb"control TCP listening on 127\.0\.0\.1:(\d+)", line)
    if match:
        port = int(match.group(1))
# Keep reading the log so that karv never blocks on a full pipe.
threading.Thread(target=lambda: [None for _ in iter(karv.stdout.readline, b"")], daemon=True).start()
if port is None:
    karv.kill()
    print(output.decode(errors="replace"))
    sys.exit(1)

try:
    # Coalesced: two requests in one write, two replies in order.
    replies = [json.loads(l) for l in socat(port, b'{"id":1,"method":"connection_log_active"}\n'
                                                  b'{"id":2,"method":"health"}\n').splitlines()]
    check([r.get("id") for r in replies] == [1, 2], "two replies in order: %r" % replies)
    check(replies[1]["result"]["runtime"]["running"] is True, "health sees the vehicle")

    # Split over three writes with pauses, CR LF ending.
    with socket.create_connection(("127.0.0.1", port)) as s:
        for part in (b'{"id":"split",', b'"method":"status', b'_light"}\r\n'):
            s.sendall(part)
            time.sleep(0.15)
        got = lines(s, 1)
        check(len(got) == 1 and got[0]["id"] == "split" and got[0]["ok"], "split request answered once")

    # A real ELM327 client: its session enters the connection log.
    elm_port = free_port()
    ops = {"id": 3, "method": "apply_ops",
           "params": {"base_rev": 0, "ops": [{"kind": "service.patch", "service": "elm327",
                                              "patch": {"enabled": True, "host": "127.0.0.1", "port": elm_port}}]}}
    applied = json.loads(socat(port, (json.dumps(ops) + "\n").encode()).splitlines()[0])
    check(applied.get("ok") is True, "ELM327 enabled: %r" % applied)
    answer = socat(elm_port, b"ATZ\rATI\r", wait=1)
    check(b"ELM327" in answer or len(answer) > 0, "the ELM327 service answered")
    history = None
    for _ in range(50):
        status = json.loads(socat(port, b'{"method":"status"}\n').splitlines()[0])
        history = status["result"]["connectionLog"]["historyCount"]
        if history == 1:
            break
        time.sleep(0.1)
    check(history == 1, "the ELM327 session ended in the history (%r)" % history)

    # socat as a Nodalink logger client: counted by the logger entry, its
    # session ends in the history when it leaves.
    logger_port = free_port()
    ops = {"id": 4, "method": "apply_ops",
           "params": {"base_rev": 1, "ops": [{"kind": "service.patch", "service": "logger",
                                              "patch": {"enabled": True, "host": "127.0.0.1", "port": logger_port,
                                                        "zeroconf": False}}]}}
    applied = json.loads(socat(port, (json.dumps(ops) + "\n").encode()).splitlines()[0])
    check(applied.get("ok") is True, "logger enabled: %r" % applied)
    socat(logger_port, b"ping", wait=1)
    entry = None
    for _ in range(50):
        status = json.loads(socat(port, b'{"method":"status"}\n').splitlines()[0])
        history = status["result"]["connectionLog"]["historyCount"]
        entry = [s for s in status["result"]["snapshot"]["services"] if s["key"] == "logger"][0]
        if history == 2 and entry["clients"] == 0:
            break
        time.sleep(0.1)
    check(history == 2, "the logger session ended in the history (%r)" % history)
    check(entry["rx_bytes"] == 4 and entry["listen_port"] == logger_port and entry["state"] == "idle",
          "logger entry counts the client's bytes: %r" % entry)

    # A stream ends when the client writes anything.
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b'{"id":7,"method":"subscribe"}\n{"id":8,"method":"health"}\n')
        got = lines(s, 2, timeout=3)
        check(all(r.get("id") == 7 for r in got), "stream lines carry the subscription id only")
        s.sendall(b"bye\n")
        s.settimeout(5)
        closed = False
        try:
            while True:
                if not s.recv(65536):
                    closed = True
                    break
        except (socket.timeout, ConnectionResetError):
            closed = not isinstance(sys.exc_info()[1], socket.timeout)
        check(closed, "input ends the stream")
finally:
    karv.send_signal(signal.SIGTERM)
    try:
        status = karv.wait(20)
    except subprocess.TimeoutExpired:
        karv.kill()
        status = None
    check(status == 0, "SIGTERM ends karv with status 0 (%r)" % status)

sys.exit(1 if failures else 0)
