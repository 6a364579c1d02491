#!/usr/bin/env python3
"""End-to-end test of trapsentry with net-snmp's snmptrap and snmpinform as the peer.

Runs inside a private network namespace (unshare -n, lo up), so the daemon's wildcard bind reaches
loopback only. Everything the daemon writes lands in a private system root, product home and
persistent directory; the outside programs are the fakes of tools/trapsentry-fakes.

Usage: e2e.py TRAPSENTRY SOURCE_DIR   (exit 77: no network namespace available here)
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evfile_check  # noqa: E402
import netns  # noqa: E402
import report_check  # noqa: E402
import snmpber as ber  # noqa: E402

PORT, PORT_TCP, PORT_F, PORT_BG = 11162, 11164, 11163, 11165
ENGINE = "0x80001f8880c0ffee01"
VERSION = subprocess.run(["net-snmp-config", "--version"], capture_output=True, text=True).stdout.strip()
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
ARRAY_ENT = "1.3.6.1.4.1.1123.4.300"
ARRAY_VAR = ARRAY_ENT + ".1.1."
BROCADE_TRAP = "1.3.6.1.4.1.1588.2.1.1.1.0.4"
BROCADE_VAR = "1.3.6.1.4.1.1588.2.1.1.1.3.1."
FRU_TRAP = "1.3.6.1.4.1.289.0.9"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, what, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except FileNotFoundError:
        return ""


class Syslog:
    """The Unix datagram socket <root>/dev/log, read by a thread (a full socket would block the
    daemon, as a stuck system logger would); each datagram as (facility, severity, ident, text)."""

    MARK = "drain mark "

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.lines = []
        self.bad = []
        self.marks_sent = 0
        self.mark_seen = None
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.sock.recv(65536).decode("utf-8", "surrogateescape")
            if data.startswith(self.MARK):
                with self.lock:
                    self.mark_seen = data
                continue
            m = re.match(r"<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) (\S+?)\[(\d+)\]: (.*)\Z", data, re.S)
            with self.lock:
                if m:
                    pri = int(m.group(1))
                    self.lines.append((pri >> 3, pri & 7, m.group(3), m.group(5)))
                else:
                    self.bad.append(data)

    def drain(self):
        # A datagram of our own queued behind the daemon's: once the thread has read it, it has read
        # every datagram sent before.
        self.marks_sent += 1
        mark = "%s%d" % (self.MARK, self.marks_sent)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.sendto(mark.encode(), self.path)
        s.close()

        def read_up_to_mark():
            with self.lock:
                return self.mark_seen == mark
        wait_for(read_up_to_mark, "the syslog reader")
        with self.lock:
            check(not self.bad, "malformed syslog datagrams %r" % self.bad)
            return list(self.lines)


class Env:
    def __init__(self, binary, source):
        self.binary = binary
        self.top = tempfile.mkdtemp(prefix="trapsentry-e2e.")
        self.root = os.path.join(self.top, "root")
        self.home = os.path.join(self.top, "home")
        self.persist = os.path.join(self.top, "persist")
        self.fakelog = os.path.join(self.top, "fakes")
        self.confdir = os.path.join(self.top, "conf")
        for d in (self.root + "/dev", self.root + "/tmp", self.root + "/var/log/brevan", self.home + "/etc",
                  self.persist, self.fakelog, self.confdir):
            os.makedirs(d)
        os.chmod(self.root + "/tmp", 0o1777)
        with open(self.home + "/etc/critevnt.xml", "w") as f:
            f.write('<events>\n  <event code="6200" level="1"/>\n  <event code="7100" level="3"/>\n</events>\n')
        self.fakes = os.path.join(source, "tools", "trapsentry-fakes")
        self.evlog = os.path.join(source, "tests", "evlog")
        self.syslog = Syslog(self.root + "/dev/log")
        self.env = dict(os.environ, BVROOT=self.root, BVHOME=self.home, SNMP_PERSISTENT_DIR=self.persist,
                        SNMPCONFPATH=self.confdir, MIBS="", TS_FAKE_LOG=self.fakelog,
                        PATH=self.fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.peer_env = dict(os.environ, MIBS="", SNMPCONFPATH=self.confdir,
                             SNMP_PERSISTENT_DIR=os.path.join(self.top, "peer-persist"))
        self.procs = []

    def conf(self, name, text):
        path = os.path.join(self.confdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, args, tag):
        out = open(os.path.join(self.top, tag + ".out"), "wb")
        err = open(os.path.join(self.top, tag + ".err"), "wb")
        p = subprocess.Popen([self.binary] + args, env=self.env, stdout=out, stderr=err)
        p.tag = tag
        self.procs.append(p)
        return p

    def out(self, tag):
        return read(os.path.join(self.top, tag + ".out"))

    def err(self, tag):
        return read(os.path.join(self.top, tag + ".err"))

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        bg = read(self.top + "/bg.pid").strip()  # the background daemon is no child of ours
        if bg and os.path.exists("/proc/" + bg) and "trapsentry" in read("/proc/%s/cmdline" % bg):
            os.kill(int(bg), signal.SIGKILL)

    # --- what the daemon has done so far --------------------------------------------------------
    def records(self):
        """(pid, type, category, id, source, text, [params]) by the independent event-log reader."""
        path = self.root + "/var/log/brevan/events.log"
        if not os.path.exists(path):
            return []
        r = subprocess.run([sys.executable, self.evlog + "/evlog_read.py", path], capture_output=True, text=True)
        check(r.returncode == 0, "event log unreadable: " + r.stderr)
        out = []
        for line in r.stdout.splitlines():
            f = line.split("|")
            dec = lambda h: bytes.fromhex(h).decode("utf-8", "surrogateescape")  # noqa: E731
            out.append((int(f[0]), f[1], int(f[2]), int(f[3]), dec(f[4]), dec(f[5]), [dec(x) for x in f[7:]]))
        return out

    def event_files(self):
        return sorted(f for f in os.listdir(self.root + "/tmp") if f.startswith("marlow-eventlog-"))

    def calls(self, prog):
        return sorted((f for f in os.listdir(self.fakelog) if re.fullmatch(prog + r"\.\d+\.argv", f)),
                      key=lambda f: int(f.split(".")[1]))

    def report(self):
        return read(self.home + "/report/critevnt/RA9000_alert_report")

    def handler_text(self, which="array"):
        return read(os.path.join(self.top, "handler-%s.txt" % which))

    def snapshot(self, tag):
        self.syslog.drain()
        return {"records": len(self.records()), "files": self.event_files(), "report": self.report(),
                "prints": print_lines(self.err(tag)), "syslog": len(self.syslog.lines),
                "handler": (self.handler_text("array"), self.handler_text("brocade")), "receiver": self.calls("eventreceiver"),
                "snmpget": self.calls("snmpget")}

    # --- the peer ---------------------------------------------------------------------------------
    def snmp(self, tool, args, timeout=20):
        return subprocess.run(["/usr/bin/" + tool] + args, env=self.peer_env, capture_output=True, text=True,
                              timeout=timeout)

    def send_udp(self, data, port=PORT):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(data, ("127.0.0.1", port))
        s.close()


def print_lines(err):
    """The trap lines of the print channel (library log on stderr), not the start-up line."""
    return len([ln for ln in err.split("\n") if re.match(STAMP + " ", ln) and "UCD-snmp version" not in ln])


def nothing_since(env, before, tag, what, prints=1, exact=True, ignore=()):
    """Nothing but `prints` trap lines (the settle marker's, by default) on the print and syslog channels."""
    after = env.snapshot(tag)
    for key in ("records", "files", "report", "handler", "receiver", "snmpget"):
        if key in ignore:
            continue
        check(after[key] == before[key], "%s: %s changed (%r -> %r)" % (what, key, before[key], after[key]))
    for key in ("prints", "syslog"):
        if key in ignore:
            continue
        n = after[key] - before[key]
        check(n == prints if exact else n <= prints, "%s: %d %s lines, expected %s%d" %
              (what, n, key, "" if exact else "at most ", prints))


def port_open(port, tcp=False):
    table = "/proc/net/tcp" if tcp else "/proc/net/udp"
    want = ":%04X " % port
    return any(want in ln.split()[1] + " " for ln in read(table).split("\n")[1:] if ln.strip())


def array_trap_args(code="6200", label="label-1", nvars=8, uptime="12345", community="public"):
    values = [("a", "10.0.0.5"), ("s", "host-1"), ("s", label + "  "), ("s", code), ("s", "2024-01-02 03:04"),
              ("s", "Disk failed"), ("s", "disk  "), ("s", "subsys-A")]
    args = ["-v", "1", "-c", community, "127.0.0.1:%d" % PORT, ARRAY_ENT, "127.0.0.7", "6", "1", uptime]
    for i, (t, v) in enumerate(values[:nvars], 1):
        args += [ARRAY_VAR + str(i), t, v]
    return args


def brocade_trap_args(community="public"):
    return ["-v", "2c", "-c", community, "127.0.0.1:%d" % PORT, "", BROCADE_TRAP,
            BROCADE_VAR + "1", "i", "17", BROCADE_VAR + "2", "s", "Jan 02 03:04:05", BROCADE_VAR + "3", "i", "2",
            BROCADE_VAR + "4", "i", "1", BROCADE_VAR + "5", "s", "Port 3 offline"]


def fru_trap_args(user, auth, priv, level="authPriv", passphrase="authpass123"):
    args = ["-v", "3", "-e", ENGINE, "-u", user, "-l", level]
    if level != "noAuthNoPriv":
        args += ["-a", "SHA", "-A", passphrase]
    if level == "authPriv":
        args += ["-x", priv, "-X", "privpass123"]
    return args + ["127.0.0.1:%d" % PORT, "", FRU_TRAP, "1.3.6.1.4.1.289.2.1.1.2.1", "i", "3",
                   "1.3.6.1.4.1.289.2.1.1.2.2", "i", "4", "1.3.6.1.4.1.289.2.1.1.2.3", "s", "switch-9",
                   "1.3.6.1.4.1.289.2.1.1.2.4", "x", "1000080088a00c11"]


def main_conf(env, extra=""):
    return env.conf("main.conf", (
        "trapCommunity public\n"
        "traphandle %s.0.1 %s/trapcopy %s/handler-array.txt\n"
        "traphandle %s %s/trapcopy %s/handler-brocade.txt\n"
        "createUser -e %s shaaes SHA authpass123 AES privpass123\n"
        "createUser -e %s shades SHA authpass123 DES privpass123\n" % (
            ARRAY_ENT, env.fakes, env.top, BROCADE_TRAP, env.fakes, env.top, ENGINE, ENGINE)) + extra)


def test_array_v1(env):
    before = env.snapshot("main")
    r = env.snmp("snmptrap", array_trap_args())
    check(r.returncode == 0, "snmptrap failed: " + r.stderr)
    wait_for(lambda: len(env.calls("eventreceiver")) > len(before["receiver"]), "the receiver call")
    wait_for(lambda: len(env.handler_text()) > len(before["handler"][0]), "the handler's input")

    recs = env.records()[before["records"]:]
    check(len(recs) == 1, "one event-log record, got %r" % recs)
    pid, typ, cat, ident, source, text, params = recs[0]
    check((typ, cat, ident, source, text) == ("C", 0, 11787, "", "RA9000 Alert"), "record %r" % (recs[0],))
    check(params == ["[RA9000 Event: 6200] [label-1] reported [Disk failed] for subsystem [subsys-A], "
                     "component type [disk]"], "record argument %r" % params)

    report = env.report()[len(before["report"]):]
    check(report.count("**** WARNING: label-1 reported a critical error. ****\n\n") == 1, "report %r" % report)
    check("\n Address: 127.0.0.1\n Host: host-1\n Device Label: label-1\n Event code: 6200\n" in report,
          "report text %r" % report)

    files = [f for f in env.event_files() if f not in before["files"]]
    check(len(files) == 1, "one event file, got %r" % files)
    path = env.root + "/tmp/" + files[0]
    values = evfile_check.check(path, "array")
    check(values["Description"] == "deviceHostIP=10.0.0.5; deviceHostName=host-1; deviceUserLabel=label-1; "
          "deviceErrorCode=6200; eventTime=2024-01-02 03:04; trapDescription=Disk failed; componentType=disk; "
          "componentLocation=subsys-A;", "Description %r" % values["Description"])
    call = env.calls("eventreceiver")[-1]
    check(read(env.fakelog + "/" + call) == path + "\n--no_event\n", "receiver argv %r" % read(env.fakelog + "/" + call))
    check(read(env.fakelog + "/" + call.replace(".argv", ".env")) == "BVHOME=%s\n" % env.home, "receiver BVHOME")

    err = env.err("main")
    plain = (STAMP + r" 127\.0\.0\.7 \[127\.0\.0\.7\]: iso\.3\.6\.1\.4\.1\.1123\.4\.300\n"
             r"\tEnterprise Specific Trap \(1\) Uptime: 0:02:03\.45\n"
             r"iso\.3\.6\.1\.4\.1\.1123\.4\.300\.1\.1\.1 = IpAddress: 10\.0\.0\.5\t")
    check(re.search(plain, err), "plain-layout print line in %r" % err[-600:])

    expected = ("127.0.0.1\n127.0.0.1\n"
                "iso.3.6.1.2.1.1.3.0 0:0:02:03.45\n"
                "iso.3.6.1.6.3.1.1.4.1.0 iso.3.6.1.4.1.1123.4.300.0.1\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.1 10.0.0.5\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.2 \"host-1\"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.3 \"label-1  \"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.4 \"6200\"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.5 \"2024-01-02 03:04\"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.6 \"Disk failed\"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.7 \"disk  \"\n"
                "iso.3.6.1.4.1.1123.4.300.1.1.8 \"subsys-A\"\n"
                "iso.3.6.1.6.3.18.1.3.0 127.0.0.7\n"
                "iso.3.6.1.6.3.18.1.4.0 \"public\"\n"
                "iso.3.6.1.6.3.1.1.4.3.0 iso.3.6.1.4.1.1123.4.300\n")
    got = env.handler_text()[len(before["handler"][0]):]
    check(got == expected, "handler input:\n%s\nexpected:\n%s" % (got, expected))

    lines = env.syslog.drain()
    check(any(f == 16 and s == 6 and t == "Starting snmptrapd " + VERSION for f, s, _, t in lines),
          "local0.info start line in %r" % lines[:3])
    check(any(f == 16 and s == 4 and t.startswith("127.0.0.7: Enterprise Specific Trap (1) Uptime: 0:02:03.45, ")
              for f, s, _, t in lines), "v1 channel line at warning")
    check(any(f == 16 and s == 3 and t.startswith("RA9000 Event occurred on: ") for f, s, _, t in lines),
          "RA9000 line at error")
    check(all(ident == "snmptrapd" for _, _, ident, _ in lines), "syslog identity")


FORGED = "\n**** WARNING: forged\r\t\x01\x1b[2J\x7f"


def shown(text):
    """Trap text as the outputs must carry it: bytes below 20h and from 7Fh up escaped, all else as it is."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(named.get(c, "\\x%02x" % ord(c) if ord(c) < 0x20 or ord(c) >= 0x7f else c) for c in text)


def quoted(text):
    """A label inside the EventID's double quotes: a quote or a backslash gets a backslash before it."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def test_forged_text(env):
    """Text variables holding line ends and other control bytes, in a v1 and a v2c array alert."""
    for version in ("1", "2c"):
        before = env.snapshot("main")
        label = "lbl-v%s%s" % (version, FORGED)
        values = [("a", "10.0.0.5"), ("s", "host" + FORGED), ("s", label), ("s", "6200"), ("s", "t" + FORGED),
                  ("s", "alert" + FORGED), ("x", "63 00 64"), ("s", "sub\nStorage subsystem: forged")]
        args = ["-v", version, "-c", "public", "127.0.0.1:%d" % PORT]
        args += [ARRAY_ENT, "127.0.0.7", "6", "1", "100"] if version == "1" else ["", ARRAY_ENT + ".0.1"]
        for i, (t, v) in enumerate(values, 1):
            args += [ARRAY_VAR + str(i), t, v]
        r = env.snmp("snmptrap", args)
        check(r.returncode == 0, "snmptrap v%s: %s" % (version, r.stderr))
        wait_for(lambda: len(env.calls("eventreceiver")) > len(before["receiver"]), "the v%s receiver call" % version)

        try:
            entries = report_check.entries(env.report())
        except ValueError as e:
            raise Failure("v%s report: %s" % (version, e))
        want = {"label": shown(label), "Host": shown("host" + FORGED), "Device Label": shown(label),
                "Event code": "6200", "Alert text": shown("alert" + FORGED), "Component type": "c\\x00d",
                "Storage subsystem": "sub\\nStorage subsystem: forged"}
        check(entries and entries[-1] == want, "v%s report entry %r" % (version, entries[-1:]))

        recs = env.records()[before["records"]:]
        check(len(recs) == 1 and recs[0][6] == [
            "[RA9000 Event: 6200] [%s] reported [%s] for subsystem [%s], component type [c\\x00d]" %
            (shown(label), shown("alert" + FORGED), "sub\\nStorage subsystem: forged")], "v%s record %r" % (version, recs))

        files = [f for f in env.event_files() if f not in before["files"]]
        check(len(files) == 1, "v%s: one event file" % version)
        try:
            values = evfile_check.check(env.root + "/tmp/" + files[0], "array")
        except ValueError as e:
            raise Failure("v%s event file: %s" % (version, e))
        check(values["EventID"].endswith('.DeviceID="%s"' % quoted(shown(label))),
              "v%s EventID %r" % (version, values["EventID"]))
        check(values["Description"] == (
            "deviceHostIP=10.0.0.5; deviceHostName=%s; deviceUserLabel=%s; deviceErrorCode=6200; eventTime=%s; "
            "trapDescription=%s; componentType=c\\x00d; componentLocation=sub\\nStorage subsystem: forged;" %
            (shown("host" + FORGED), shown(label), shown("t" + FORGED), shown("alert" + FORGED))),
            "v%s Description %r" % (version, values["Description"]))
        lines = [t for _, s, _, t in env.syslog.drain() if s == 3 and t.startswith("RA9000 ")]
        check(lines and "\n Device Label: %s\n" % shown(label) in lines[-1], "v%s syslog %r" % (version, lines[-1:]))


RECEIVE_BUFFER = 4 << 20  # what the daemon asks for its trap socket


def udp_socket(port):
    """(bytes waiting, datagrams dropped) of the UDP socket bound to port, from /proc/net/udp."""
    for ln in read("/proc/net/udp").split("\n")[1:]:
        f = ln.split()
        if len(f) > 12 and f[1].endswith(":%04X" % port):
            return int(f[4].split(":")[1], 16), int(f[12])
    raise Failure("no UDP socket on port %d" % port)


def test_receive_buffer(env):
    r = subprocess.run(["ss", "-uamnH", "sport = :%d" % PORT], capture_output=True, text=True)
    m = re.search(r"\brb(\d+)\b", r.stdout)
    check(m, "ss shows no receive buffer: %r" % r.stdout)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, 33, RECEIVE_BUFFER)  # SO_RCVBUFFORCE
        want = RECEIVE_BUFFER
    except PermissionError:
        want = min(RECEIVE_BUFFER, int(read("/proc/sys/net/core/rmem_max")))
    probe.close()
    check(int(m.group(1)) == 2 * want, "receive buffer %s, expected twice %d" % (m.group(1), want))
    told = "the trap socket's receive buffer is %d bytes, not %d" % (want, RECEIVE_BUFFER) in env.err("main")
    check(told == (want < RECEIVE_BUFFER), "the warning about a limited receive buffer")


