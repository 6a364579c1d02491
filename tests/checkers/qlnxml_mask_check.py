#!/usr/bin/env python3
"""Independent check of the device-class table of the configuration library: reads the table from
qlnxml_masks.h and evaluates, with the masks the callers pass, the relations those masks must keep.

usage: qlnxml_mask_check.py HEADER   (exit 0 when every relation holds, 1 with the broken ones)
"""
import re
import sys

TYPES = {1, 2, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 17, 20, 21, 22, 23, 24, 25}


def read_table(path):
    text = open(path, encoding="utf-8").read()
    body = re.search(r"kXMLDeviceClasses\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not body:
        raise SystemExit(f"{path}: no kXMLDeviceClasses table")
    bit_of = {}
    for bit, types in re.findall(r"\{\s*(0x[0-9a-fA-F]+)\s*,\s*\{([^}]*)\}\s*\}", body.group(1)):
        for t in (int(x) for x in types.split(",") if x.strip()):
            if t in bit_of:
                raise SystemExit(f"type {t} has two classes")
            bit_of[t] = int(bit, 16)
    return bit_of


def main():
    bit_of = read_table(sys.argv[1])
    errors = []

    def sel(mask):
        return {t for t, bit in bit_of.items() if bit & mask}

    if set(bit_of) != TYPES:
        errors.append(f"types with a class {sorted(bit_of)}, expected {sorted(TYPES)}")
    for t, bit in bit_of.items():
        if bit == 0 or bit & (bit - 1) or bit > 0x40000:
            errors.append(f"type {t}: class {bit:#x} is not one of the 19 class bits")

    def need(cond, what):
        if not cond:
            errors.append(what)

    every = sel(0x7FFFF)
    need(every == TYPES, "0x7ffff selects every device")
    need(sel(0x5E0) == {2, 6, 11}, "0x5e0 selects the NAS devices 2, 6, 11")
    need(sel(0x7FA1F) == every - sel(0x5E0), "0x7fa1f is every device but the NAS ones")
    need(sel(0x44) & sel(0x7FFBB) == set() and sel(0x44) | sel(0x7FFBB) == every,
         "0x44 and 0x7ffbb split the devices")
    need(sel(0x1000) == {16}, "0x1000 selects the type-16 tapes")
    need(sel(0x20000) == {17}, "0x20000 selects the type-17 tapes")
    need(sel(0x7DA1F) - sel(0x5CA1F) == {16, 17} and sel(0x5CA1F) <= sel(0x7DA1F),
         "0x7da1f and 0x5ca1f differ by the repository's tapes")
    need(15 in sel(0x5CA1F), "the partner masks hold the repository")
    need(sel(0x2000) == {5, 24}, "0x2000 selects the replicas a failover primary loads first")
    for partner in (0x7DA1F, 0x5CA1F, 0x5DA1F):
        need(not sel(partner) & sel(0x2000), f"{partner:#x} lacks the devices of 0x2000")
    need(sel(0x7DA1F) == every - sel(0x5E0) - sel(0x2000), "0x7da1f is 0x7fa1f without 0x2000")
    need(sel(0x8000) == {21}, "0x8000 selects the virtual drives")
    need(sel(0x10000) == {20}, "0x10000 selects the virtual libraries")
    need(sel(0x18000) == {20, 21}, "0x18000 selects libraries and drives")
    for e in errors:
        print("broken:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
