"""Cuts random payloads into CAN frames with scapy's ISO-TP layer and writes
them as a candump -L log; prints the payloads (hex, in order) as JSON.

usage: isotp_fragments.py OUT.log normal|extended SEED COUNT
"""
import json
import random
import sys

from scapy.contrib.isotp import ISOTP


def main():
    out, mode, seed, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    lengths = [1, 6, 7, 8, 4095] + [rng.randint(1, 4095) for _ in range(count - 5)]
    payloads = []
    lines = []
    t = 1000.0
    for n in lengths:
        # Responses: the first byte marks the direction, the rest is random.
        data = bytes([0x62]) + bytes(rng.randrange(256) for _ in range(n - 1))
        kwargs = {"rx_id": 0x7E8}
        if mode == "extended":
            kwargs["rx_ext_address"] = 0xF1
        for frame in ISOTP(data, **kwargs).fragment():
            lines.append("(%.6f) can0 %03X#%s" % (t, frame.identifier, bytes(frame.data).hex().upper()))
            t += 0.001
        payloads.append(data.hex().upper())
        t += 0.01
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    json.dump(payloads, sys.stdout)


main()