def test_burst(env):
    """300 alerts while the receiver of the first is held: the daemon takes the others in (its socket
    is emptied each time, whatever its size), then every one gets its record, event file and call."""
    n = 300
    before = env.snapshot("main")
    dropped = udp_socket(PORT)[1]
    gate = env.fakelog + "/eventreceiver.gate"
    open(gate, "w").close()
    pdus = []
    for i in range(n):
        values = [ber.octets(bytes([10, 0, 0, 5]), ber.IPADDRESS), ber.octets("host-1"), ber.octets("burst-%03d" % i),
                  ber.octets("7100"), ber.octets("t0"), ber.octets("Disk failed"), ber.octets("disk"),
                  ber.octets("sub")]
        # specific trap 2: no traphandle matches, the classification takes any array trap
        pdus.append(ber.v1_trap("public", ARRAY_ENT, bytes([127, 0, 0, 7]), 6, 2, 100,
                                [(ARRAY_VAR + str(k), v) for k, v in enumerate(values, 1)]))
    try:
        for start in range(0, n, 50):
            for d in pdus[start:start + 50]:
                env.send_udp(d)
            wait_for(lambda: udp_socket(PORT)[0] == 0,
                     "the daemon to take in traps %d to %d while the receiver is held" % (start, start + 49))
        check(env.calls("eventreceiver") == before["receiver"], "the receiver was held")
    finally:
        os.unlink(gate)
    wait_for(lambda: len(env.calls("eventreceiver")) - len(before["receiver"]) >= n, "%d receiver calls" % n,
             timeout=100)
    check(udp_socket(PORT)[1] == dropped, "datagrams dropped at the socket")

    labels = ["burst-%03d" % i for i in range(n)]
    recs = env.records()[before["records"]:]
    check(len(recs) == n, "%d event-log records, not %d" % (len(recs), n))
    check(all(r[1:6] == ("I", 0, 11784, "", "RA9000 Alert") for r in recs), "level-3 records")
    got = [re.search(r"\] \[(burst-\d+)\] reported", r[6][0]).group(1) for r in recs]
    check(got == labels, "records out of order or missing: %r" % got[:5])
    files = [f for f in env.event_files() if f not in before["files"]]
    check(len(files) == n, "%d event files, not %d" % (len(files), n))
    calls = env.calls("eventreceiver")[len(before["receiver"]):]
    check(len(calls) == n, "%d receiver calls, not %d" % (len(calls), n))
    for label, call in zip(labels, calls):
        path = read(env.fakelog + "/" + call).split("\n")[0]
        try:
            values = evfile_check.check(path, "array", slack=120)
        except ValueError as e:
            raise Failure("%s: %s" % (label, e))
        check(values["EventID"].endswith('.DeviceID="%s"' % label), "receiver call for %s got %s" % (label, path))


