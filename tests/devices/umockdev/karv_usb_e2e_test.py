#!/usr/bin/env python3
"""The built karv in bridge mode against USB CAN adapters: none attached, and
adapters emulated by umockdev (device files beside this script). Each run must
end at once with exit status 1 and one console line naming why.

Usage: karv_usb_e2e_test.py KARV SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ")


def run(karv, vehicle, selector, devices=None):
    command = [karv, "--vehicle", vehicle, "--socketcan", selector]
    if devices is not None:
        prefix = [shutil.which("umockdev-run")]
        for d in devices:
            prefix += ["-d", os.path.join(HERE, d + ".umockdev")]
        command = prefix + ["--"] + command
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1"
    p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
    lines = [STAMP.sub("", line) for line in (p.stdout + p.stderr).splitlines() if line.strip()]
    return p.returncode, lines


def main():
    karv, source = sys.argv[1], sys.argv[2]
    vehicle = os.path.join(source, "examples", "demo-vehicle", "vehicle.json")
    failures = []

    def expect(selector, devices, pattern):
        status, lines = run(karv, vehicle, selector, devices)
        where = "%s under %s" % (selector, devices)
        if status != 1:
            failures.append("%s: exit %d, output %r" % (where, status, lines))
        elif len(lines) != 1 or not re.fullmatch(r"E karvelopp  " + pattern, lines[0]):
            failures.append("%s: output %r, wanted %r" % (where, lines, pattern))

    usb_failure = r"[^:]+(: [^:]+)?: libusb error LIBUSB_(ERROR|TRANSFER)_[A-Z_]+"
    # Nothing attached here.
    for family in ("gs_usb", "peak_usb_fd", "toucan"):
        expect(family, None, re.escape("No CAN adapter matches '%s'" % family))

    if shutil.which("umockdev-run") is None:
        print("umockdev-run is not installed")
        return 77 if not failures else 1

    everything = ["hub", "toucan", "toucan-noserial", "gsusb", "peak"]
    # The selectors reach the emulated adapter; its first USB request fails.
    for selector in ("gs_usb", "gs_usb:1d50", "gs_usb:1d50:606f:serial=47533432"):
        expect(selector, everything, usb_failure)
    expect("toucan", everything, re.escape("TouCAN get_state: libusb error LIBUSB_ERROR_IO"))
    expect("peak_usb_fd", everything, usb_failure)
    # Candidates are lower case.
    expect("GS_USB:1D50", everything, re.escape("No CAN adapter matches 'gs_usb:1D50'"))
    expect("gs_usb:1d50:606f:serial=4753", everything, re.escape("Original USB CAN adapter is not connected"))
    expect("peak_usb_fd:12:0:11:1", everything, re.escape("Unsupported PEAK CAN channel"))
    # A TouCAN without a serial number is bound by its location id.
    expect("toucan", ["toucan-noserial"], re.escape("TouCAN get_state: libusb error LIBUSB_ERROR_IO"))

    for f in failures:
        print("FAIL " + f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
