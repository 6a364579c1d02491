#!/usr/bin/env python3
"""A failover pair on loopback, in private namespaces: the partner fake in its primary role on 127.0.0.2
port 11580 (its own system root, holding 127.0.0.50 on d1), the monitor as a daemon on the secondary's
root (the address goes to d2 through the IPaddr fake), one quorum disk shared by both roots, the fake
management daemon. Quiet heartbeats on one connection; a takeover when the primary's server fails, with
the hand-shake on the heartbeat and the disk; the failback once the primary says ready, the package on
the disk and sent back; a second takeover ended by pairwatch -k. The address is never on both devices.

Usage: pair_loopback.py PAIRWATCH FAKE_SELFMON MGR_FAKE FAKE_PARTNER SCL_REGISTER SAN_TREE STORDEV FAKE_MGTD
"""
import os
import re
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import read, wait_for  # noqa: E402
from quorum_pair import GUID, GUID_HEX, SRC, QuorumPair  # noqa: E402

ADDR, VIP = "127.0.0.2", "127.0.0.50"
DES_HASH = "abJnggxhB/yWI"  # crypt("password", "ab")
APPLICATION_OK_AT, STATUS_AT = 10, 8
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def in_order(items, wanted):
    """True when wanted appears in items as a subsequence."""
    it = iter(items)
    return all(any(w == x for x in it) for w in wanted)


def device(name):
    if subprocess.run(["ip", "link", "add", name, "type", "dummy"], capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)
        subprocess.run(["ip", "link", "set", name + "p", "up"], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)


def holders():
    out = subprocess.run(["ip", "-brief", "addr"], capture_output=True, text=True).stdout
    return sorted(l.split()[0].split("@")[0] for l in out.splitlines() if (VIP + "/") in l)


def secondary_conf():
    return ('<?xml version="1.0"?>\n<Tessel version="1" name="%s" secondaryQuorumGuid="%s">'
            '<FailoverSecondary name="%s" heartbeatInterval="1" autoRecoveryDelay="2" failAnyFlag="1">'
            '<FailoverAddress address="%s" monitorAddress="%s" type="0"/></FailoverSecondary></Tessel>\n'
            % (pwhome.NODE, GUID, pwhome.PRIMARY, VIP, ADDR))