def test_brocade_v2c(env, community="tarnod"):
    before = env.snapshot("main")
    stray = "/tmp/switch_trap.txt"
    stray_before = os.stat(stray).st_mtime if os.path.exists(stray) else None
    r = env.snmp("snmptrap", brocade_trap_args())
    check(r.returncode == 0, "snmptrap failed: " + r.stderr)
    wait_for(lambda: len(env.calls("eventreceiver")) > len(before["receiver"]), "the Brocade receiver call")

    gets = env.calls("snmpget")[len(before["snmpget"]):]
    check(len(gets) == 1, "one snmpget run, got %r" % gets)
    base = env.fakelog + "/" + gets[0][:-len(".argv")]
    check(read(base + ".argv") == "-v\n1\n127.0.0.1\n-Ovq\n.1.3.6.1.4.1.1588.2.1.1.1.1.10.0\n",
          "snmpget argv %r" % read(base + ".argv"))
    check(read(base + ".community") == community + "\n", "snmpget community %r" % read(base + ".community"))
    check(read(base + ".parent").strip() == "trapsentry", "snmpget parent %r" % read(base + ".parent"))
    check(not os.path.exists(env.root + stray), "switch_trap.txt under the root")
    check((os.stat(stray).st_mtime if os.path.exists(stray) else None) == stray_before, "/tmp/switch_trap.txt")
    check([f for f in os.listdir(env.root + "/tmp") if f.startswith("trapsentry-snmpget")] == [],
          "the query's private folder is removed")

    recs = env.records()[before["records"]:]
    check(len(recs) == 1 and recs[0][1:6] == ("C", 0, 70003, "", "Switch Alert"), "record %r" % recs)
    check("Ssn [SN123]" in recs[0][6][0], "serial number in %r" % recs[0][6])
    files = [f for f in env.event_files() if f not in before["files"]]
    check(len(files) == 1, "one event file")
    values = evfile_check.check(env.root + "/tmp/" + files[0], "brocade")
    check(values["EventID"].endswith('.DeviceID="7318-C4M-SN123"'), values["EventID"])
    err = env.err("main")
    check(re.search(STAMP + r" 127\.0\.0\.1 \[127\.0\.0\.1\]:\niso\.3\.6\.1\.2\.1\.1\.3\.0 = Timeticks: .*\t"
                    r"iso\.3\.6\.1\.6\.3\.1\.1\.4\.1\.0 = OID: iso\.3\.6\.1\.4\.1\.1588\.2\.1\.1\.1\.0\.4\t", err),
          "standard v2 print line")
    lines = env.syslog.drain()
    check(any(f == 16 and s == 4 and t.startswith("127.0.0.1 [127.0.0.1]: Trap iso.3.6.1.2.1.1.3.0 = ")
              for f, s, _, t in lines), "v2 channel line at warning")


