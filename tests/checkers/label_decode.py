#!/usr/bin/env python3
"""Decodes the product's disk label in a disk image of 512-byte sectors, from the documented format
alone (shares no code with the code under test), and prints it as JSON:

  entries     the four partition entries of sector 0: boot, start and end CHS (head, sector, cylinder),
              type, start LBA, size
  signature   bytes 510-511 of sector 0 in hex
  label       whether the types make a label: entry 1 77h and entry 2 88h/89h, or entry 2 77h and
              entry 3 88h/89h; layout "plain" or "logical-volume"; header_lba (1 when entry 1 is 77h,
              else entry 2's start); data_type
  header      the header sector's text (bytes 0-510 up to the first NUL), every attribute found by the
              first occurrence of its name (with its leading blank; "dataStartAtSectorNo=" without) and
              valued by the text between the next two double quotes (null when absent or unquoted),
              guid_uuid (the guid as Python's uuid reads it, or null), state_byte (byte 511)
  areas       header, segment table (header + 1 to header + 10240), failover area (header + 10241 up to
              dataStartAtSectorNo - 1), data start; inside_disk for each
  segment_table  the `size` bytes from header + 1: valid when they end with exactly one end line
              '<SegmentTableEnd length="N" crc32="xxxxxxxx"/>' (and its line end) whose N is the byte
              length of the text before it and whose value is zlib.crc32 of that text; then records (the
              number of lines before it) and lines, each line parsed by xml.etree (tag, attributes,
              children); reason says why a text is not valid; crc32 is zlib's of the text before the end
              line whenever there is one
  package     the failover area's first sector (when the area is not empty): length (the little-endian
              word at its start), reset (the word is 0 and the 508 bytes after it are 55h), fits (the
              length's sectors end before the area's last sector)

  label_decode.py IMAGE... [--field PATH ...] [--no-lines]

--no-lines leaves the segment-table lines undecoded (valid then means the end line matches), for big
tables. --field prints the values at dotted paths (entries.0.type, header.attributes.owner) one per line
instead of the JSON, image after image; a missing value prints as null. Without it several images
print as one JSON list.
"""
import argparse
import json
import os
import re
import uuid
import xml.etree.ElementTree as ET
import zlib

from label_layout import (ATTRIBUTES, ENTRIES, SECTOR, STATE_BYTE, TABLE_SECTORS, TEXT_ROOM, TYPE_DATA,
                          TYPE_HEADER)


def chs(b):
    return {"head": b[0], "sector": b[1] & 0x3F, "cylinder": b[2] | ((b[1] & 0xC0) << 2)}


def entry(s0, off):
    e = s0[off:off + 16]
    return {"boot": e[0], "start_chs": chs(e[1:4]), "type": e[4], "end_chs": chs(e[5:8]),
            "start": int.from_bytes(e[8:12], "little"), "size": int.from_bytes(e[12:16], "little")}


def attributes(text):
    out = {}
    for name in ATTRIBUTES:
        key = name.strip().rstrip("=")
        at = text.find(name)
        if at < 0:
            out[key] = None
            continue
        q1 = text.find('"', at + len(name))
        q2 = text.find('"', q1 + 1) if q1 >= 0 else -1
        out[key] = text[q1 + 1:q2] if q2 >= 0 else None
    return out


END_LINE = re.compile(rb'<SegmentTableEnd length="(0|[1-9][0-9]*)" crc32="([0-9a-f]{8})"/>\n')


def element(e):
    return {"tag": e.tag, "attrs": dict(e.attrib), "children": [element(c) for c in e]}


def segment_table(f, hdr, size, lines_too):
    out = {"size": size, "valid": False, "reason": None, "crc32": None, "end": None, "records": None,
           "lines": None}
    f.seek((hdr + 1) * SECTOR)
    raw = f.read(size)
    if size == 0 or len(raw) < size:
        out["reason"] = "empty" if size == 0 else "beyond the image"
        return out
    if not raw.endswith(b"\n"):
        out["reason"] = "no line end at the end"
        return out
    start = raw.rfind(b"\n", 0, len(raw) - 1) + 1
    body, last = raw[:start], raw[start:]
    out["crc32"] = "%08x" % zlib.crc32(body)
    m = END_LINE.fullmatch(last)
    if not m:
        out["reason"] = "the last line is no end line"
        return out
    out["end"] = {"length": int(m.group(1)), "crc32": m.group(2).decode()}
    if int(m.group(1)) != len(body):
        out["reason"] = "length differs"
    elif int(m.group(2), 16) != zlib.crc32(body):
        out["reason"] = "crc32 differs"
    elif not lines_too:
        out["valid"] = True
    else:
        try:
            lines = [element(ET.fromstring(l)) for l in body.decode("utf-8").split("\n") if l.strip()]
        except (ET.ParseError, UnicodeDecodeError) as e:
            out["reason"] = "a line does not parse: %s" % e
            return out
        out.update(valid=True, records=len(lines), lines=lines)
    return out


