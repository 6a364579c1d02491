#!/usr/bin/env python3
"""Independent checker of the call-home report's grammar: a sequence of entries, each the header line
"**** WARNING: <label> reported a critical error. ****", an empty line, the eight lines of the array
alert's text and an empty line. No value holds a control character, and the header's label is the
entry's device label (cut, when the header would pass 254 characters).

Usage: report_check.py FILE   (prints the number of entries; exits 1 with the first fault)
"""
import re
import sys

VALUE = r"[^\x00-\x1f\x7f]*"
HEADER = re.compile(r"\*\*\*\* WARNING: (%s) reported a critical error\. \*\*\*\*\Z" % VALUE)
BODY = [
    re.compile(r"Event occurred on: [A-Z][a-z]+ \d\d, \d{4} \d\d:\d\d:\d\d\Z"),
    re.compile(r" Address: \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\Z"),
    re.compile(r" Host: (%s)\Z" % VALUE),
    re.compile(r" Device Label: (%s)\Z" % VALUE),
    re.compile(r" Event code: (%s)\Z" % VALUE),
    re.compile(r" Alert text: (%s)\Z" % VALUE),
    re.compile(r" Component type: (%s)\Z" % VALUE),
    re.compile(r" Storage subsystem: (%s)\Z" % VALUE),
]
ENTRY_LINES = 2 + len(BODY) + 1


def entries(data):
    """The entries as dicts of their values; raises ValueError naming the first line out of place."""
    if data and not data.endswith("\n"):
        raise ValueError("the report does not end with a line end")
    lines = data.split("\n")[:-1] if data else []
    if len(lines) % ENTRY_LINES:
        raise ValueError("%d lines: not a whole number of %d-line entries" % (len(lines), ENTRY_LINES))
    out = []
    for start in range(0, len(lines), ENTRY_LINES):
        chunk = lines[start:start + ENTRY_LINES]
        where = "line %d" % (start + 1)
        head = HEADER.match(chunk[0])
        if not head:
            raise ValueError("%s: not a header: %r" % (where, chunk[0]))
        if chunk[1] != "" or chunk[-1] != "":
            raise ValueError("%s: the entry's empty lines are missing" % where)
        values = {"label": head.group(1)}
        for i, (pattern, line) in enumerate(zip(BODY, chunk[2:-1])):
            m = pattern.match(line)
            if not m:
                raise ValueError("line %d: %r does not fit %r" % (start + 3 + i, line, pattern.pattern))
            if m.groups():
                values[line.split(":")[0].strip()] = m.group(1)
        header_room = 254 - len("**** WARNING: ") - len(" reported a critical error. ****\n\n")
        if values["label"] != values["Device Label"][:header_room]:
            raise ValueError("%s: header label %r is not the device label %r" %
                             (where, values["label"], values["Device Label"]))
        out.append(values)
    return out


if __name__ == "__main__":
    try:
        with open(sys.argv[1], "rb") as f:
            n = len(entries(f.read().decode("utf-8", "surrogateescape")))
    except (ValueError, OSError) as e:
        sys.exit("%s: %s" % (sys.argv[1], e))
    print(n)
