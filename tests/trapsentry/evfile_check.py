#!/usr/bin/env python3
"""Independent checker of the alert event files: nine key=value lines in a fixed order, each value in
its documented form, EventTime in UTC close to this machine's clock, file mode 0600.

Usage: evfile_check.py FILE [KIND]   (KIND: array, fru or brocade; exits 1 with the reason)
"""
import calendar
import os
import re
import socket
import stat
import sys
import time

KEYS = ["IndicationIdentifier", "SystemName", "AlertType", "PerceivedSeverity", "Trending", "EventID",
        "EventTime", "ProviderName", "Description"]

ARRAY_CLASS = "harlansd:HARLANVarnel_event"
SWITCH_CLASS = "harlansd:HARLANSANSwitch_FRUFAIL"

# The inside of the EventID's quoted label: a quote or a backslash only after a backslash.
QUOTED = r'(?:[^"\\]|\\.)*'
DESCRIPTIONS = {
    "array": (ARRAY_CLASS, QUOTED,
              ["deviceHostIP", "deviceHostName", "deviceUserLabel", "deviceErrorCode", "eventTime",
               "trapDescription", "componentType", "componentLocation"]),
    "fru": (SWITCH_CLASS, r'7311-902-' + QUOTED,
            ["fcEosFruCode", "fcEosFruPosition", "fcEosSysSwitchName", "fcEosSysSwitchId"]),
    "brocade": (SWITCH_CLASS, r'7318-C4M-' + QUOTED,
                ["swEventIndex", "swEventTimeInfo", "swEventLevel", "swEventRepeatCount", "swEventDescr",
                 "swSsn"]),
}


def check(path, kind=None, now=None, slack=2.0):
    """Returns a dict of the file's values; raises ValueError naming the first fault."""
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    if mode != 0o600:
        raise ValueError("mode %o, not 600" % mode)
    with open(path, "rb") as f:
        data = f.read().decode("utf-8", "surrogateescape")
    if not data.endswith(";\n\n"):
        raise ValueError("the file does not end with the Description's line end and an empty line")
    lines = data[:-2].split("\n")
    if len(lines) != len(KEYS):
        raise ValueError("%d lines, not %d" % (len(lines), len(KEYS)))
    values = {}
    for key, line in zip(KEYS, lines):
        if not line.startswith(key + "="):
            raise ValueError("expected key %s, got %r" % (key, line[:40]))
        values[key] = line[len(key) + 1:]
    fixed = {"IndicationIdentifier": "MarlowTape_Alert", "AlertType": "5", "PerceivedSeverity": "5",
             "Trending": "1", "ProviderName": "Marlow_Tape"}
    for key, want in fixed.items():
        if values[key] != want:
            raise ValueError("%s=%r" % (key, values[key]))
    if values["SystemName"] != socket.gethostname()[:255]:
        raise ValueError("SystemName %r is not this host" % values["SystemName"])
    m = re.fullmatch(r"^\d{14}000000\+0$", values["EventTime"])
    if not m:
        raise ValueError("EventTime %r" % values["EventTime"])
    stamp = calendar.timegm(time.strptime(values["EventTime"][:14], "%Y%m%d%H%M%S"))
    now = time.time() if now is None else now
    if abs(stamp - now) > slack:
        raise ValueError("EventTime %s is %.0f s away from UTC now" % (values["EventTime"], stamp - now))
    kinds = [kind] if kind else list(DESCRIPTIONS)
    for k in kinds:
        klass, device, fields = DESCRIPTIONS[k]
        event_id = r'//[^/]+/[^/]+/%s\.DeviceID="%s"' % (re.escape(klass), device)
        description = "".join(r"%s=[^;]*; " % f for f in fields)[:-1]
        if re.fullmatch(event_id, values["EventID"]) and re.fullmatch(description, values["Description"]):
            values["kind"] = k
            return values
    raise ValueError("EventID %r / Description %r fit no alert kind %s" %
                     (values["EventID"], values["Description"], kinds))


if __name__ == "__main__":
    try:
        v = check(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
    except (ValueError, OSError) as e:
        sys.exit("%s: %s" % (sys.argv[1], e))
    print(v["kind"])