def test_v3(env):
    for user, priv in (("shaaes", "AES"), ("shades", "DES")):
        before = env.snapshot("main")
        r = env.snmp("snmptrap", fru_trap_args(user, "SHA", priv))
        check(r.returncode == 0, "snmptrap v3 %s: %s" % (user, r.stderr))
        wait_for(lambda: len(env.calls("eventreceiver")) > len(before["receiver"]), "FRU receiver call " + user)
        recs = env.records()[before["records"]:]
        check(len(recs) == 1 and recs[0][1:6] == ("C", 0, 70003, "", "Switch Alert"), "FRU record %r" % recs)
        check(recs[0][6] == ["[7311-902 Event 0 ] [Serial Crossbar] on Switch [switch-9] WWPN "
                             "[10 00 08 00 88 a0  c 11] in position [4]"], "FRU text %r" % recs[0][6])
        files = [f for f in env.event_files() if f not in before["files"]]
        check(len(files) == 1, "one FRU event file")
        evfile_check.check(env.root + "/tmp/" + files[0], "fru")

    for what, args in (("wrong passphrase", fru_trap_args("shaaes", "SHA", "AES", passphrase="wrongpass99")),
                       ("noAuthNoPriv", fru_trap_args("shaaes", "SHA", "AES", level="noAuthNoPriv"))):
        before = env.snapshot("main")
        env.snmp("snmptrap", args)
        settle(env)
        nothing_since(env, before, "main", "v3 " + what)


