"""Reads a candump -L log with python-can and writes the same frames again
with python-can's own writer. Comment lines (karv's trace header) are left
out first: python-can's reader does not skip them.

usage: candump_rewrite.py IN.log OUT.log
"""
import os
import sys
import tempfile

import can


def main():
    with open(sys.argv[1]) as f:
        frames = [line for line in f if line.strip() and not line.lstrip().startswith("#")]
    handle, plain = tempfile.mkstemp(suffix=".log")
    with os.fdopen(handle, "w") as f:
        f.writelines(frames)
    reader = can.CanutilsLogReader(plain)
    writer = can.CanutilsLogWriter(sys.argv[2])
    count = 0
    for message in reader:
        writer.on_message_received(message)
        count += 1
    writer.stop()
    os.unlink(plain)
    print(count)


main()
