#!/usr/bin/env python3
"""tapecore on a private system root for the emulation's whole-program tests and benchmarks: one
file-backed back-end disk "r0" (sparse), the fake management daemon answering the emulation's tape
device requests ("tle_vdevop result 0", "tle_expand result 0"), and the server started, waited for
and stopped with "exit" on its control FIFO. A second server may be started on the same root after
the first stopped (the same disk and its backing file).

As a program it runs one command against a server and stops the server after it:

  tle_server.py BUILD_DIR [--disk-mib N] [--kernel ATTRS] -- COMMAND...

COMMAND runs with BVROOT and BVBINDADDR set and TLE_DISK (the disk's GUID) and TLE_BACKING (its
backing file) in its environment; the exit status is COMMAND's, or 1 when the server did not start
or did not stop with status 0.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DISK_GUID = "5a0b1c2d3e4f50617283940a1b2c3d4e"
RULES = ("tle_vdevop result 0", "tle_expand result 0")
READY = "Completed Initialize TLE, ZAVivu Modules"


def private_address(n):
    """A loopback address of 127.64.0.0/10 of this process, as the test roots make them, so that the
    server's UDP port 11577 never meets another instance's. Process ids come round again: one whose
    port is still held (a server outliving the process that had this id) is passed over for the next,
    since a server that cannot take its port does not start."""
    for k in range(62):
        a = 0x7F400000 | (os.getpid() & 0xFFFF) << 6 | ((39 + n + k) % 62 + 1)
        addr = "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((addr, 11577))
            return addr
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free address for this process's server")


def wait_for(what, seconds):
    """Polls what() until true or the bound passes (real time: another process is waited for)."""
    end = time.time() + seconds
    while time.time() < end:
        if what():
            return True
        time.sleep(0.02)
    return what()


def free_port():
    """A TCP port of 127.0.0.1 that no socket holds at the moment of the call."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def setup_lines(text):
    """tools/vtl-setup's output lines as (kind, vid, attributes)."""
    out = []
    for line in text.splitlines():
        first, *rest = line.split(" ")
        kind, vid = first.split("=")
        out.append((kind, int(vid), dict(a.split("=", 1) for a in rest)))
    return out


def tlecmd(srv, *args):
    """tools/tlecmd against srv: its exit status and its fields, "result" among them."""
    r = srv.run(["tools/tlecmd/tlecmd"] + list(args))
    f = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    f.update(line.split(" ", 1) for line in r.stdout.splitlines() if line.startswith("result "))
    return r.returncode, f