def settle(env):
    """Lets the daemon read what was sent: a v2c trap of another enterprise is the marker."""
    mark = "settle-%d" % time.monotonic_ns()
    env.snmp("snmptrap", ["-v", "2c", "-c", "public", "127.0.0.1:%d" % PORT, "", "1.3.6.1.4.1.99999.1",
                          "1.3.6.1.4.1.99999.2", "s", mark])
    wait_for(lambda: mark in env.err("main"), "the settle marker")
    # The daemon prints a trap before it sends the trap's syslog line: that line is waited for too.
    wait_for(lambda: any(mark in t for _, _, _, t in env.syslog.drain()), "the settle marker's syslog line")


def test_informs(env):
    before = env.snapshot("main")
    r = env.snmp("snmpinform", ["-v", "2c", "-c", "public", "127.0.0.1:%d" % PORT, "", "1.3.6.1.4.1.4242.1",
                                "1.3.6.1.4.1.4242.2", "s", "inform"])
    check(r.returncode == 0, "snmpinform without a handler: %r" % r.stderr)
    check(env.snapshot("main")["handler"] == before["handler"], "no handler for the inform")

    before = env.snapshot("main")
    r = env.snmp("snmpinform", ["-v", "2c", "-c", "wrong", "-r", "0", "-t", "1", "127.0.0.1:%d" % PORT, "",
                                BROCADE_TRAP, BROCADE_VAR + "1", "i", "1"])
    check(r.returncode != 0 and "Timeout" in r.stderr, "inform with a wrong community answered: %r" % r.stderr)
    env.snmp("snmptrap", array_trap_args(community="publi"))
    env.snmp("snmptrap", brocade_trap_args(community="public2"))
    settle(env)
    nothing_since(env, before, "main", "wrong communities")


