#!/usr/bin/env python3
"""The fake self-monitor over the record library, checked by the independent health-record decoder:
the defaults of a new record, fields set by name found at their documented offsets, and the running
fake's heartbeat and FIFO commands.

Usage: selfmon.py PAIRWATCH FAKE_SELFMON MGR_FAKE
"""
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import SRC, wait_for  # noqa: E402

failures = []
SETS = {"hb_update_time": "4043440900", "rpc_access_time": "1700000456", "failover_status": "4",
        "transport_ok": "0", "application_ok": "1", "auth_ok": "0", "logger_ok": "1", "comm_ok": "0",
        "xml_modified": "1", "dynxml_modified": "1", "secret_modified": "1", "virtual_ip": "192.168.100.200",
        "selfmon_ok": "0", "broadcast_arp": "1", "ip_reacquire": "1", "fc_link_down": "5", "nas_failed": "9",
        "module_flags": "2", "debug_level": "4", "sm_flags": "33", "bmr_status": "7", "forceup_status": "-2",
        "primary_loading": "1", "failed_dev_count": "2", "failed_dev_overflow": "1",
        "failed_devs": " 6000d31000abcdef 0-0-1-2"}


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def decoded(h):
    raw = h.selfmon("get", "--raw").stdout
    path = h.top + "/health.img"
    with open(path, "wb") as f:
        f.write(raw)
    out = subprocess.run([sys.executable, SRC + "/tests/mgmtrpc/health_image.py", path], capture_output=True,
                         text=True, check=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines()), raw


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    h = pwhome.Home()
    try:
        expect(h.selfmon("create").returncode == 0, "create")
        expect(h.selfmon("create").returncode == 1, "a second create is refused")
        got, raw = decoded(h)
        expect(len(raw) == 1036, "1036 bytes")
        ones = ("transport_ok", "application_ok", "auth_ok", "logger_ok", "comm_ok", "selfmon_ok")
        want = {k: ("1" if k in ones else "6" if k == "module_flags" else "" if k in ("virtual_ip", "failed_devs")
                    else "0") for k in SETS}
        expect(all(got[k] == v for k, v in want.items()), "defaults: %r" % got)

        r = h.selfmon("set", *["%s=%s" % kv for kv in SETS.items()])
        expect(r.returncode == 0, "set every field by name: %r" % r.stderr)
        got, raw = decoded(h)
        wrong = {k: got.get(k) for k, v in SETS.items() if got.get(k) != v}
        expect(not wrong, "the decoder finds every field: %r" % wrong)
        expect(got["tail"] == "00000000", "1032 kept 0, padding 0")

        for bad in (["set", "nosuch=1"], ["set", "debug_level=256"], ["set", "forceup_status=-129"],
                    ["set", "virtual_ip=" + "1" * 16], ["set", "failed_devs=" + "x" * 901], ["get", "-x"]):
            expect(h.selfmon(*bad).returncode != 0, "refused: %r" % bad[1][:30])
        expect(decoded(h)[0] == got, "a refused set changes nothing")

        # ipcs: one segment of 1036 bytes and one semaphore set, both 0600.
        ipcs = subprocess.run(["ipcs", "-m", "-s"], capture_output=True, text=True).stdout
        expect("600        1036" in ipcs and "600        1 " in ipcs, "ipcs: %r" % ipcs)

        fifo = h.top + "/selfmon.fifo"
        p = subprocess.Popen([pwhome.Tools.selfmon, "run", fifo], env=h.env)
        try:
            expect(wait_for(lambda: os.path.exists(fifo)), "run makes its FIFO")
            expect(stat.S_IMODE(os.stat(fifo).st_mode) == 0o600, "FIFO 0600")
            now = time.time()
            expect(wait_for(lambda: abs(int(decoded(h)[0]["hb_update_time"]) - now) <= 3),
                   "hb_update_time kept current")
            fd = os.open(fifo, os.O_WRONLY)
            os.write(fd, b"set failover_status=3 sm_flags=0\nset junk\n")
            os.close(fd)
            expect(wait_for(lambda: decoded(h)[0]["failover_status"] == "3"), "a FIFO line applied")
            rc, out, err = h.run(["-s"])
            expect(rc == 0, "the monitor runs once the reboot bit is cleared: %r" % err)
        finally:
            p.terminate()
            p.wait(10)
        expect(p.returncode == 0, "run ends on SIGTERM")
    finally:
        h.close()
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
