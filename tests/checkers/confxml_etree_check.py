#!/usr/bin/env python3
"""Independent check of the configuration files: reads FILE with the standard library's ElementTree
and compares every element and attribute with DUMP, the JSON that `confxml dump FILE` printed from
the records the configuration library read. Texts are compared as bytes (an attribute "<name>.hex"
holds them in hexadecimal), numbers as numbers.

usage: confxml_etree_check.py FILE DUMP   (exit 0 when they agree, 1 with the differences)
"""
import json
import sys
import xml.etree.ElementTree as ET


def attribute_differs(name, value, want):
    if isinstance(want, dict) and "text" in want:
        got = bytes.fromhex(value) if name.endswith(".hex") else value.encode("utf-8")
        return got.hex() != want["text"]
    if isinstance(want, dict) and "bytes" in want:
        return value.lower() != want["bytes"]
    if isinstance(want, list):
        return [int(x) for x in value.split()] != want
    if isinstance(want, bool) or not isinstance(want, (int, str)):
        return True
    if isinstance(want, int):
        return int(value) != want
    return value != want


def compare(element, record, path, errors):
    if element.tag != record["tag"]:
        errors.append(f"{path}: element <{element.tag}>, dump <{record['tag']}>")
        return
    named = set()
    for name, value in element.attrib.items():
        base = name[:-4] if name.endswith(".hex") else name
        named.add(base)
        if base not in record["attrs"]:
            errors.append(f"{path}@{name}: not in the dump")
        elif attribute_differs(name, value, record["attrs"][base]):
            errors.append(f"{path}@{name}: {value!r} in the file, {record['attrs'][base]!r} in the dump")
    for base in record["attrs"]:
        if base not in named:
            errors.append(f"{path}@{base}: only in the dump")
    children = list(element)
    if len(children) != len(record["children"]):
        errors.append(f"{path}: {len(children)} child elements, {len(record['children'])} in the dump")
    for i, (child, sub) in enumerate(zip(children, record["children"])):
        compare(child, sub, f"{path}/{child.tag}[{i}]", errors)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = ET.parse(sys.argv[1]).getroot()
    with open(sys.argv[2], encoding="ascii") as f:
        dump = json.load(f)
    errors = []
    compare(root, dump, root.tag, errors)
    for e in errors[:20]:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
