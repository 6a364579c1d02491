#!/usr/bin/env python3
"""A failover pair on a link between hosts, inside the private namespaces of isolate.py: the outer
namespace holds only a bridge br0 (no address); three hosts, each a process tree in its own pid, UTS,
IPC and mount namespaces around a small init the harness keeps, with a network namespace of its own
joined to br0 by a veth pair: the primary P (10.77.0.1, holding 10.77.0.100 at the start through the
partner fake), the standby S (10.77.0.2, the monitor and its fakes) and a client C (10.77.0.3, pinging
the virtual address). P and S share nothing but the link and one quorum disk.

A host's init stays in the outer network namespace and keeps a holder process in the host's own: so
process 1 of the host's /proc is in another network namespace than the host's programs, which is what
lets the partner fake listen on a non-loopback address there and nowhere else.

Primitives: power_off(host) (SIGKILL to its init: every process dies and the veth goes with the
namespace), power_on (a new P with the same addresses and root), cut(host)/heal(host) (its bridge port
down/up). The address is watched with "ip -ts monitor address" and a 50 ms poll of "ip -o addr" in P and
S; a checker turns both into intervals and flags any instant at which both hold it.

With core=True S also runs tapecore on a second disk of its description, and the primary's
configuration holds one virtual disk on it, which the takeover loads there and the failback takes out.

As a program: netpair.py SCENARIO PAIRWATCH FAKE_SELFMON MGR_FAKE FAKE_PARTNER SCL_REGISTER SAN_TREE
STORDEV FAKE_MGTD TAPECORE LOAD_DRIVER (scenarios in SCENARIOS below; LOAD_DRIVER is resgate-load-e2e). As a module, Pair(...) is the set-up.
"""
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolate  # noqa: E402
import pwhome  # noqa: E402
from pwhome import read  # noqa: E402
from quorum_pair import GUID, GUID_HEX, SRC, QuorumPair  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "tests", "checkers"))
import label_decode  # noqa: E402

NET, PREFIX = "10.77.0", 24
P_ADDR, S_ADDR, C_ADDR, VIP = NET + ".1", NET + ".2", NET + ".3", NET + ".100"
PORT = 11580
DES_HASH = "abJnggxhB/yWI"  # crypt("password", "ab")
APPLICATION_OK_AT, STATUS_AT = 10, 8
REGISTRY_RECORD_BYTES, REGISTRY_SECRET_AT = 108, 24  # the fake's machine record: its secret at 24
POLL_SECONDS = 0.05
# The takeover's bound with the run's settings (heartbeat 1, BVFCFORPCTO 5, two request and two
# confirm polls, one monitor address) for a vanished primary: detection 1 + 5 + 5 + 2, the hand-shake's
# first state read (budget 5 and the last round) + 2 x 2, "sleep 3" + 6 device attempts + the updater's
# stop + IPaddr; each wait of the harness may pass it by at most 30 s.
DETECT_BOUND, HAND_BOUND, TAKEOVER_STEP_BOUND = 13.0, 11.0, 12.0
TAKEOVER_BOUND = DETECT_BOUND + HAND_BOUND + TAKEOVER_STEP_BOUND
FENCE_ALLOWANCE = 5.0
SLACK = 30.0
# The partner's virtual disk that S's core takes over: on S's disk DISK_GUID, for client PARTNER_CLIENT.
DISK_GUID_HEX, DISK_GUID = "7c0d1e2f3a4b5c6d7e8f90a1b2c3d4e5", "7c0d1e2f-3a4b-5c6d-7e8f-90a1b2c3d4e5"
PARTNER_VID, PARTNER_CLIENT = 70, 9
PHYSICAL = ('<PhysicalResource><PhysicalDevSection><PhysicalDev guid="%s" category="1" adapter="1" channel="0" '
            'id="1" lun="0"/></PhysicalDevSection></PhysicalResource>' % DISK_GUID)
RUN_ENV = {"BVFCFORPCTO": "5", "BVFOQUORUMREQ": "2", "BVFOQUORUMCON": "2"}
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what), flush=True)
    if not ok:
        failures.append(what)
    return ok


def in_order(items, wanted):
    it = iter(items)
    return all(any(w == x for x in it) for w in wanted)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def children(pid):
    try:
        return [int(c) for c in read("/proc/%d/task/%d/children" % (pid, pid)).split()]
    except ValueError:
        return []


