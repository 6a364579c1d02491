#!/usr/bin/env python3
"""The stored configurations before and after the end-to-end rescan, read by confxml dump as JSON, differ
exactly by the scenario: the labelled disk LABEL moved (its address and paths only), GONE left, one new
disk came, adapter 2 left and adapters 3 and 4 came; everything outside the physical section is equal.
A disk with an old-style GUID is matched by exact identity only, which a scanned record never has (no
world-wide identifier): it comes back with the key of its new conversion.
Usage: create_e2e_diff.py BUILD_DIR BEFORE AFTER LABEL GONE; prints the changes, exit 1 on an unexpected one."""
import json
import subprocess
import sys

build, before_path, after_path, label, gone = sys.argv[1:6]
# What a rescan may change on a device that stayed: its address, and the unified-list mark.
MOVED = {"adapter", "channel", "id", "lun", "inUnifiedList"}


def dump(path):
    out = subprocess.run([build + "/tools/confxml/confxml", "dump", path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def text(v):
    return bytes.fromhex(v["text"]).decode("utf-8", "replace") if isinstance(v, dict) and "text" in v else v


def child(node, tag):
    return next(c for c in node["children"] if c["tag"] == tag)


def devices(section):
    return {text(d["attrs"]["guid"]): d for d in section["children"] if d["tag"] == "PhysicalDev"}


before, after = dump(before_path), dump(after_path)
problems = []
strip = lambda t: {**t, "children": [c for c in t["children"] if c["tag"] != "PhysicalResource"]}
if strip(before) != strip(after):
    problems.append("something outside the physical section changed")

pb, pa = child(before, "PhysicalResource"), child(after, "PhysicalResource")
adapters = lambda r: sorted(a["attrs"]["number"] for a in r["children"] if a["tag"] == "PhysicalAdapter")
print("adapters", adapters(pb), "->", adapters(pa))
if adapters(pa) != sorted((set(adapters(pb)) - {2}) | {3, 4}):
    problems.append("adapters")
db, da = devices(child(pb, "PhysicalDevSection")), devices(child(pa, "PhysicalDevSection"))
left, came = set(db) - set(da), set(da) - set(db)
print("left", sorted(left), "came", sorted(came))
if left != {gone} or len(came) != 1:
    problems.append("devices left or came")
for guid in sorted(set(db) & set(da)):
    a, b = db[guid]["attrs"], da[guid]["attrs"]
    changed = {k for k in set(a) | set(b) if a.get(k) != b.get(k)}
    print("kept", guid, "changed", sorted(changed))
    old_style = not (guid.startswith("d3b7") and guid[4:6] != "ff")
    allowed = MOVED if guid == label else {"inUnifiedList", "deviceKey"} if old_style else {"inUnifiedList"}
    if not changed <= allowed:
        problems.append(guid + " changed " + ",".join(sorted(changed - allowed)))
    if guid != label and db[guid]["children"] != da[guid]["children"]:
        problems.append(guid + " paths changed")
for p in problems:
    print("UNEXPECTED:", p)
sys.exit(1 if problems else 0)
