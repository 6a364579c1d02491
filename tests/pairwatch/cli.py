#!/usr/bin/env python3
"""pairwatch's command line, a table of cases in private namespaces: arguments and environment, with the
standard output, standard error, exit status, events, trace and fake log each leaves.

Usage: cli.py PAIRWATCH FAKE_SELFMON MGR_FAKE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import NODE, USAGE, alive, tessel  # noqa: E402

STOPPED = "pairwatch is stopped. No process\n"
NOT_RUNNING = "ERROR: pairwatch not currently running.\n"
REBOOT = "ERROR: System Need to be REBOOT!!.\n"
SETTINGS = ("Primary  : prim\nSecondary: %s\nInterval : 5\nAutoRec  : 60\nMonitor IP: 10.0.0.1 \n"
            "Virtual IP: 10.0.0.10 \nTakeover when any of monitor IP connection failed : 1\n" % NODE)
INVALID_IF = "pairwatch: Invalid XML: Network Interface #1 - (Virtual)10.0.0.10 (Monitor)%s"
SECRET = bytes(range(0x41, 0x41 + 48))


def reboot_bit(h):
    h.selfmon("create")
    h.selfmon("set", "sm_flags=32")


def conf(**kw):
    return lambda h: h.write_conf(tessel(**kw))


def sleeper_in_pid_file(h):
    h.sleeper = subprocess.Popen(["sleep", "60"])
    h.write(h.pid_file(), "%d\n" % h.sleeper.pid)


def sleeper_survives(h):
    ok = alive(h.sleeper.pid)
    h.sleeper.kill()
    h.sleeper.wait()
    return None if ok else "the unrelated process was signalled"


def trace_prefill(size):
    return lambda h: h.write(h.home + "/etc/fmtrace.txt", "x" * size)


def rotated(want):
    def check(h):
        got = os.path.exists(h.home + "/etc/backup_fmtrace.txt")
        return None if got == want else "backup %s" % ("missing" if want else "made")
    return check


def logger_line(text):
    def check(h):
        lines = [r["argv"][1:] for r in h.fakelog() if r["name"] == "logger"]
        return None if lines == [[text]] else "logger runs %r" % lines
    return check


def daemon_started(h):
    return None if h.daemon_pid() > 0 and alive(h.daemon_pid()) else "no daemon"


def taken_over(h):
    h.write(h.home + "/etc/prim/brevan.dat", '<DynamicInfo version="1" name="prim" failoverStateSM="2"/>\n')


def quiet_loop(h):
    """A secret and a health record whose own server is down: a daemon's heartbeat loop starts and waits
    without a word (it would otherwise end at once for want of a secret, or call the partner)."""
    with open(h.conf_dir + "/brevan.scl", "wb") as f:
        f.write(b"prim".ljust(33, b"\0") + SECRET)
    h.selfmon("create")
    h.selfmon("set", "transport_ok=0")


def starts_daemon(args, rc):
    return rc == 0 and not any(a in ("-s", "-k") or a.startswith("-n") for a in args)


def with_secret(h):
    with open(h.conf_dir + "/brevan.scl", "wb") as f:
        f.write(b"prim".ljust(33, b"\0") + SECRET)
    h.selfmon("create")
    h.selfmon("set", "debug_level=4")


def secret_nowhere(h):
    h.stop()
    forms = [SECRET, SECRET.hex().encode(), SECRET.hex().upper().encode()]
    for dirpath, _, files in os.walk(h.root):
        for name in files:
            path = os.path.join(dirpath, name)
            if path.endswith("brevan.scl") or not os.path.isfile(path):
                continue
            data = open(path, "rb").read()
            for f in forms:
                if f in data:
                    return "the secret is in %s" % path
    for f in forms:
        if f in (h.last_out + h.last_err).encode("utf-8", "surrogateescape"):
            return "the secret was printed"
    return None


IF32 = [("10.0.1.%d" % i, "10.0.2.%d" % i, 0) for i in range(1, 33)] + [("bad", "bad", 0)]
SETTINGS_32 = "Monitor IP: %s \nVirtual IP: %s \n" % (" ".join(m for _, m, _ in IF32[:32]),
                                                     " ".join(v for v, _, _ in IF32[:32]))

# name, arguments, environment, set-up, exit status, standard output, standard error (exact, or a
# "~text" it holds), a text the trace holds, events (id, params) expected in order, further check.
CASES = [
    ("address", ["10.0.0.1"], {}, None, 1, "", USAGE, None, [], None),
    ("-dd", ["-dd"], {}, None, 1, "", USAGE, None, [], None),
    ("-x", ["-x"], {}, None, 1, "", USAGE, None, [], None),
    ("-d then junk", ["-d", "x"], {}, None, 1, "", USAGE, None, [], None),
    ("-s nothing", ["-s"], {}, None, 0, STOPPED, "", None, [], None),
    ("-s stale", ["-s"], {}, lambda h: h.write(h.pid_file(), "4242\n"), 0, STOPPED, "", None, [], None),
    ("-s zero", ["-s"], {}, lambda h: h.write(h.pid_file(), "0\n"), 0, STOPPED, "", None, [], None),
    ("-s unrelated", ["-s"], {}, sleeper_in_pid_file, 0, STOPPED, "", None, [], sleeper_survives),
    ("-k unrelated", ["-k"], {}, sleeper_in_pid_file, 0, "", NOT_RUNNING, None, [], sleeper_survives),
    ("-n unrelated", ["-nothing"], {}, sleeper_in_pid_file, 0, "", NOT_RUNNING, None, [], sleeper_survives),
    ("reboot none", [], {}, reboot_bit, 1, "", REBOOT, None, [], None),
    ("reboot -s", ["-s"], {}, reboot_bit, 1, "", REBOOT, None, [], None),
    ("reboot -k", ["-k"], {}, reboot_bit, 1, "", REBOOT, None, [], None),
    ("reboot -f", ["-f"], {}, reboot_bit, 1, "", REBOOT, None, [], None),
    ("reboot usage", ["10.0.0.1"], {}, reboot_bit, 1, "", REBOOT, None, [], None),
    ("rpc 3", ["-s"], {"BVFCFORPCTO": "3"}, None, 0, STOPPED, "", None, [(13824, ["5"])], None),
    ("rpc 60", ["-s"], {"BVFCFORPCTO": "60"}, None, 0, STOPPED, "", None, [(13824, ["60"])], None),
    ("rpc -7", ["-s"], {"BVFCFORPCTO": "-7"}, None, 0, STOPPED, "", None, [(13824, ["5"])], None),
    # The size is read after the environment's event is traced: -k traces once more after that.
    ("log size -1", ["-k"], {"FM_LOG_SIZE": "-1"}, trace_prefill(100), 0, "", NOT_RUNNING,
     "Previouse failover status", [], rotated(False)),
    ("log size lowest", ["-k"], {"FM_LOG_SIZE": "-2147483648"}, trace_prefill(100), 0, "", NOT_RUNNING, None, [],
     rotated(False)),
    ("log size beyond int", ["-k"], {"FM_LOG_SIZE": "-99999999999"}, trace_prefill(100), 0, "", NOT_RUNNING, None,
     [], rotated(False)),
    ("log size junk", ["-k"], {"FM_LOG_SIZE": "12x"}, trace_prefill(100), 0, "", NOT_RUNNING, None, [],
     rotated(False)),
    ("log size 100", ["-k"], {"FM_LOG_SIZE": "100"}, trace_prefill(100), 0, "", NOT_RUNNING, None, [],
     rotated(True)),
    ("log size default", ["-k"], {}, trace_prefill(131071), 0, "", NOT_RUNNING, None, [], rotated(False)),
    ("log size default reached", ["-k"], {}, trace_prefill(131072), 0, "", NOT_RUNNING, None, [], rotated(True)),
    ("rpc traced", ["-s"], {"BVFCFORPCTO": "9"}, None, 0, STOPPED, "",
     "Environment variable BVFCFORPCTO  set to  %1||9", [(13824, ["9"])], None),
    ("nonetworkcheck", ["-s"], {"NONETWORKCHECK": "0"}, None, 0, STOPPED, "", None, [],
     logger_line("WARNING:User choose NONETWORKCHECK is 0")),
    ("ostrin", ["-s"], {"BVCOMP": "Ostrin-9"}, None, 0, STOPPED, "", "This is an Ostrin environment", [], None),
    ("monitor 16", [], {}, conf(interfaces=[("10.0.0.10", "100.100.100.1001", 0)]), 1, "", "",
     INVALID_IF % "100.100.100.1001", [], None),
    ("monitor not dotted", [], {}, conf(interfaces=[("10.0.0.10", "10.0.0.x", 0)]), 1, "", "",
     INVALID_IF % "10.0.0.x", [], None),
    ("virtual not dotted", [], {}, conf(interfaces=[("10.0.0.1;id", "10.0.0.1", 0)]), 1, "", "",
     "Network Interface #1 - (Virtual)10.0.0.1;id (Monitor)10.0.0.1", [], None),
    ("primary ../x", [], {}, conf(primary="../x"), 1, "", "GetFailoverInfo(): invalid server name ../x\n",
     None, [], None),
    ("primary with slash", ["-k"], {}, conf(primary="a/b"), 1, "",
     "~GetFailoverInfo(): invalid server name a/b\n", None, [], None),
    ("no section", [], {}, conf(section=False), 1, "",
     "GetFailoverInfo() : no failover secondary server information\n", None, [], None),
    ("unparsable", [], {}, lambda h: h.write_conf("<Tessel"), 1, "",
     "GetFailoverInfo(): fail to parse static xml file\n", None, [], None),
    ("no file", [], {}, lambda h: os.unlink(h.conf_dir + "/brevan.conf"), 1, "",
     "GetFailoverInfo(): fail to parse static xml file\n", None, [], None),
    ("-k unparsable", ["-k"], {}, lambda h: h.write_conf("<Tessel"), 1, "",
     NOT_RUNNING + "GetFailoverInfo(): fail to parse static xml file\n...\n", None, [], None),
    ("no interface", [], {}, conf(interfaces=[]), 1, "", "",
     "ERROR: FailoverSecondary: No primary virtual IP addresses information", [], None),
    ("none monitored", [], {}, conf(interfaces=[("10.0.0.10", "10.0.0.1", 1)]), 1, "", "",
     "ERROR: FailoverSecondary: No primary monitor IP addresses information", [], None),
    ("no primary copy", [], {}, lambda h: os.unlink(h.home + "/etc/prim/brevan.conf"), 1, "", "",
     "can not obtain primary server share-secret (1)", [(13300, []), (13308, [])], None),
    ("home not absolute", ["-s"], {"BVHOME": "relative/home"}, None, 1, "",
     "pairwatch: the product home is not an absolute path\n", None, [], None),
    ("-d -d", ["-d", "-d"], {}, None, 0, SETTINGS, "", None, [], daemon_started),
    ("-fx", ["-fx"], {}, None, 0, "", NOT_RUNNING, None, [], daemon_started),
    ("33 interfaces", ["-d"], {}, conf(interfaces=IF32), 0, None, "", None, [],
     lambda h: None if SETTINGS_32 in h.last_out else "settings %r" % h.last_out),
    ("type 1", ["-d"], {}, conf(interfaces=[("10.0.0.10", "10.0.0.1", 0), ("10.0.0.11", "", 1)]), 0, None, "",
     None, [], lambda h: None if "Monitor IP: 10.0.0.1 \nVirtual IP: 10.0.0.10 10.0.0.11 \n" in h.last_out
     else "settings %r" % h.last_out),
    ("interval 0", ["-d"], {}, conf(hb=0), 0, None, "", "GetFailoverInfo() : FailoverSecondary nHbInterval <= 0",
     [], lambda h: None if "Interval : 1\n" in h.last_out else "settings %r" % h.last_out),
    ("-k taken over", ["-k"], {}, taken_over, 0, "", NOT_RUNNING, "Previouse failover status 2",
     [(13300, []), (13817, [])], None),
    ("-k normal", ["-k"], {}, None, 0, "", NOT_RUNNING, "Previouse failover status -1", [],
     lambda h: "failback ran" if "CancelFailover" in h.trace() else None),
    ("secret never shown", ["-d", "-d"], {"BVFCFORPCTO": "9", "NONETWORKCHECK": "1"}, with_secret, 0, SETTINGS,
     "", "Primary  : prim", [(13824, ["9"])], secret_nowhere),
]


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    failures = []
    for name, args, env, setup, rc, out, err, trace_has, events, check in CASES:
        h = pwhome.Home()
        problems = []
        try:
            if starts_daemon(args, rc):
                quiet_loop(h)
            if setup:
                setup(h)
            got_rc, got_out, got_err = h.run(args, env)
            h.last_out, h.last_err = got_out, got_err
            if got_rc != rc:
                problems.append("exit %d, not %d" % (got_rc, rc))
            if out is not None and got_out != out:
                problems.append("stdout %r" % got_out)
            if err.startswith("~"):
                if err[1:] not in got_err:
                    problems.append("stderr %r" % got_err)
            elif got_err != err:
                problems.append("stderr %r" % got_err)
            if trace_has and trace_has not in h.trace():
                problems.append("trace %r" % h.trace()[-600:])
            # A daemon the case started runs the heartbeat loop, whose records are its own (daemon.py).
            daemon = h.daemon_pid()
            got_events = [(e[2], e[4]) for e in h.events() if e[0] != daemon]
            if got_events != events:
                problems.append("events %r" % got_events)
            if any(e[5] != "DIVOZA_ZAZE" or e[1] not in "IEWC" for e in h.events()):
                problems.append("event source or type %r" % h.events())
            if check:
                why = check(h)
                if why:
                    problems.append(why)
        finally:
            h.close()
        print("%s %s" % ("FAIL" if problems else "ok  ", name))
        failures += ["%s: %s" % (name, p) for p in problems]
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
