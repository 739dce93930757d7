"""Reads a karv candump trace with python-can's own candump log reader and
prints one line per frame: channel, identifier, extended flag, FD flag, data.

The trace's comment lines (header and markers) are not part of the candump
format, so they are left out before the reader sees the text."""
import io
import sys

import can

with open(sys.argv[1], encoding="ascii") as trace:
    frames = io.StringIO("".join(line for line in trace if not line.startswith("#")))

for message in can.CanutilsLogReader(frames):
    print(message.channel, f"{message.arbitration_id:X}", int(message.is_extended_id), int(message.is_fd),
          message.data.hex().upper())