class Tapecore:
    def __init__(self, build, disk_mib=4096, kernel='timer_tick_ms="500" fetch_wake_ms="1000" workers="2"'):
        self.build = os.path.abspath(build)
        self.root = tempfile.mkdtemp(prefix="tle-server.")
        self.disk_mib = disk_mib
        self.kernel = kernel
        self.env = dict(os.environ, BVROOT=self.root, BVBINDADDR=private_address(0), TLE_DISK=DISK_GUID,
                        TLE_BACKING=self.backing)
        self.server = None
        self.mgtd = None
        for d in ("etc", "tmp", "var/log/brevan", "var/run"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.write_san()
        subprocess.run([self.tool("tools/san-tree/san-tree"), "--root", self.root], check=True,
                       stdout=subprocess.DEVNULL)

    @property
    def backing(self):
        return os.path.join(self.root, "var/san/r0.img")

    @property
    def trace_path(self):
        return os.path.join(self.root, "var/log/brevan/tapecore.trace")

    @property
    def events_path(self):
        return os.path.join(self.root, "var/log/brevan/events.log")

    @property
    def mgtd_log(self):
        return os.path.join(self.root, "var/log/brevan/fake-mgtd.log")

    def tool(self, rel):
        return os.path.join(self.build, rel)

    def write_san(self, extra_kernel=""):
        """The SAN description; extra kernel attributes (compression_cards="3") take effect at the
        next start."""
        with open(os.path.join(self.root, "etc/san.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<san>\n  <kernel %s %s/>\n'
                    '  <disk name="r0" backing="/var/san/r0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"'
                    ' serial="R0" capacity="%dM" guid="%s">\n'
                    '    <path adapter="1" channel="0" id="0" lun="0"/>\n  </disk>\n</san>\n'
                    % (self.kernel, extra_kernel, self.disk_mib, DISK_GUID))

    def add_units(self, units):
        """Adds hardware (changers, tape drives) to the SAN description and writes the device trees again."""
        path = os.path.join(self.root, "etc/san.xml")
        with open(path) as f:
            san = f.read()
        with open(path, "w") as f:
            f.write(san.replace("</san>", units + "</san>"))
        subprocess.run([self.tool("tools/san-tree/san-tree"), "--root", self.root], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def trace(self):
        try:
            with open(self.trace_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self):
        """Starts the daemon's fake and the server and waits until the server is up."""
        if self.mgtd is None:
            args = [self.tool("tools/fake-mgtd/fake-mgtd"), "--log", self.mgtd_log]
            for r in RULES:
                args += ["--rule", r]
            self.mgtd = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        begun = len(self.trace())
        self.server = subprocess.Popen([self.tool("zavivu-user/server/tapecore")], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_for(lambda: READY in self.trace()[begun:] or self.server.poll() is not None, 60):
            raise RuntimeError("tapecore did not start")
        if self.server.poll() is not None:
            raise RuntimeError("tapecore ended during start-up with status %d" % self.server.returncode)

    def stop(self):
        """An orderly stop through the control FIFO; the server's exit status."""
        if self.server is None:
            return 0
        with open(os.path.join(self.root, "tmp/.zavivucntl"), "w") as f:
            f.write("exit\n")
        try:
            status = self.server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.server.kill()
            status = self.server.wait()
        self.server = None
        return status

    def close(self, keep=False):
        """Stops whatever still runs and removes the root (kept with keep or KEEP in the environment)."""
        for p in (self.server, self.mgtd):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.server = self.mgtd = None
        if not keep and not os.environ.get("KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def run(self, args, check=False, timeout=600, **kw):
        """A program of the build tree (args[0] relative to it) or any program, in the root's
        environment; the completed process with its text output."""
        args = list(args)
        if not os.path.isabs(args[0]) and os.path.exists(self.tool(args[0])):
            args[0] = self.tool(args[0])
        r = subprocess.run(args, env=kw.pop("env", self.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=timeout, **kw)
        if check and r.returncode != 0:
            raise RuntimeError("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r


class ManagementSide:
    """What the management side does for the emulation, through tools/tlecmd and tools/vdiskctl: the
    I/O-core devices of a repository, its tapes and its library and drives, and the attach. fail(what)
    is called for a step that did not hold (it raises)."""

    def __init__(self, srv, fail, rep, client, host, rep_blocks, tapes, tape_bytes, vdevs):
        self.srv, self.fail = srv, fail
        self.rep, self.client, self.host, self.rep_blocks = rep, client, host, rep_blocks
        self.tapes, self.tape_bytes, self.vdevs = tapes, tape_bytes, vdevs

    def tle(self, *args, want=0, env=None, preexec_fn=None, timeout=300):
        """tlecmd with the arguments: its fields and result; the result must be want."""
        r = subprocess.run([self.srv.tool("tools/tlecmd/tlecmd")] + [str(a) for a in args], env=env or self.srv.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                           preexec_fn=preexec_fn)
        f = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        res = [line.split(" ", 1)[1] for line in r.stdout.splitlines() if line.startswith("result ")]
        if not res:
            self.fail("tlecmd %s printed no result: %s%s" % (" ".join(map(str, args)), r.stdout, r.stderr))
        f["result"] = int(res[0])
        if want is not None and f["result"] != want:
            self.fail("tlecmd %s answered %d, not %d:\n%s%s" %
                      (" ".join(map(str, args)), f["result"], want, r.stdout, r.stderr))
        return f

    def vdisk(self, *args):
        r = self.srv.run(["tools/vdiskctl/vdiskctl"] + [str(a) for a in args])
        if r.returncode != 0:
            self.fail("vdiskctl %s: %s%s" % (" ".join(map(str, args)), r.stdout, r.stderr))

    def devices(self):
        """The I/O-core devices, as the management side makes them before it attaches."""
        disk = self.srv.env["TLE_DISK"]
        self.vdisk("add-vdisk", self.rep, disk, 0, self.rep_blocks - 1, 1)
        self.vdisk("add-client", self.rep, self.client, 3)
        blocks = self.tape_bytes // 512
        for i, t in enumerate(self.tapes):
            first = self.rep_blocks + i * blocks
            self.vdisk("add-vdisk", t, disk, first, first + blocks - 1, 1)
            self.vdisk("add-client", t, -1, 3)
            self.vdisk("add-client", t, self.client, 3)
        for v in self.vdevs:
            self.vdisk("add-vdev", v, 9)
            self.vdisk("add-client", v, self.host, 3)

    def status(self):
        return int(self.tle(120, "repvid=%d" % self.rep, want=None).get("status", "-1"))

    def attach(self, create):
        self.tle("-f", "TLE_IOCTL_ATTACH_REP", "iRepID=%d" % self.rep, "iClientID=%d" % self.client,
                 "iCreateNew=%d" % create)
        if not wait_for(lambda: self.status() == 5, 60):
            self.fail("the attach does not wait for command 121: %d" % self.status())
        self.tle(121, "RepID=%d" % self.rep)
        if not wait_for(lambda: self.status() == 0, 60):
            self.fail("the repository is not ready: status %d" % self.status())


def main(argv):
    if "--" not in argv or argv.index("--") < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cut = argv.index("--")
    opts, cmd = argv[2:cut], argv[cut + 1:]
    disk_mib, kernel = 4096, None
    while opts:
        o = opts.pop(0)
        if o == "--disk-mib":
            disk_mib = int(opts.pop(0))
        elif o == "--kernel":
            kernel = opts.pop(0)
        else:
            print("tle_server.py: unknown option " + o, file=sys.stderr)
            return 2
    srv = Tapecore(argv[1], disk_mib, **({"kernel": kernel} if kernel is not None else {}))
    try:
        srv.start()
        status = subprocess.run(cmd, env=srv.env).returncode
        stopped = srv.stop()
        if stopped != 0:
            print("tle_server.py: tapecore stopped with status %d" % stopped, file=sys.stderr)
            status = status or 1
        return status
    except RuntimeError as e:
        print("tle_server.py: %s" % e, file=sys.stderr)
        return 1
    finally:
        srv.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
