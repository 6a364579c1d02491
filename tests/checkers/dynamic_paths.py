#!/usr/bin/env python3
"""Independent reader of a dynamic configuration file: lists its physical adapters and device paths
with their statuses, read with the standard library's ElementTree.

usage: dynamic_paths.py FILE
prints "adapter NUMBER STATUS" per adapter and "path GUID A:C:I:L STATUS" per path entry, in file order
"""
import sys
import xml.etree.ElementTree as ET


def text(element, name):
    hexed = element.get(name + ".hex")
    return bytes.fromhex(hexed).decode("utf-8", "replace") if hexed is not None else element.get(name, "")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = ET.parse(sys.argv[1]).getroot()
    if root.tag != "DynamicInfo":
        sys.exit("not a dynamic configuration: " + root.tag)
    for res in root.findall("PhysicalResource"):
        for adapter in res.findall("PhysicalAdapter"):
            print("adapter %d %d" % (int(adapter.get("number")), int(adapter.get("status", "0"))))
            for dev in adapter.findall("PhysicalDev"):
                addr = ":".join(str(int(dev.get(k, "0"))) for k in ("adapter", "channel", "id", "lun"))
                print("path %s %s %d" % (text(dev, "guid"), addr, int(dev.get("status", "0"))))


if __name__ == "__main__":
    main()