def netns(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return ""


def outer_addresses():
    """Every address of the outer namespace but loopback's."""
    out = sh("ip", "-o", "addr").stdout.splitlines()
    return [l for l in out if not re.match(r"^\d+:\s+lo\s", l)]


class Host:
    """One machine: an init in new pid, UTS, IPC and mount namespaces and a holder in a new network one."""
    count = 0

    def __init__(self, name, addr, tag):
        Host.count += 1
        self.name, self.addr, self.tag = name, addr, tag
        self.port = "%s%d" % (tag, Host.count)  # the bridge side of its veth
        self.off_at = None
        self.proc = subprocess.Popen(["unshare", "-p", "-f", "--mount-proc", "-m", "-u", "-i", "--",
                                      sys.executable, os.path.abspath(__file__), "--host-init", name],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"ready\n":
            raise SystemExit("host %s did not start" % name)
        self.init = children(self.proc.pid)[0]
        holders = [c for c in children(self.init) if netns(c) and netns(c) != netns(os.getpid())]
        if not holders:
            raise SystemExit("host %s has no network namespace" % name)
        self.holder = holders[0]
        inner = self.port + "h"
        sh("ip", "link", "add", self.port, "type", "veth", "peer", "name", inner)
        sh("ip", "link", "set", inner, "netns", str(self.holder))
        sh("ip", "link", "set", self.port, "master", "br0", "up")
        for words in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", inner, "name", "eth0"],
                      ["ip", "addr", "add", "%s/%d" % (addr, PREFIX), "dev", "eth0"],
                      ["ip", "link", "set", "eth0", "up"],
                      # A new namespace may inherit forwarding from the machine's: a host is no router,
                      # or S would pass C's pings on to P after giving the address back.
                      ["sysctl", "-qw", "net.ipv4.ip_forward=0"]):
            subprocess.run(self.cmd(words), check=True)

    def cmd(self, argv):
        return ["nsenter", "-t", str(self.holder), "-n", "-u", "-i", "-m", "-p", "--"] + list(argv)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.cmd(argv), **kw)

    def run(self, argv, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 60)
        return subprocess.run(self.cmd(argv), **kw)

    def alive(self):
        return self.off_at is None

    def power_off(self):
        if self.off_at is not None:
            return
        self.off_at = time.time()
        try:
            os.kill(self.init, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)
        subprocess.run(["ip", "link", "del", self.port], capture_output=True)  # gone with the namespace

    def cut(self):
        sh("ip", "link", "set", self.port, "down")

    def heal(self):
        sh("ip", "link", "set", self.port, "up")

    def mac(self):
        out = self.run(["ip", "-o", "link", "show", "eth0"]).stdout
        m = re.search(r"link/ether (\S+)", out)
        return m.group(1) if m else ""

    def holds(self):
        out = self.run(["ip", "-o", "addr", "show", "dev", "eth0"], timeout=10).stdout
        return (" %s/" % VIP) in out


def host_init(name):
    """Process 1 of a host: its name, the holder of its network namespace, and the reaper of orphans."""
    subprocess.run(["hostname", name], check=True)
    holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "infinity"])
    while netns(holder.pid) == netns(os.getpid()):
        time.sleep(0.01)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        try:
            os.wait()
        except ChildProcessError:
            time.sleep(1)


class Watch:
    """Both views of who holds the virtual address, and the client's ping replies."""

    def __init__(self, top):
        self.top = top
        self.monitors = []  # (role, host, file, process)
        self.polls = []  # (time, {role: held})
        self.hosts = {}
        self.quorum_at = None  # (image, offset of the state byte)
        self.quorum_seen = []  # the state byte's values in the order seen
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)

    def monitor(self, role, host):
        path = "%s/ipmon.%s.%d" % (self.top, role, len(self.monitors))
        proc = host.popen(["stdbuf", "-oL", "ip", "-ts", "monitor", "address"], stdout=open(path, "w"))
        self.monitors.append((role, host, path, proc))
        self.hosts[role] = host
        time.sleep(0.3)  # the monitor subscribes before anything changes

    def start(self):
        self.thread.start()

    def _poll(self):
        while not self.stopping.is_set():
            seen = {}
            for role, host in list(self.hosts.items()):
                if host.alive():
                    try:
                        seen[role] = host.holds()
                    except (subprocess.SubprocessError, OSError):
                        pass
            self.polls.append((time.time(), seen))
            if self.quorum_at:
                with open(self.quorum_at[0], "rb") as f:
                    f.seek(self.quorum_at[1])
                    value = f.read(1)[0]
                if not self.quorum_seen or self.quorum_seen[-1] != value:
                    self.quorum_seen.append(value)
            self.stopping.wait(POLL_SECONDS)

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(timeout=20)

    def intervals(self, end):
        """role -> [(start, end)] from the kernel's record; a host's interval also ends at its power-off."""
        out = {}
        for role, host, path, _ in self.monitors:
            held, spans = None, out.setdefault(role, [])
            stop = host.off_at or end
            for line in read(path).splitlines():
                m = re.match(r"^\[([0-9T:.-]+)\]\s*(Deleted )?\d+: \S+\s+inet %s/" % re.escape(VIP), line)
                if not m:
                    continue
                t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").timestamp()
                if m.group(2) is None and held is None:
                    held = t
                elif m.group(2) is not None and held is not None:
                    spans.append((held, t))
                    held = None
            if held is not None:
                spans.append((held, stop))
        return out

    def overlaps(self, end):
        """Instants at which P and S both hold the address, from either view."""
        spans = self.intervals(end)
        found = ["monitor %r and %r" % (a, b) for a in spans.get("P", []) for b in spans.get("S", [])
                 if a[0] < b[1] and b[0] < a[1]]
        found += ["poll at %.3f" % t for t, seen in self.polls if seen.get("P") and seen.get("S")]
        return found


def ping_replies(path):
    return [float(m.group(1)) for m in re.finditer(r"^\[(\d+\.\d+)\] \d+ bytes from", read(path), re.M)]


def outage(replies, fault_at):
    """The longest gap in the client's replies from the last one before the fault on: a primary whose
    server crashed still answers pings until it is fenced."""
    before = [t for t in replies if t <= fault_at]
    after = [t for t in replies if t > fault_at]
    if not before or not after:
        return None
    seq = before[-1:] + after
    return max(b - a for a, b in zip(seq, seq[1:]))