def test_malformed(env):
    rng = random.Random(20240601)
    for _ in range(200):
        env.send_udp(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
    valid = ber.v1_trap("public", ARRAY_ENT, bytes([127, 0, 0, 7]), 6, 1, 100,
                        [(ARRAY_VAR + "1", ber.octets(bytes([10, 0, 0, 5]), ber.IPADDRESS)),
                         (ARRAY_VAR + "2", ber.octets("h"))])
    for cut in (1, 2, 5, 10, 20, 30, len(valid) - 1):
        env.send_udp(valid[:cut])
    check(env.procs[0].poll() is None, "daemon died on random bytes")

    up = ("1.3.6.1.2.1.1.3.0", ber.unsigned(5, ber.TIMETICKS))
    trap_oid = "1.3.6.1.6.3.1.1.4.1.0"
    short = [
        ber.v1_trap("public", ARRAY_ENT, bytes([1, 2, 3, 4]), 6, 1, 1, []),
        ber.v1_trap("public", "", bytes([1, 2, 3, 4]), 6, 1, 1, [], raw_enterprise=b"\x06\x00"),
        ber.v1_trap("public", "", bytes([1, 2, 3, 4]), 6, 9, 1, [(ARRAY_VAR + "1", ber.integer(1))],
                    raw_enterprise=b"\x06\x01\x2b"),
        ber.v1_trap("public", ARRAY_ENT, bytes([1, 2]), 6, 1, 1, [(ARRAY_VAR + "1", ber.integer(1))]),
        ber.v2_trap("public", []),
        ber.v2_trap("public", [up, (trap_oid, b"\x06\x01\x2b"), ("1.3.6.1.4.1.1.1", ber.integer(1))]),
        ber.v2_trap("public", [up, (trap_oid, b"\x06\x00"), ("1.3.6.1.4.1.1.1", ber.integer(1))]),
        ber.v2_trap("public", [up, (trap_oid, ber.octets(FRU_TRAP)), ("1.3.6.1.4.1.1.1", ber.integer(1))]),
        ber.v2_trap("public", [up, (trap_oid, ber.oid(FRU_TRAP))]),
        ber.v2_trap("public", [up, (trap_oid, ber.oid("1.3.6.1.4.1.289")), ("1.3.6.1.4.1.289.5", ber.integer(3))]),
        # an -e notification of three variables: no event line
        ber.v2_trap("public", [up, (trap_oid, ber.oid("1.3.6.1.6.3.2.1.1.3.1")),
                               ("1.3.6.1.2.1.16.3.1.1.3.1.2.3.4.5.6.7.8.9.10.11.12.127.0.0.1", ber.integer(1))]),
    ]
    array3 = ber.v1_trap("public", ARRAY_ENT, bytes([127, 0, 0, 7]), 6, 1, 1,
                         [(ARRAY_VAR + "1", ber.octets(bytes([10, 0, 0, 5]), ber.IPADDRESS)),
                          (ARRAY_VAR + "2", ber.octets("h")), (ARRAY_VAR + "3", ber.octets("l"))])
    out_before = env.out("main")
    before = env.snapshot("main")
    for pdu in short + [array3]:
        env.send_udp(pdu)
    settle(env)
    check(env.procs[0].poll() is None, "daemon died on short PDUs")
    # Every PDU here decodes, so the print and syslog channels show it, the classification logs why it
    # stops, and those of the array's trap identifier go to its handler; no alert may come of them.
    nothing_since(env, before, "main", "short PDUs", prints=len(short) + 2, exact=False,
                  ignore=("handler", "syslog"))
    err = env.err("main")
    check("unknown event" not in err, "an event line for a short notification")
    new_out = env.out("main")[len(out_before):]
    check(not re.search(r"^\d+: 0x", new_out, re.M), "an event line for a short notification: %r" % new_out)
    check(re.search(r"iso\.3\.6\.1\.2\.1\.1\.3\.0 = Timeticks: \(1\) 0:00:00\.01\n"
                       r"iso\.3\.6\.1\.6\.3\.1\.1\.4\.1\.0 = OID: iso\.3\.6\.1\.4\.1\.1123\.4\.300\.0\.1\n"
                       r"iso\.3\.6\.1\.4\.1\.1123\.4\.300\.1\.1\.1 = IpAddress: 10\.0\.0\.5\n"
                       r"iso\.3\.6\.1\.4\.1\.1123\.4\.300\.1\.1\.2 = STRING: \"h\"\n"
                       r"iso\.3\.6\.1\.4\.1\.1123\.4\.300\.1\.1\.3 = STRING: \"l\"\n\Z", new_out),
          "stdout after short PDUs: %r" % new_out)
    test_array_v1(env)


def test_tcp(env):
    p = env.start(["-f", "-P", "-n", "-T", "TCP", "-p", str(PORT_TCP), "-C", "-c", env.confdir + "/main.conf"],
                  "tcp")
    wait_for(lambda: port_open(PORT_TCP, tcp=True), "the TCP listener")
    r = env.snmp("snmptrap", ["-v", "2c", "-c", "public", "tcp:127.0.0.1:%d" % PORT_TCP, "", "1.3.6.1.4.1.777.1",
                              "1.3.6.1.4.1.777.2", "s", "over tcp"])
    check(r.returncode == 0, "snmptrap over TCP: " + r.stderr)
    wait_for(lambda: re.search(STAMP + r" 127\.0\.0\.1 \[127\.0\.0\.1\]:\n.*\"over tcp\"", env.err("tcp")),
             "the TCP print line")
    p.send_signal(signal.SIGTERM)
    check(p.wait(10) == 0, "TCP daemon exit status")


def test_sighup_F(env):
    conf = env.conf("f.conf", "trapCommunity public\nformat2 FMT2-first %b\\n\n")
    p = env.start(["-f", "-P", "-n", "-p", str(PORT_F), "-C", "-c", conf, "-F", "FMT-F %a %N\\n"], "f")
    wait_for(lambda: port_open(PORT_F), "the -F daemon")

    def both(v2_line):
        n = env.err("f").count("FMT-F 127.0.0.9 iso.3.6.1.4.1.5.5\n")
        env.snmp("snmptrap", ["-v", "1", "-c", "public", "127.0.0.1:%d" % PORT_F, "1.3.6.1.4.1.5.5", "127.0.0.9",
                              "6", "3", "1"])
        wait_for(lambda: env.err("f").count("FMT-F 127.0.0.9 iso.3.6.1.4.1.5.5\n") == n + 1, "-F on v1")
        env.snmp("snmptrap", ["-v", "2c", "-c", "public", "127.0.0.1:%d" % PORT_F, "", "1.3.6.1.4.1.5.6"])
        wait_for(lambda: v2_line in env.err("f"), "%r on v2" % v2_line)

    both("FMT-F 127.0.0.1 iso.3.6.1.4.1.5.6\n")
    env.conf("f.conf", "trapCommunity public\nformat2 FMT2-second %b\\n\n")
    p.send_signal(signal.SIGHUP)
    wait_for(lambda: "Reconfigured." in env.out("f"), "Reconfigured")
    both("FMT2-second 127.0.0.1\n")
    check("FMT2-first" not in env.err("f"), "format2 replaced -F before SIGHUP")
    p.send_signal(signal.SIGTERM)
    check(p.wait(10) == 0, "-F daemon exit status")


def test_sighup_main(env):
    main_conf(env, "format2 HUP2 %b %N\\n\nswitchCommunity s3cret\n")
    env.procs[0].send_signal(signal.SIGHUP)
    wait_for(lambda: "UCD-snmp version %s Reconfigured.\n" % VERSION in env.out("main"), "Reconfigured")
    r = env.snmp("snmptrap", fru_trap_args("shaaes", "SHA", "AES"))
    check(r.returncode == 0, r.stderr)
    wait_for(lambda: "HUP2 127.0.0.1 iso.3.6.1.4.1.289.0.9\n" in env.err("main"), "v3 trap after SIGHUP")
    test_brocade_v2c(env, community="s3cret")


def test_background(env):
    pidfile = env.top + "/bg.pid"
    r = subprocess.run([env.binary, "-u", pidfile, "-C", "-c", env.confdir + "/main.conf", "-p", str(PORT_BG)],
                       env=env.env, capture_output=True, timeout=10)
    check(r.returncode == 0, "background start: %r" % r)
    pid = int(wait_for(lambda: read(pidfile).strip(), "the pid file"))
    check(read(pidfile) == "%d\n" % pid, "pid file %r" % read(pidfile))
    check(oct(os.stat(pidfile).st_mode & 0o777) == "0o644", "pid file mode")
    for fd in (0, 1, 2):
        check(os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null", "descriptor %d of the daemon" % fd)
    wait_for(lambda: port_open(PORT_BG), "the background listener")
    os.kill(pid, signal.SIGTERM)

    def gone():
        try:
            return read("/proc/%d/stat" % pid).split()[2] == "Z" if os.path.exists("/proc/%d" % pid) else True
        except IndexError:
            return True
    wait_for(gone, "the background daemon to end")


def main():
    netns.enter()
    binary, source = sys.argv[1], sys.argv[2]
    env = Env(binary, source)
    system_persist = {f: os.stat(os.path.join("/var/lib/snmp", f)).st_mtime
                      for f in (os.listdir("/var/lib/snmp") if os.path.isdir("/var/lib/snmp") else [])}
    ok = False
    try:
        conf = main_conf(env)
        main = env.start(["-f", "-P", "-n", "-s", "-e", "-p", str(PORT), "-C", "-c", conf, "-u", env.top + "/main.pid"],
                         "main")
        wait_for(lambda: port_open(PORT), "the daemon's listener")
        steps = [("v1 array trap", test_array_v1), ("forged text", test_forged_text),
                 ("receive buffer", test_receive_buffer), ("a burst", test_burst),
                 ("v2c Brocade trap", test_brocade_v2c), ("v3 traps", test_v3),
                 ("informs and communities", test_informs), ("malformed datagrams", test_malformed),
                 ("TCP", test_tcp), ("SIGHUP with -F", test_sighup_F), ("SIGHUP", test_sighup_main),
                 ("background mode", test_background)]
        for name, step in steps:
            step(env)
            print("ok   %s" % name)
        main.send_signal(signal.SIGTERM)
        check(main.wait(10) == 0, "exit status after SIGTERM")
        check(re.search(STAMP + " UCD-snmp version %s Stopped.\n" % re.escape(VERSION), env.out("main")), "Stopped")
        check(os.path.exists(env.persist + "/snmptrapd.conf"), "persistent file in SNMP_PERSISTENT_DIR")
        now = {f: os.stat(os.path.join("/var/lib/snmp", f)).st_mtime
               for f in (os.listdir("/var/lib/snmp") if os.path.isdir("/var/lib/snmp") else [])}
        check(now == system_persist, "the system's persistent directory changed")
        print("ok   SIGTERM")
        ok = True
    except Failure as e:
        print("FAIL %s" % e)
        print("daemon status: %r" % [(p.tag, p.poll()) for p in env.procs])
        for tag in ("main",):
            print("--- %s stderr (tail)\n%s" % (tag, env.err(tag)[-3000:]))
            print("--- %s stdout (tail)\n%s" % (tag, env.out(tag)[-1500:]))
    finally:
        env.stop_all()
        if ok and not os.environ.get("TS_E2E_KEEP"):
            shutil.rmtree(env.top, ignore_errors=True)
        else:
            print("files kept in " + env.top)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
