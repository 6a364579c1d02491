#!/usr/bin/env python3
"""The monitor as a daemon, in private namespaces: start, pid file and its lock, status FIFO, process
state, status, refusal of a second start, restart with -f and -r, stop with -k, and a dead daemon's pid
file.

Usage: daemon.py PAIRWATCH FAKE_SELFMON MGR_FAKE
"""
import errno
import fcntl
import os
import signal
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import alive, wait_for  # noqa: E402

failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def locked(path):
    with open(path) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def status_field(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return line.split(":", 1)[1].strip()
    return None


def events_of(h, ident):
    return [e for e in h.events() if e[2] == ident]


def check_daemon(h, what):
    pid = h.daemon_pid()
    expect(pid > 0 and alive(pid), "%s: the pid file names a live daemon" % what)
    if pid <= 0:
        return pid
    expect(locked(h.pid_file()), "%s: the daemon holds the pid file's lock" % what)
    fifo = h.root + "/tmp/.bv/.bvfm%d" % pid
    # The daemon opens its FIFO after the start has returned.
    wait_for(lambda: os.path.exists(fifo))
    st = os.lstat(fifo) if os.path.exists(fifo) else None
    expect(st is not None and stat.S_ISFIFO(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600,
           "%s: status FIFO %s, mode 0600" % (what, fifo))
    expect(os.getsid(pid) == pid, "%s: leads its own session" % what)
    # The test gives it /dev/null as standard input; once closed, descriptor 0 is free for the daemon's
    # own files.
    fd0 = "/proc/%d/fd/0" % pid
    expect(not os.path.exists(fd0) or os.readlink(fd0) != "/dev/null", "%s: standard input closed" % what)
    expect(status_field(pid, "Umask") == "0022", "%s: umask 022" % what)
    ign, caught = int(status_field(pid, "SigIgn"), 16), int(status_field(pid, "SigCgt"), 16)
    # A sanitizer build catches the fault signals itself.
    for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL):
        caught &= ~(1 << (sig - 1))
    expect(ign & (1 << (signal.SIGPIPE - 1)) and caught == 0, "%s: SIGPIPE ignored, no handler" % what)
    return pid


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    h = pwhome.Home()
    # A machine secret and a health record, so that each daemon's heartbeat loop starts and keeps running.
    with open(h.conf_dir + "/brevan.scl", "wb") as f:
        f.write(b"prim".ljust(33, b"\0") + bytes(range(0x41, 0x41 + 48)))
    h.selfmon("create")
    h.selfmon("set", "transport_ok=0")  # its own server down: the loop waits without calling the partner
    try:
        rc, out, err = h.run([])
        expect((rc, out, err) == (0, "", ""), "start prints nothing, exit 0: %r" % ((rc, out, err),))
        first = check_daemon(h, "start")
        expect(wait_for(lambda: len(events_of(h, 13000)) == 1), "the heartbeat loop announced itself once")

        rc, out, err = h.run(["-s"])
        expect((rc, out) == (0, "pairwatch OK [pid %d et al] is running...\n" % first), "-s: %r" % out)

        rc, out, err = h.run([])
        expect((rc, err) == (1, "pairwatch: already running [pid %d].\n" % first), "second start: %r" % err)
        expect(h.daemon_pid() == first and alive(first), "the first daemon still runs")

        for opt in ("-f", "-r"):
            before = len(events_of(h, 13008))
            rc, out, err = h.run([opt])
            expect((rc, out, err) == (0, "", ""), "%s: %r" % (opt, (rc, out, err)))
            expect(not alive(first), "%s stopped the old daemon" % opt)
            expect(len(events_of(h, 13008)) == before + 1, "%s recorded 13008" % opt)
            second = check_daemon(h, opt)
            expect(second != first, "%s: a new daemon" % opt)
            first = second
        expect(wait_for(lambda: len(events_of(h, 13000)) == 3), "each daemon's loop announced itself once")

        rc, out, err = h.run(["-k"])
        expect((rc, out, err) == (0, "", ""), "-k: %r" % ((rc, out, err),))
        expect(not alive(first), "-k left no daemon")
        rc, out, err = h.run(["-s"])
        expect(out == "pairwatch is stopped. No process\n", "-s after -k: %r" % out)
        stop = events_of(h, 13008)[-1]
        expect(stop[1] == "I" and stop[3] == "Brevan Failover Module Stop", "13008 as recorded: %r" % (stop,))

        # A daemon that died without a word leaves its pid file; it counts for nothing.
        rc, _, _ = h.run([])
        dead = h.daemon_pid()
        os.kill(dead, signal.SIGKILL)
        wait_for(lambda: not alive(dead))
        expect(pwhome.read(h.pid_file()).strip() == str(dead), "the pid file stays after a kill")
        rc, out, err = h.run(["-s"])
        expect(out == "pairwatch is stopped. No process\n", "-s after a kill: %r" % out)
        rc, out, err = h.run([])
        expect(rc == 0 and err == "", "a start after a kill: %r" % ((rc, err),))
        check_daemon(h, "after a kill")
    finally:
        h.close()
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