class Standby(pwhome.Home):
    """S's home: every program of S runs in S's namespaces."""

    def __init__(self, host, conf):
        self.host = host
        super().__init__(conf=conf, primary_copy=False)

    def run(self, args, env=None, timeout=30):
        e = dict(self.env, **(env or {}))
        out, err = self.top + "/stdout", self.top + "/stderr"
        with open(out, "w") as o, open(err, "w") as r:
            rc = subprocess.run(self.host.cmd([pwhome.Tools.pairwatch] + args), stdout=o, stderr=r,
                                stdin=subprocess.DEVNULL, env=e, timeout=timeout).returncode
        return rc, read(out), read(err)

    def selfmon(self, *args):
        return subprocess.run(self.host.cmd([pwhome.Tools.selfmon] + list(args)), env=self.env,
                              capture_output=True, timeout=20)

    def ids(self):
        return [e[2] for e in self.events()]

    def event_times(self):
        """(time, id) of every record, from the line format's own time field."""
        out = []
        for line in read(self.root + "/var/log/brevan/events.log").splitlines():
            f = line.split("\t")
            if len(f) > 6 and f[0] == "EV1":
                out.append((float(f[1]), int(f[6])))
        return out


class Pair:
    def __init__(self, tools, fence=True, on_request="release", net_check=False, quorum_fault=False, core=False):
        self.tools = tools
        self.core = core
        self.hosts = []
        self.fence_action = None
        self.fences = []
        self.primary_proc = self.mgtd = self.selfmon_run = self.ping = None
        self.on_request = on_request
        isolated = os.environ.get(isolate.MARK) == "1" and netns(1) == netns(os.getpid())
        if not isolated:
            raise SystemExit("netpair: run me inside isolate.py's namespaces, not in the host's")
        sh("ip", "link", "set", "lo", "up")
        # No link-local addresses either: the outer namespace holds the bridge and its ports, nothing else.
        for conf in ("all", "default"):
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1\n")
        if outer_addresses():
            raise SystemExit("netpair: the outer namespace holds addresses: %r" % outer_addresses())
        sh("ip", "link", "add", "br0", "type", "bridge")
        sh("ip", "link", "set", "br0", "up")
        pwhome.NODE, pwhome.PRIMARY = "standby", "primary"
        self.P = self._host("primary", P_ADDR, "p")
        self.S = self._host("standby", S_ADDR, "s")
        self.C = self._host("client", C_ADDR, "c")
        self.h = Standby(self.S, self._conf())
        self.watch = Watch(self.h.top)
        self.watch.monitor("S", self.S)
        self.watch.monitor("P", self.P)
        self.pair = QuorumPair(self.h.top, tools["san_tree"], tools["stordev"], names=("root", "primary-root"))
        self.pair.set_state(0, 1)
        if core:
            san = self.pair.roots[0] + "/etc/san.xml"
            disk = ('<disk name="pd" backing="/var/san/pd.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" '
                    'serial="PD0" capacity="64M" guid="%s"><path adapter="1" channel="0" id="1" lun="0"/></disk>\n'
                    '</san>' % DISK_GUID_HEX)
            text = read(san).replace("</san>", disk, 1)
            with open(san, "w") as f:
                f.write(text)
            self.pair.tree(0)
        if quorum_fault:
            self._not_ready_quorum()
        # The decoder finds the header; the poll then reads its state byte as it changes.
        doc = label_decode.decode(self.pair.image(0), lines_too=False)
        self.watch.quorum_at = (self.pair.image(0), doc["header_lba"] * label_decode.SECTOR
                                + label_decode.STATE_BYTE)
        rules = "device eth0 prefix %d\n" % PREFIX
        if fence:
            self.fence_fifo, self.fence_reply = self.h.top + "/fence", self.h.top + "/fence.reply"
            os.mkfifo(self.fence_fifo, 0o600)
            os.mkfifo(self.fence_reply, 0o600)
            rules += "fence %s %s\n" % (self.fence_fifo, self.fence_reply)
            threading.Thread(target=self._fence_loop, daemon=True).start()
        self.h.write(self.h.home + "/etc/fofakes.rules", rules)
        self.state = self.h.top + "/partner"
        os.makedirs(self.state, mode=0o700)
        self.users = self.h.top + "/users"
        with open(self.users, "w") as f:
            f.write("admin:%s\n" % DES_HASH)
        os.chmod(self.users, 0o600)
        self.start_primary()
        expect(self.wait(self.P.holds, 20), "P holds %s at the start" % VIP)
        self.watch.start()
        self.ping_log = self.h.top + "/ping"
        self.ping = self.C.popen(["stdbuf", "-oL", "ping", "-D", "-n", "-i", "0.1", "-W", "1", VIP],
                                 stdout=open(self.ping_log, "w"), stderr=subprocess.STDOUT)
        self._standby(net_check)

    def _host(self, name, addr, tag):
        host = Host(name, addr, tag)
        self.hosts.append(host)
        return host

    def _conf(self):
        return ('<?xml version="1.0"?>\n<Tessel version="1" name="standby" secondaryQuorumGuid="%s">%s'
                '<FailoverSecondary name="primary" heartbeatInterval="1" autoRecoveryDelay="3" failAnyFlag="1">'
                '<FailoverAddress address="%s" monitorAddress="%s" type="0"/></FailoverSecondary></Tessel>\n'
                % (GUID, PHYSICAL if self.core else "", VIP, P_ADDR))

    def _not_ready_quorum(self):
        # Medium not present: a unit "becoming ready" (04/01) would be retried, not given up.
        san = self.pair.roots[0] + "/etc/san.xml"
        text = read(san).replace('<path adapter', '<fault kind="not-ready" asc="0x3a" ascq="0"/><path adapter', 1)
        with open(san, "w") as f:
            f.write(text)

    def start_primary(self, ready=False):
        args = [self.tools["fake_partner"], "--host", P_ADDR, "--port", str(PORT), "--state", self.state,
                "--users", self.users, "--name", "primary", "--primary-role", "--quorum-guid", GUID,
                "--on-request", self.on_request, "--release-delay-ms", "500", "--vip", VIP, "--vip-dev", "eth0",
                "--vip-prefix", str(PREFIX), "--trace-level", "4"]
        self.primary_proc = self.P.popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=open(self.h.top + "/partner.stderr", "a"), env=self.pair.env(1))
        line = self.primary_proc.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit("the partner fake did not start in P: %r" % line)
        if ready:
            self.say("ready")

    def say(self, line):
        self.primary_proc.stdin.write((line + "\n").encode())
        self.primary_proc.stdin.flush()

    def power_on_primary(self, ready=True):
        self.P = self._host("primary", P_ADDR, "p")
        self.watch.monitor("P", self.P)
        self.start_primary(ready)

    def _standby(self, net_check):
        h = self.h
        os.makedirs(h.root + "/tmp", exist_ok=True)
        self.mgtd_log = h.top + "/mgtd.log"
        self.mgtd = self.S.popen([self.tools["fake_mgtd"], "--log", self.mgtd_log], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=h.env)
        expect(self.mgtd.stdout.readline() == b"ready\n", "the management daemon fake is ready on S")
        if self.core:
            self.tapecore = self.S.popen([self.tools["tapecore"]], env=h.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=open(h.top + "/tapecore.stderr", "w"))
            trace = h.root + "/var/log/brevan/tapecore.trace"
            expect(self.wait(lambda: "Completed Initialize TLE, ZAVivu Modules" in read(trace), 20),
                   "tapecore starts on S")
        pw = h.top + "/pw"
        with open(pw, "w") as f:
            f.write("password\n")
        os.chmod(pw, 0o600)
        r = self.S.run([self.tools["scl_register"], "--host", P_ADDR, "--server-name", "primary", "--machine",
                        "standby", "--user", "admin", "--password-file", pw], env=h.env)
        expect(r.returncode == 0, "S registered with P over the link: %r" % (r.stdout + r.stderr)[-300:])
        self._package()
        h.selfmon("create")
        h.selfmon("set", "debug_level=4")
        self.selfmon_fifo = h.top + "/selfmon.fifo"
        self.selfmon_run = self.S.popen([pwhome.Tools.selfmon, "run", self.selfmon_fifo], env=h.env,
                                        stdin=subprocess.DEVNULL)
        env = dict(RUN_ENV)
        if net_check:
            env["NONETWORKCHECK"] = "0"
        self.env = env
        rc, out, err = h.run([], env)
        expect(rc == 0, "the monitor starts on S (%d, %r)" % (rc, err[-300:]))

    def _package(self):
        src = self.h.top + "/pkg"
        os.makedirs(src)
        conf = '<?xml version="1.0"?>\n<Tessel version="1" name="primary"/>\n'
        if self.core:
            conf = ('<?xml version="1.0"?>\n<Tessel version="1" name="primary" inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100">%s<VirtualDevs><VirtualDev id="%d" '
                    'type="1" guid="0a0b0c0d-0000-4000-8000-000000000070" firstSector="0" lastSector="1023" '
                    'blockSize="512"><LocalDataSet kind="1"><PDevSection guid="%s" firstSector="2048" '
                    'lastSector="3071" seqNo="1" isLast="1"/></LocalDataSet></VirtualDev></VirtualDevs>'
                    '<SANClient name="h9" id="%d"><ResourceGroup><ResourceAssignment vid="%d" access="2"/>'
                    '</ResourceGroup></SANClient></Tessel>\n'
                    % (PHYSICAL, PARTNER_VID, DISK_GUID, PARTNER_CLIENT, PARTNER_VID))
        for name, text in (("brevan.conf", conf),
                           ("brevan.dat", '<?xml version="1.0"?>\n<DynamicInfo version="1" name="primary"/>\n'),
                           ("brevan.ssv", "")):
            with open(src + "/" + name, "w") as f:
                f.write(text)
        subprocess.run([self.h.home + "/bin/fopkg", src, "pack"], check=True, env=self.h.env)
        tmp = self.state + "/.static.conf"
        shutil.copyfile(src + "/fo.gz", tmp)
        os.rename(tmp, self.state + "/static.conf")

    def _fence_loop(self):
        fd = os.open(self.fence_fifo, os.O_RDWR)
        buf = b""
        while True:
            data = os.read(fd, 256)
            if not data:
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.fences.append((time.time(), line.decode()))
                if line == b"fence primary" and self.fence_action is not None:
                    self.fence_action()
                    self._reply("done\n")

    def _reply(self, text):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                fd = os.open(self.fence_reply, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.05)
                continue
            os.write(fd, text.encode())
            os.close(fd)
            return

    # Readers.
    def partner_devices(self):
        """The "vdev VID clients ..." lines S's core answers (code 11) for the takeover's file, or None."""
        fc = "%s/etc/primary/brevan.conf.FCconf" % self.h.home
        r = self.S.run([self.tools["load_drv"], "view", fc], env=self.h.env)
        return [l for l in r.stdout.splitlines() if l.startswith("vdev ")] if r.returncode == 0 else None

    def journal(self):
        return read(self.state + "/calls.log").splitlines()

    def role(self):
        return [l.split(" ", 2)[2] for l in self.journal() if l.split(" ")[1:2] == ["role"]]

    def heartbeats(self):
        return [l for l in self.journal() if " proc 300 " in l]

    def scripts(self):
        return [r["name"] for r in self.h.fakelog() if r["name"] in
                ("forceTakeOver", "preTakeOver", "IPaddr", "postTakeOver", "preReturnBack", "postReturnBack")]

    def quorum(self):
        return self.pair.decoded_state()

    def wait(self, pred, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                if pred():
                    return True
            except (subprocess.SubprocessError, OSError):
                pass
            time.sleep(0.1)
        ok = pred()
        if not ok:
            print("--- S trace (last lines):\n" + "\n".join(self.h.trace().splitlines()[-25:]))
            print("--- P journal (last lines):\n" + "\n".join(self.journal()[-15:]))
        return ok

    def wait_event(self, ident, seconds=TAKEOVER_BOUND + SLACK, after=0):
        return self.wait(lambda: ident in self.h.ids()[after:], seconds)

    def first_event(self, ident, after_time=0.0):
        return next((t for t, i in self.h.event_times() if i == ident and t >= after_time), None)

    def close(self):
        end = time.time()
        for proc in (self.ping, self.primary_proc):
            if proc and proc.poll() is None and proc.stdin:
                try:
                    proc.stdin.close()
                except OSError:
                    pass
        self.watch.stop()
        for host in self.hosts:
            host.power_off()
        self.end = end
        left = outer_addresses()
        expect(not left and not [l for l in sh("ip", "-o", "addr").stdout.splitlines() if NET + "." in l],
               "nothing of 10.77. left outside the hosts: %r" % left)
        err = read(self.h.top + "/stderr") + read(self.h.top + "/partner.stderr")
        expect("Sanitizer" not in err and "runtime error" not in err, "no sanitizer report in either root")

    def remove(self):
        shutil.rmtree(self.h.top, ignore_errors=True)


def check_no_overlap(pair):
    found = pair.watch.overlaps(pair.end)
    expect(not found, "the address never on P and S at once: %r" % found[:5])
    return found


# The start: 13000, the note of BVFCFORPCTO set (13824) and the copy of the primary's configuration (13002).
STARTUP_EVENTS = {13000, 13824, 13002, 40000}  # 40000: the emulation of the core on S starting
TAKEOVER_AFTER_SILENCE = [13820, 13820, 13800, 13800, 13800, 13800, 13800, 13800, 13800, 13801, 13825, 13826,
                          13823, 13815, 13009, 13812, 13809]


def takeover_checks(p, fault_at, forced, label):
    ids = p.h.ids()
    hand = 13823 if forced else 13803
    expect(in_order(ids, [13801, hand, 13009, 13812, 13809]), "%s: takeover events in order: %r" % (label, ids))
    expect(ids.count(13809) == 1 and ids.count(hand) == 1, "%s: one takeover, one %d" % (label, hand))
    names = p.scripts()
    want = (["forceTakeOver"] if forced else []) + ["preTakeOver", "IPaddr", "postTakeOver"]
    expect(names == want, "%s: the site scripts once each, in order: %r" % (label, names))
    expect(p.wait(p.S.holds, 10), "%s: %s on S" % (label, VIP))
    t = {"fault": fault_at, "detect": p.first_event(13801, fault_at), "hand": p.first_event(hand, fault_at),
         "takeover": p.first_event(13809, fault_at)}
    out = outage(ping_replies(p.ping_log), fault_at)
    t["outage"] = out
    if t["takeover"] is not None:
        took = t["takeover"] - fault_at
        print("%s: fault to 13809 %.1f s (detect %.1f, hand-shake %.1f, takeover %.1f), client outage %s s"
              % (label, took, (t["detect"] or fault_at) - fault_at, (t["hand"] or fault_at) - (t["detect"] or
                 fault_at), t["takeover"] - (t["hand"] or fault_at), "%.1f" % out if out else "-"))
        print("BENCH %s detect=%.2f hand=%.2f takeover=%.2f outage=%s" %
              (label, (t["detect"] or fault_at) - fault_at, (t["hand"] or fault_at) - (t["detect"] or fault_at),
               t["takeover"] - (t["hand"] or fault_at), "%.2f" % out if out else "nan"), flush=True)
        expect(took <= TAKEOVER_BOUND + (FENCE_ALLOWANCE if forced else 0), "%s: within the bound of the waits (%.1f s)"
               % (label, took))
    return t


def decoded_health(path):
    """The fields of a 1036-byte health record by the reader written from its byte offsets, or None."""
    if not os.path.exists(path):
        return None
    out = subprocess.run([sys.executable, SRC + "/tests/mgmtrpc/health_image.py", path], capture_output=True,
                         text=True, timeout=20)
    if out.returncode != 0:
        return {"error": out.stderr.strip()[-200:]}
    return dict((l.split(" ", 1) + [""])[:2] for l in out.stdout.splitlines())


def sent_health(p):
    """The record S last sent with procedure 301, as P's fake stored it."""
    return decoded_health("%s/received/health.%s" % (p.state, pwhome.NODE))


# What S changes in the primary's record when it hands the role back; every other field is P's own.
RETURN_FIELDS = {"failover_status": "1", "broadcast_arp": "1", "ip_reacquire": "1", "xml_modified": "0"}
SENDER_FIELDS = ("hb_update_time", "rpc_access_time")


def client_follows_s(p):
    mac = p.S.mac()
    expect(p.wait(lambda: len([r for r in ping_replies(p.ping_log) if r > time.time() - 1]) > 0, 15),
           "C's pings are answered after the takeover")
    neigh = p.C.run(["ip", "neigh", "show", VIP]).stdout
    expect(mac and mac in neigh, "C's neighbour entry is S's link-layer address %s: %r" % (mac, neigh))


# Scenarios.
def heartbeat(p):
    expect(p.wait(lambda: len(p.heartbeats()) >= 10, 40), "ten heartbeats over the link")
    conns = set(l.split(" conn ")[1].split()[0] for l in p.heartbeats()[:10] if " conn " in l)
    expect(len(conns) == 1, "on one connection: %r" % conns)
    expect(all(" secured 1 " in l for l in p.heartbeats()[:10]), "every heartbeat on the secured channel")
    ids = p.h.ids()
    expect(13000 in ids and set(ids) <= STARTUP_EVENTS, "13000 and the start-up's notes only: %r" % ids)
    expect(not [l for l in p.journal() if " proc 301 " in l], "no 301 while P reports status 1")
    # The fake's own rule: no non-loopback address outside a namespace a test made.
    r = sh(p.tools["fake_partner"], "--host", "10.77.0.9", "--state", p.h.top + "/refused", "--users", p.users,
           check=False)
    expect(r.returncode != 0 and "127.0.0.0/8" in r.stderr, "fake-partner refuses 10.77.0.9 in the outer "
           "namespace: %r" % r.stderr[-200:])


def poweroff(p):
    p.fence_action = lambda: None  # P is already off
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.P.power_off()
    fault_at = p.P.off_at
    expect(p.wait_event(13809), "the takeover completes")
    ids = p.h.ids()
    seq = [i for i in ids if i not in STARTUP_EVENTS]
    # The new client's connect to the vanished host times out: reported once per address (13101).
    reports = [e for e in p.h.events() if e[2] == 13101]
    expect(len(reports) <= 1 and all("(timeout)" in e[4][0] for e in reports), "at most one connect report: %r"
           % [e[4] for e in reports])
    seq = [i for i in seq if i != 13101]
    expect(seq == TAKEOVER_AFTER_SILENCE, "the events of a takeover after silence: %r" % seq)
    takeover_checks(p, fault_at, True, "power-off")
    expect([l for _, l in p.fences] == ["fence primary"], "the fence asked once: %r" % p.fences)
    expect(p.watch.quorum_seen[:3] == [1, 4, 3], "quorum 1, 4, then 3: %r" % p.watch.quorum_seen)
    client_follows_s(p)
    if p.core:
        want = ["vdev %d clients %d" % (PARTNER_VID, PARTNER_CLIENT)]
        expect(p.partner_devices() == want, "S's core holds the partner's device with its client: %r"
               % p.partner_devices())
    return fault_at


def crash_fence(p):
    p.fence_action = p.P.power_off
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    fault_at = time.time()
    child = children(p.primary_proc.pid)
    os.kill(child[0] if child else p.primary_proc.pid, signal.SIGKILL)
    expect(p.wait_event(13809), "the takeover completes")
    expect(p.P.off_at is not None, "the fence powered P off")
    t = takeover_checks(p, fault_at, True, "crash-fence")
    if p.P.off_at and t["takeover"]:
        expect(p.P.off_at < t["takeover"], "P was off before S took the address")
    trace = p.h.trace()
    expect("refused" in trace.lower() or "ECONNREFUSED" in trace, "S's connects are refused")


def crash_no_fence(p):
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    fault_at = time.time()
    child = children(p.primary_proc.pid)
    os.kill(child[0] if child else p.primary_proc.pid, signal.SIGKILL)
    expect(p.wait_event(13809), "the forced takeover completes without a fence")
    expect(p.wait(p.S.holds, 10), "S holds the address")
    expect(p.P.holds(), "P, never fenced, still holds it")
    return fault_at


def partition_release(p):
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.P.cut()
    fault_at = time.time()
    expect(p.wait_event(13809), "the takeover completes")
    ids = p.h.ids()
    expect(ids.count(13803) == 1 and 13823 not in ids, "one 13803, no 13823: %r" % ids)
    role = p.role()
    expect(in_order(role, ["request by quorum: release", "quorum 5", "quorum 3", "released"]),
           "P's fake saw 4 on the disk, wrote 5, released and wrote 3: %r" % role)
    takeover_checks(p, fault_at, False, "partition")
    # The fake answers 4 within a poll or two: the poll may miss it, its journal did not (above).
    seen = p.watch.quorum_seen
    expect(in_order([1, 4, 5, 3], seen) and seen[-2:] == [5, 3], "quorum 1, 4, 5, 3 in that order: %r" % seen)
    before = len(p.journal())
    p.P.heal()
    expect(p.wait(lambda: len([l for l in p.journal()[before:] if " proc 300 " in l]) >= 3, 30),
           "after the heal S's heartbeats reach P again")
    expect(not p.P.holds() and p.quorum() == 3, "P stays passive and the disk says 3")
    # A primary that reports 3 itself is not told 3 again.
    expect(sent_health(p) is None, "S sent P no record: %r" % sent_health(p))
    expect(p.S.holds() and p.h.ids().count(13809) == 1, "S keeps the role")


def partition_confirm(p):
    p.fence_action = p.P.power_off
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.P.cut()
    fault_at = time.time()
    expect(p.wait_event(13809), "the takeover completes")
    expect(p.P.off_at is not None, "the fence powered P off")
    takeover_checks(p, fault_at, True, "confirm")
    expect("request by quorum: confirm" in p.role(), "P's fake confirmed: %r" % p.role())


def isolated_secondary(p):
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.S.cut()
    expect(p.wait_event(13821, TAKEOVER_BOUND + SLACK), "S finds its own network down (13821)")
    time.sleep(5)  # the rule must hold over further heartbeats, not only the first
    ids = p.h.ids()
    expect(ids.count(13821) == 1 and 13809 not in ids, "13821 once, no takeover: %r" % ids)
    expect(p.quorum() == 1 and p.watch.quorum_seen == [1], "S never wrote 4: %r" % p.watch.quorum_seen)
    expect(p.P.holds() and not p.S.holds(), "the address stays on P")
    count = len(ids)
    before = len(p.heartbeats())
    p.S.heal()
    expect(p.wait(lambda: len(p.heartbeats()) >= before + 3, 30), "heartbeats answer again after the heal")
    expect(p.h.ids()[count:] == [], "no further event: %r" % p.h.ids()[count:])


def quorum_lost(p):
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.P.power_off()
    expect(p.wait_event(13822), "S reports the quorum disk unusable (13822)")
    time.sleep(5)
    ids = p.h.ids()
    expect(ids.count(13822) == 1 and 13809 not in ids and 13823 not in ids, "13822 once, no takeover: %r" % ids)
    expect(p.quorum() == 1 and p.watch.quorum_seen == [1], "S never wrote the quorum byte: %r"
           % p.watch.quorum_seen)
    expect(not p.S.holds(), "nobody holds the address")


def wrong_secret(p):
    # The start copy needs the right secret, and the monitor keeps the one it read: the two sides are
    # made to disagree once it runs, by P's server restarting with another secret for S in its
    # registry, so that the heartbeat's new secure session fails.
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the secret is spoiled")
    child = children(p.primary_proc.pid)
    os.kill(child[0] if child else p.primary_proc.pid, signal.SIGKILL)
    p.primary_proc.wait(timeout=20)
    reg = bytearray(open(p.state + "/machines", "rb").read())
    expect(len(reg) == REGISTRY_RECORD_BYTES, "one machine in P's registry")
    reg[REGISTRY_SECRET_AT] ^= 0x01
    with open(p.state + "/machines", "wb") as f:
        f.write(reg)
    p.start_primary()
    expect(p.wait_event(13309, 40), "13309 for the wrong secret")
    time.sleep(5)
    ids = p.h.ids()
    expect(ids.count(13309) == 1 and 13809 not in ids and 13801 not in ids, "13309 once, no takeover: %r" % ids)
    expect(p.P.holds() and not p.S.holds(), "the address stays on P")


def failback(p):
    poweroff(p)
    expect(sent_health(p) is None, "S sent P no record while P was off")
    before = len(p.h.ids())
    powered_on = time.time()
    p.power_on_primary(ready=True)
    expect(p.wait_event(13816, 60 + SLACK, before), "the failback completes (13816)")
    new = p.h.ids()[before:]
    expect(in_order(new, [13811, 13808, 13805, 13814, 13009, 13816]), "failback events in order: %r" % new)
    pkg = p.h.top + "/quorum-package"
    p.pair.console(0, "label", "package", "read", "guid:" + GUID_HEX, pkg)
    stg = "%s/etc/primary/fostg.gz" % p.h.home
    expect(os.path.exists(pkg) and os.path.exists(stg) and read(pkg) == read(stg), "the package in the quorum area")
    expect(subprocess.run(["gunzip", "-t", pkg], capture_output=True).returncode == 0, "gunzip accepts it")
    update = p.state + "/received/update.1"
    names = sorted(tarfile.open(update).getnames()) if os.path.exists(update) else []
    expect(names == ["brevan.conf", "brevan.dat", "brevan.ssv"], "P received update.1: %r" % names)
    sent, own = sent_health(p), decoded_health(p.state + "/health")
    expect(sent is not None and {k: sent.get(k) for k in RETURN_FIELDS} == RETURN_FIELDS,
           "S sent the record back with status 1, the announce and re-take flags set: %r" % sent)
    stamp = int(sent.get("rpc_access_time", "0")) if sent and "error" not in sent else 0
    expect(int(powered_on) <= stamp <= time.time() + 1, "its access time is the send's (%d)" % stamp)
    rest = [k for k in (own or {}) if k not in RETURN_FIELDS and k not in SENDER_FIELDS]
    expect(own is not None and sent is not None and rest and all(sent.get(k) == own[k] for k in rest),
           "every other field is P's own record: %r" % [(k, sent.get(k), own[k]) for k in rest
                                                        if sent and sent.get(k) != own[k]])
    expect(p.wait(p.P.holds, 20) and not p.S.holds(), "P holds the address again, S not")
    expect(p.wait(lambda: p.quorum() == 1, 20), "the quorum disk says 1")
    expect(p.watch.quorum_seen[-2:] == [3, 1], "quorum 3, then 1 after the failback: %r" % p.watch.quorum_seen)
    names = p.scripts()
    expect(names[-3:] == ["preReturnBack", "IPaddr", "postReturnBack"], "failback scripts in order: %r" % names)
    # P's fake announces nothing: C's entry for S goes stale and is resolved anew.
    mac = p.P.mac()
    expect(p.wait(lambda: mac in p.C.run(["ip", "neigh", "show", VIP]).stdout, SLACK),
           "C's neighbour entry is P's link-layer address %s again (S's %s): %r"
           % (mac, p.S.mac(), p.C.run(["ip", "neigh"]).stdout))
    resolved = time.time()
    expect(p.wait(lambda: [r for r in ping_replies(p.ping_log) if r > resolved], 10), "C's pings answered by P")
    expect(p.partner_devices() == [], "the partner's device left S's core: %r" % p.partner_devices())


def monitors_of(host):
    """Outer pids of the monitor's processes (the daemon and any updater) on a host."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/pid" % d) != os.readlink("/proc/%d/ns/pid" % host.holder):
                continue
            if os.path.basename(os.readlink("/proc/%s/exe" % d)) == "pairwatch":
                out.append(int(d))
        except OSError:
            pass
    return out


def kill_monitor(p, label):
    """SIGKILL to the daemon; its orphaned updaters must stop by themselves."""
    pids = monitors_of(p.S)
    inner = p.h.daemon_pid()
    daemon = [x for x in pids if read("/proc/%d/status" % x).split("NSpid:")[1].split("\n")[0].split()[-1]
              == str(inner)]
    expect(daemon, "%s: the daemon found (%d in S)" % (label, inner))
    for x in daemon:
        os.kill(x, signal.SIGKILL)
    killed = time.time()
    rest = [x for x in pids if x not in daemon]
    gone = p.wait(lambda: not [x for x in rest if pwhome.alive(x)], 20 + 5)
    expect(gone, "%s: the orphaned updaters %r exit (%.1f s)" % (label, rest, time.time() - killed))
    rc, out, err = p.h.run([], p.env)
    expect(rc == 0, "%s: the monitor starts again (%d, %r)" % (label, rc, err[-200:]))


def s_adds(p):
    spans = p.watch.intervals(time.time())
    return spans.get("S", [])


def monitor_restart(p):
    p.fence_action = lambda: None
    # Without the configuration node every load attempt fails, which holds the takeover at its device
    # step for the six attempts: the window the restart is made in.
    os.unlink(p.h.root + "/dev/bvdev/kbvconf")
    expect(p.wait(lambda: len(p.heartbeats()) >= 3, 30), "heartbeats before the fault")
    p.P.power_off()
    expect(p.wait(lambda: "addPrimary attempt 2" in p.h.trace(), TAKEOVER_BOUND + SLACK),
           "the takeover reaches its device step (state 3 written)")
    expect(p.quorum() == 3 and not p.S.holds(), "state 3 on the disk, the address not yet taken")
    kill_monitor(p, "before the address")
    expect(p.wait(lambda: p.S.holds() and 13809 in p.h.ids(), TAKEOVER_BOUND + SLACK),
           "the restarted monitor completes the takeover")
    expect(p.wait(lambda: "postTakeOver" in p.scripts(), 10), "the takeover's scripts ran")
    done, before = p.h.ids().count(13809), len(p.h.ids())
    kill_monitor(p, "holding the role")
    # The resumed takeover first asks the vanished primary twice with the start's longer budget (15 s),
    # then finds state 3 on the disk (13848) and completes again. Waiting on the events, not the trace:
    # the killed monitor's own lines would pass a trace wait before the new one writes any.
    expect(p.wait(lambda: p.h.ids().count(13809) > done, 2 * TAKEOVER_BOUND + SLACK),
           "the restarted monitor resumes the takeover and completes it")
    resumed = p.h.ids()[before:]
    expect(in_order(resumed, [13000, 13848, 13809]), "resumed with the primary already down: %r" % resumed)
    expect(p.wait(lambda: "wait for next run" in p.h.trace().rsplit("Failover Module Started", 1)[-1], 10),
           "and goes on with its loop")
    time.sleep(3)  # a few heartbeats while holding the role
    expect(p.S.holds(), "S holds the address")
    spans = s_adds(p)
    expect(len(spans) == 1, "the address added on S exactly once: %r" % spans)
    expect(p.quorum() == 3, "the disk says 3")


SCENARIOS = {
    "monitor_restart": (monitor_restart, {}),
    "heartbeat": (heartbeat, {}),
    "poweroff": (poweroff, {"core": True}),
    "crash_fence": (crash_fence, {}),
    "crash_no_fence": (crash_no_fence, {"fence": False}),
    "partition_release": (partition_release, {}),
    "partition_confirm": (partition_confirm, {"on_request": "confirm"}),
    "isolated_secondary": (isolated_secondary, {"net_check": True}),
    "quorum_lost": (quorum_lost, {"quorum_fault": True}),
    "wrong_secret": (wrong_secret, {}),
    "failback": (failback, {"core": True}),
}


def run(name, tools):
    body, kw = SCENARIOS[name]
    p = Pair(tools, **kw)
    try:
        body(p)
    finally:
        p.close()
        found = p.watch.overlaps(p.end)
        if name == "crash_no_fence":
            expect(found, "without a fence the checker flags the overlap: %r" % found[:3])
        else:
            check_no_overlap(p)
        if failures:
            print("the roots are kept under %s" % p.h.top)
        else:
            p.remove()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--host-init":
        host_init(sys.argv[2])
        return
    isolate.enter()
    name = sys.argv[1]
    if name not in SCENARIOS:
        sys.exit("unknown scenario %r; one of %s" % (name, ", ".join(SCENARIOS)))
    pwhome.Tools.pairwatch, pwhome.Tools.selfmon, pwhome.Tools.mgr_fake = sys.argv[2:5]
    keys = ("fake_partner", "scl_register", "san_tree", "stordev", "fake_mgtd", "tapecore", "load_drv")
    tools = dict(zip(keys, sys.argv[5:12]))
    run(name, tools)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
