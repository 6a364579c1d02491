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

  label_decode.py IMAGE... [--field PATH ...]

--field prints the values at dotted paths (entries.0.type, header.attributes.owner) one per line
instead of the JSON, image after image; a missing value prints as null. Without it several images
print as one JSON list.
"""
import argparse
import json
import os
import uuid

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


def decode(path):
    sectors = os.path.getsize(path) // SECTOR
    with open(path, "rb") as f:
        s0 = f.read(SECTOR)
        entries = [entry(s0, off) for off in ENTRIES]
        types = [e["type"] for e in entries]
        data_types = set(TYPE_DATA.values())
        out = {"sectors": sectors, "entries": entries, "signature": s0[510:512].hex(), "label": False,
               "layout": None, "header_lba": None, "data_type": None, "header": None, "areas": None}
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
    return out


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
    a = ap.parse_args()
    docs = [decode(i) for i in a.images]
    if not a.field:
        print(json.dumps(docs[0] if len(docs) == 1 else docs, indent=1, sort_keys=True))
        return
    for doc in docs:
        for p in a.field:
            v = field(doc, p)
            print(json.dumps(v) if not isinstance(v, str) else v)


if __name__ == "__main__":
    main()
