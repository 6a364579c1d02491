#!/usr/bin/env python3
"""Reads the list-library stand-in's SQLite store on its own and checks it against what a test expects.

Usage: tally_store_check.py STORE EXPECTED

EXPECTED holds lines of two kinds, each of tab-separated fields:
  call<TAB>server<TAB>arg      the journal's rows, in order, all of them ("" for a missing server)
  tape<TAB>server<TAB>vid<TAB>type<TAB>barcode
                               a row of the lite tape table; the stored configuration text is parsed as
                               XML and must be a Tessel of that server holding one VirtualDev of that VID
                               and type (and that barcode in its TapeProperties, "-" for none)
Exit 0 when everything matches, 1 with one line per difference otherwise.
"""
import sqlite3
import sys
import xml.etree.ElementTree as ET


def main():
    store, expected = sys.argv[1], sys.argv[2]
    want_calls, want_tapes = [], []
    with open(expected) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split("\t")
            if fields[0] == "tape":
                want_tapes.append(tuple(fields[1:]))
            else:
                want_calls.append((fields[0], fields[1] if len(fields) > 1 else "", fields[2] if len(fields) > 2 else ""))
    db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    faults = []
    got_calls = [(c, s or "", a or "") for c, s, a in db.execute("SELECT call, server, arg FROM journal ORDER BY seq")]
    if got_calls != want_calls:
        faults.append(f"journal: got {got_calls}, want {want_calls}")
    for server, vid, vtype, barcode in want_tapes:
        row = db.execute("SELECT type, config FROM lite_tape WHERE server = ? AND vid = ?", (server, int(vid))).fetchone()
        if row is None:
            faults.append(f"tape {server}/{vid}: missing")
            continue
        if str(row[0]) != vtype:
            faults.append(f"tape {server}/{vid}: type {row[0]}, want {vtype}")
        root = ET.fromstring(row[1])
        if root.tag != "Tessel" or root.get("name") != server:
            faults.append(f"tape {server}/{vid}: stored document is <{root.tag} name={root.get('name')}>")
        devs = root.findall(".//VirtualDev")
        if len(devs) != 1 or devs[0].get("id") != vid or devs[0].get("type") != vtype:
            faults.append(f"tape {server}/{vid}: stored devices {[(d.get('id'), d.get('type')) for d in devs]}")
            continue
        props = devs[0].find("TapeProperties")
        got_bc = props.get("barcode") if props is not None and props.get("barcode") is not None else "-"
        if got_bc != barcode:
            faults.append(f"tape {server}/{vid}: barcode {got_bc}, want {barcode}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