def package(f, start, end, sectors):
    if start >= end or end > sectors:
        return None
    f.seek(start * SECTOR)
    s = f.read(SECTOR)
    length = int.from_bytes(s[0:4], "little")
    n = (length + SECTOR - 1) // SECTOR
    return {"length": length, "reset": length == 0 and s[4:] == b"\x55" * (SECTOR - 4),
            "fits": start + n < end}


def decode(path, lines_too=True):
    sectors = os.path.getsize(path) // SECTOR
    with open(path, "rb") as f:
        s0 = f.read(SECTOR)
        entries = [entry(s0, off) for off in ENTRIES]
        types = [e["type"] for e in entries]
        data_types = set(TYPE_DATA.values())
        out = {"sectors": sectors, "entries": entries, "signature": s0[510:512].hex(), "label": False,
               "layout": None, "header_lba": None, "data_type": None, "header": None, "areas": None,
               "segment_table": None, "package": None}
        if types[0] == TYPE_HEADER and types[1] in data_types:
            out.update(label=True, layout="plain", data_type=types[1])
        elif types[1] == TYPE_HEADER and types[2] in data_types:
            out.update(label=True, layout="logical-volume", data_type=types[2])
        if not out["label"]:
            return out
        hdr = 1 if types[0] == TYPE_HEADER else entries[1]["start"]
        out["header_lba"] = hdr
        f.seek(hdr * SECTOR)
        h = f.read(SECTOR)
        if len(h) < SECTOR:
            return out
        decode_header(f, out, hdr, h, sectors, lines_too)
    return out


def decode_header(f, out, hdr, h, sectors, lines_too):
    raw = h[:TEXT_ROOM]
    text = raw[:raw.index(0)] if 0 in raw else raw
    text = text.decode("latin-1")
    attrs = attributes(text)
    try:
        guid = str(uuid.UUID(attrs["guid"])) if attrs["guid"] is not None else None
    except ValueError:
        guid = None
    out["header"] = {"text": text, "attributes": attrs, "guid_uuid": guid, "state_byte": h[STATE_BYTE]}
    try:
        data = int(attrs["dataStartAtSectorNo"])
    except (TypeError, ValueError):
        data = None
    areas = {"header": hdr, "segment_table": [hdr + 1, hdr + TABLE_SECTORS],
             "failover": [hdr + TABLE_SECTORS + 1, data - 1] if data is not None else None, "data_start": data}
    areas["inside_disk"] = {"header": 1 <= hdr < sectors, "segment_table": hdr + TABLE_SECTORS < sectors,
                            "data_start": data is not None and data <= sectors}
    out["areas"] = areas
    try:
        size = int(attrs["size"])
    except (TypeError, ValueError):
        size = None
    if size is not None and 0 <= size <= TABLE_SECTORS * SECTOR:
        out["segment_table"] = segment_table(f, hdr, size, lines_too)
    if data is not None:
        out["package"] = package(f, hdr + TABLE_SECTORS + 1, data, sectors)


def field(doc, path):
    for part in path.split("."):
        if isinstance(doc, list):
            doc = doc[int(part)] if int(part) < len(doc) else None
        elif isinstance(doc, dict):
            doc = doc.get(part)
        else:
            doc = None
    return doc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("images", nargs="+")
    ap.add_argument("--field", action="append", default=[])
    ap.add_argument("--no-lines", action="store_true")
    a = ap.parse_args()
    docs = [decode(i, not a.no_lines) for i in a.images]
    if not a.field:
        print(json.dumps(docs[0] if len(docs) == 1 else docs, indent=1, sort_keys=True))
        return
    for doc in docs:
        for p in a.field:
            v = field(doc, p)
            print(json.dumps(v) if not isinstance(v, str) else v)


if __name__ == "__main__":
    main()
