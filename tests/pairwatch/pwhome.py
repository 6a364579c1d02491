"""A private system root and product home for the failover monitor's program tests: the stored
configuration with its failover-secondary section, the fakes of the outside programs in <home>/bin, and
readers of what the monitor left (events through the independent reader, trace, fake log)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NODE = socket.gethostname().split(".")[0]
PRIMARY = "prim"
USAGE = "\nUsage: pairwatch <brevan ip address> [-dksfnr]\n"


class Tools:
    pairwatch = selfmon = mgr_fake = None


def tools_from_argv():
    Tools.pairwatch, Tools.selfmon, Tools.mgr_fake = sys.argv[1:4]


def interfaces_xml(interfaces):
    out = []
    for vip, mip, kind in interfaces:
        attrs = 'address="%s"' % vip if vip is not None else ""
        if mip is not None:
            attrs += ' monitorAddress="%s"' % mip
        out.append('<FailoverAddress %s type="%d"/>' % (attrs, kind))
    return "".join(out)


def tessel(interfaces=(("10.0.0.10", "10.0.0.1", 0),), primary=PRIMARY, name=NODE, hb=5, delay=60, fail_any=0,
           section=True):
    body = ""
    if section:
        body = ('<FailoverSecondary name="%s" heartbeatInterval="%d" autoRecoveryDelay="%d" failAnyFlag="%d">%s'
                "</FailoverSecondary>" % (primary, hb, delay, fail_any, interfaces_xml(interfaces)))
    return '<?xml version="1.0"?>\n<Tessel version="1" name="%s">%s</Tessel>\n' % (name, body)


class Home:
    def __init__(self, conf=None, primary_copy=True):
        self.top = tempfile.mkdtemp(prefix="pairwatch-test.")
        self.root = self.top + "/root"
        self.home = self.root + "/usr/local/brevan"
        self.conf_dir = self.home + "/etc/" + NODE
        os.makedirs(self.conf_dir)
        subprocess.run([SRC + "/tools/fo-fakes/fofakes-install", self.home, Tools.mgr_fake], check=True)
        open(self.home + "/bin/brevansm", "w").close()
        self.write_conf(tessel() if conf is None else conf)
        if primary_copy:
            self.write(self.home + "/etc/%s/brevan.conf" % PRIMARY, tessel(section=False, name=PRIMARY))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("BVHOME", "BVFCFORPCTO", "FM_LOG_SIZE", "NONETWORKCHECK", "BVCOMP",
                                 "BVFCFO_STANDBY_ALL", "FM_PROCESS_PRIORITY", "BVFOQUORUMREQ", "BVFOQUORUMCON")}
        self.env.update(BVROOT=self.root, PATH=self.home + "/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def write_conf(self, text):
        self.write(self.conf_dir + "/brevan.conf", text)

    def run(self, args, env=None, timeout=30):
        """Runs the monitor with its output in files (a daemon keeps the descriptors it inherits)."""
        e = dict(self.env, **(env or {}))
        out, err = self.top + "/stdout", self.top + "/stderr"
        with open(out, "w") as o, open(err, "w") as r:
            rc = subprocess.run([Tools.pairwatch] + args, stdout=o, stderr=r, stdin=subprocess.DEVNULL, env=e,
                                timeout=timeout).returncode
        return rc, read(out), read(err)

    def selfmon(self, *args):
        return subprocess.run([Tools.selfmon] + list(args), env=self.env, capture_output=True, timeout=20)

    def events(self):
        """(pid, type, id, text, [params]) of every record, read by the independent reader."""
        path = self.root + "/var/log/brevan/events.log"
        if not os.path.exists(path):
            return []
        out = subprocess.run([sys.executable, SRC + "/tests/evlog/evlog_read.py", path], capture_output=True,
                             text=True, check=True).stdout
        recs = []
        for line in out.splitlines():
            f = line.split("|")
            recs.append((int(f[0]), f[1], int(f[3]), bytes.fromhex(f[5]).decode(),
                         [bytes.fromhex(p).decode() for p in f[7:]], bytes.fromhex(f[4]).decode()))
        return recs

    def trace(self):
        return read(self.home + "/etc/fmtrace.txt")

    def fakelog(self):
        text = read(self.root + "/var/log/fofakes.log")
        return [json.loads(l) for l in text.splitlines()]

    def pid_file(self):
        return self.root + "/var/run/pairwatch.pid"

    def daemon_pid(self):
        text = read(self.pid_file()).strip()
        return int(text) if text else 0

    def stop(self):
        """Stops a monitor a case left running."""
        if self.daemon_pid() > 0 and alive(self.daemon_pid()):
            self.run(["-k"])

    def close(self):
        self.stop()
        # A later home's key file may get the same inode, and so the same key.
        self.selfmon("remove")
        shutil.rmtree(self.top, ignore_errors=True)


def read(path):
    try:
        with open(path, errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def wait_for(pred, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
