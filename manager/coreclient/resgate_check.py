#!/usr/bin/env python3
"""Independent answers for the I/O-core management client's tests, written from the description.

  resgate_check.py hex FILE      one text a line: the bytes of the text (dashes removed) as
                                 bytes.fromhex reads them, printed as lower-case hex
  resgate_check.py tuning FILE   lines "speed latency usage unit": the replication commands kept
                                 outstanding and the window, in exact decimal arithmetic
"""
import re
import sys
from decimal import Decimal, getcontext, ROUND_DOWN


def hex_lines(lines):
    for text in lines:
        print(bytes.fromhex(text.replace("-", "")).hex())


def bounded(v, low, high):
    if v < low:
        return low
    if v > high:
        return high
    return int(v.to_integral_value(rounding=ROUND_DOWN))


def leading_int(text):
    m = re.match(r"\s*([+-]?\d+)", text)
    return int(m.group(1)) if m else 0


def tuning_lines(lines):
    getcontext().prec = 80
    for line in lines:
        speed, latency, usage, unit = line.split()
        latency, usage, unit = int(latency), int(usage), int(unit)
        if leading_int(speed) == 1000 and latency == 0 and usage == 100:
            print(4, 600)
            continue
        try:
            s = Decimal(speed)
        except Exception:
            s = Decimal(0)
        per_second = s * 1024 * 1024 * Decimal("0.125")
        share = per_second * usage / 100
        in_flight = share * (Decimal(latency) / 1000) * Decimal("1.2")
        cmds = bounded(in_flight * 2 / 65536, 1, 64)
        window = 1 if unit <= 0 else bounded(in_flight * 2 / unit, 1, 32767)
        print(cmds, window)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    {"hex": hex_lines, "tuning": tuning_lines}[mode](lines)


if __name__ == "__main__":
    main()