class Primary:
    def __init__(self, h, pair, fake):
        self.state = h.top + "/partner"
        os.makedirs(self.state, mode=0o700)
        users = h.top + "/users"
        with open(users, "w") as f:
            f.write("admin:%s\n" % DES_HASH)
        os.chmod(users, 0o600)
        args = [fake, "--host", ADDR, "--port", "11580", "--state", self.state, "--users", users, "--name",
                pwhome.PRIMARY, "--primary-role", "--quorum-guid", GUID, "--on-request", "release",
                "--release-delay-ms", "500", "--vip", VIP, "--vip-dev", "d1"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=pair.env(1))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit("the partner fake did not start: %r" % line)

    def journal(self):
        return read(self.state + "/calls.log").splitlines()

    def role(self):
        return [l.split(" ", 2)[2] for l in self.journal() if l.split(" ")[1:2] == ["role"]]

    def heartbeats(self):
        return [l for l in self.journal() if " proc 300 " in l]

    def health(self):
        return bytearray(open(self.state + "/health", "rb").read())

    def set_health(self, offset, value):
        img = self.health()
        img[offset] = value
        tmp = self.state + "/.health"
        with open(tmp, "wb") as f:
            f.write(img)
        os.rename(tmp, self.state + "/health")

    def say(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def package_of_the_primary(h, p):
    src = h.top + "/pkg"
    os.makedirs(src)
    files = {"brevan.conf": '<?xml version="1.0"?>\n<Tessel version="1" name="%s"/>\n' % pwhome.PRIMARY,
             "brevan.dat": '<?xml version="1.0"?>\n<DynamicInfo version="1" name="%s"/>\n' % pwhome.PRIMARY,
             "brevan.ssv": ""}
    for name, text in files.items():
        with open(src + "/" + name, "w") as f:
            f.write(text)
    subprocess.run([h.home + "/bin/fopkg", src, "pack"], check=True, env=h.env)
    tmp = p.state + "/.static.conf"
    with open(tmp, "wb") as f:
        f.write(open(src + "/fo.gz", "rb").read())
    os.rename(tmp, p.state + "/static.conf")


def register(h, tool):
    pw = h.top + "/pw"
    with open(pw, "w") as f:
        f.write("password\n")
    os.chmod(pw, 0o600)
    r = subprocess.run([tool, "--host", ADDR, "--server-name", pwhome.PRIMARY, "--machine", pwhome.NODE, "--user",
                        "admin", "--password-file", pw], capture_output=True, text=True, env=h.env, timeout=30)
    expect(r.returncode == 0, "registered with the primary: %r" % r.stdout)


def ids(h):
    return [e[2] for e in h.events()]


def address_log(monitor):
    """(device, added) of every change to the address, in order."""
    out = []
    for line in read(monitor).splitlines():
        m = re.search(r"(Deleted )?\d+: (\w+)(@\S+)?\s+inet %s/" % re.escape(VIP), line)
        if m:
            out.append((m.group(2), m.group(1) is None))
    return out


def never_twice(changes):
    held = set()
    for dev, added in changes:
        if added:
            held.add(dev)
        else:
            held.discard(dev)
        if len(held) > 1:
            return False
    return True


def main():
    isolate.enter()
    pwhome.tools_from_argv()
    fake, register_tool, san_tree, stordev, mgtd = sys.argv[4:9]
    device("d1")
    device("d2")
    h = pwhome.Home(conf=secondary_conf(), primary_copy=False)
    mon = mgtd_proc = p = None
    try:
        monitor_log = h.top + "/ip-monitor"
        # Line-buffered, so that every change is in the file when the monitor is stopped.
        mon = subprocess.Popen(["stdbuf", "-oL", "ip", "-ts", "monitor", "address"], stdout=open(monitor_log, "w"))
        pair = QuorumPair(h.top, san_tree, stordev, names=("root", "primary-root"))
        pair.set_state(0, 1)
        h.write(h.home + "/etc/fofakes.rules", "device d2 prefix 32\n")
        mgtd_log = h.top + "/mgtd.log"
        os.makedirs(h.root + "/tmp", exist_ok=True)  # where the management FIFO lives
        mgtd_proc = subprocess.Popen([mgtd, "--log", mgtd_log], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=h.env)
        expect(mgtd_proc.stdout.readline() == b"ready\n", "the management daemon fake is ready")
        p = Primary(h, pair, fake)
        expect(wait_for(lambda: holders() == ["d1"]), "the primary holds the address on d1")
        register(h, register_tool)
        package_of_the_primary(h, p)
        h.selfmon("create")
        h.selfmon("set", "debug_level=4")
        env = {"BVFCFORPCTO": "5", "BVFOQUORUMREQ": "3", "BVFOQUORUMCON": "3"}
        rc, out, err = h.run([], env)
        expect(rc == 0, "the monitor starts (%d, %r)" % (rc, err[-300:]))
        daemon = h.daemon_pid()

        # 1. Quiet heartbeats on one connection.
        expect(wait_for(lambda: len(p.heartbeats()) >= 3, 20), "three heartbeats")
        conns = set(l.split(" conn ")[1].split()[0] for l in p.heartbeats()[:3])
        expect(len(conns) == 1, "on one connection: %r" % conns)
        expect(not any(e in ids(h) for e in (13800, 13801, 13820)), "no failure seen: %r" % ids(h))

        # 2. The primary's server fails: the takeover.
        p.set_health(APPLICATION_OK_AT, 0)
        expect(wait_for(lambda: 13809 in ids(h), 90), "the takeover completes (13809)")
        ev = h.events()
        failure = [e for e in ev if e[2] == 13800]
        expect([e[4] for e in failure] == [["Server process terminated abnormally(serverApp?)"]],
               "13800 for the server: %r" % [e[4] for e in failure])
        expect(in_order([e[2] for e in ev], [13800, 13801, 13803, 13009, 13812, 13809]),
               "takeover events in order: %r" % [e[2] for e in ev])
        expect([e[2] for e in ev].count(13803) == 1 and 13823 not in [e[2] for e in ev], "one 13803, not forced")
        # The primary's fake notes the address's removal once `ip` has ended, in its own process.
        wait_for(lambda: "address del %s/32 dev d1" % VIP in p.role())
        role = p.role()
        expect(in_order(role, ["received status 4 ip_reacquire 0", "request by heartbeat: release", "quorum 5",
                               "quorum 3", "released", "address del %s/32 dev d1" % VIP]),
               "the primary confirms, releases and drops its address: %r" % role)
        trace = h.trace()
        loop = [int(m) for m in re.findall(r"loop_pid=(\d+), before set down to storage during the addprimary",
                                           trace)]
        expect(loop and all(pid != daemon for pid in loop), "the updater wrote state 3 (%r)" % loop[:3])
        expect(trace.count("addPrimary attempt") == 1 and "addPrimary attempt 1: 0" in trace,
               "the partner's configuration loads at the first attempt")
        fcconf = "%s/etc/%s/brevan.conf.FCconf" % (h.home, pwhome.PRIMARY)
        # The notices travel to the management daemon's fake through its FIFO: waited for, not read once.
        wait_for(lambda: all(n % fcconf in read(mgtd_log) for n in ("addPrimary %s 507935", "removePrimary %s 524287")))
        mgtd_text = read(mgtd_log)
        expect("addPrimary %s 507935" % fcconf in mgtd_text, "the load's notice: %r" % mgtd_text[-300:])
        expect("removePrimary %s 524287" % fcconf in mgtd_text, "the schedules' notice: %r" % mgtd_text[-300:])
        scripts = [r["name"] for r in h.fakelog() if r["name"] in ("preTakeOver", "IPaddr", "postTakeOver")]
        expect(scripts[:3] == ["preTakeOver", "IPaddr", "postTakeOver"], "scripts and IPaddr in order: %r" % scripts)
        expect(wait_for(lambda: holders() == ["d2"]), "the address is on d2: %r" % holders())
        expect(pair.state(0) == 3, "the quorum disk says 3")

        # 3. The primary is ready: the failback.
        p.set_health(APPLICATION_OK_AT, 1)  # its server runs again
        before = len(h.events())
        p.say("ready")
        expect(wait_for(lambda: 13816 in ids(h)[before:], 60), "the failback completes (13816)")
        new = ids(h)[before:]
        expect(in_order(new, [13811, 13808, 13805, 13814, 13009, 13816]), "failback events in order: %r" % new)
        pkg = h.top + "/quorum-package"
        pair.console(0, "label", "package", "read", "guid:" + GUID_HEX, pkg)
        stg = "%s/etc/%s/fostg.gz" % (h.home, pwhome.PRIMARY)
        expect(os.path.exists(pkg) and open(pkg, "rb").read() == open(stg, "rb").read(),
               "the quorum disk holds fostg.gz")
        length = subprocess.run([sys.executable, SRC + "/tests/checkers/label_decode.py", "--field",
                                 "package.length", pair.image(0)], capture_output=True, text=True).stdout.split()
        expect(length and int(length[-1]) == os.path.getsize(stg) + 4, "the length word counts itself: %r" % length)
        expect(subprocess.run(["gunzip", "-t", pkg]).returncode == 0, "gunzip accepts the package")
        update = p.state + "/received/update.1"
        names = sorted(tarfile.open(update).getnames()) if os.path.exists(update) else []
        expect(names == ["brevan.conf", "brevan.dat", "brevan.ssv"], "procedure 307 brought fo.gz: %r" % names)
        sent = subprocess.run([sys.executable, SRC + "/tests/mgmtrpc/health_image.py",
                               "%s/received/health.%s" % (p.state, pwhome.NODE)], capture_output=True,
                              text=True).stdout
        fields = dict(l.split(" ", 1) for l in sent.splitlines() if " " in l)
        expect((fields.get("failover_status"), fields.get("broadcast_arp"), fields.get("ip_reacquire"),
                fields.get("xml_modified")) == ("1", "1", "1", "0"), "the status sent back: %r" % fields)
        mrg = "%s/etc/%s/brevan.conf.mrg" % (h.home, pwhome.PRIMARY)
        def removals():
            return [l for l in read(mgtd_log).splitlines() if l.startswith("removePrimary " + mrg)]
        # The removal's notice is sent just before 13816, through the FIFO.
        wait_for(lambda: len(removals()) >= 3)
        notices = removals()
        expect(notices[:3] == ["removePrimary %s 524287" % mrg, "removePrimary %s 507935" % mrg,
                               "removePrimary %s 0" % mrg], "the schedules' and the removal's notices: %r" % notices)
        runs = [(r["name"], r["argv"][1:]) for r in h.fakelog() if r["name"] == "IPaddr"]
        expect(runs[-1:] == [("IPaddr", [VIP, "stop"])], "IPaddr stop: %r" % runs)
        expect(wait_for(lambda: holders() == ["d1"]), "the primary serves its address again: %r" % holders())
        expect(wait_for(lambda: pair.state(0) == 1), "the quorum disk says 1")
        scripts = [r["name"] for r in h.fakelog() if r["name"] in ("preReturnBack", "postReturnBack")]
        expect(scripts == ["preReturnBack", "postReturnBack"], "failback scripts: %r" % scripts)

        # 4. A second takeover, then pairwatch -k: the failback in the foreground.
        before = len(h.events())
        expect(wait_for(lambda: p.health()[STATUS_AT] == 1, 10), "the primary serves")
        p.set_health(APPLICATION_OK_AT, 0)
        expect(wait_for(lambda: 13809 in ids(h)[before:], 90), "a second takeover")
        before = len(h.events())
        rc, out, err = h.run(["-k"], env)
        expect(rc == 0, "-k exits 0 (%d %r)" % (rc, err[-200:]))
        expect(not pwhome.alive(daemon), "the daemon stopped")
        expect(13816 in ids(h)[before:], "-k failed back: %r" % ids(h)[before:])
        expect(holders() == ["d1"], "the address back on d1: %r" % holders())
    finally:
        if p:
            p.stop()
        if mon:
            mon.terminate()
            mon.wait(timeout=10)
            changes = address_log(monitor_log)
            expect(changes and never_twice(changes), "the address never on both devices: %r" % changes)
        h.close()
        if mgtd_proc:
            mgtd_proc.terminate()
            mgtd_proc.wait(timeout=10)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
