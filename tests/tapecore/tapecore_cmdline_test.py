#!/usr/bin/env python3
"""tapecore's command line and the start-ups that cannot go on: for each case the exit status, the one
line on stderr (with the resolved path and the errno's name where a file is at fault) and the line the
trace keeps. Then a start that goes on: READY=1 reaches the socket NOTIFY_SOCKET names, and after it a
management command is answered at once.

  tapecore_cmdline_test.py BUILD_DIR
"""
import fcntl
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

BUILD = sys.argv[1]
TAPECORE = os.path.join(BUILD, "zavivu-user", "server", "tapecore")
SAN_TREE = os.path.join(BUILD, "tools", "san-tree", "san-tree")
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def laid_out(root, kernel_attrs=""):
    """A root with a hardware description and the /dev placeholders san-tree writes from it."""
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "etc", "san.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<san>\n  <kernel %s/>\n</san>\n' % kernel_attrs)
    subprocess.run([SAN_TREE, "--root", root], check=True)


def lock_dir(root):
    os.makedirs(os.path.join(root, "var", "run", "tapecore.lock"))


# (name, arguments, environment, how the root is prepared, exit status, stdout pattern,
#  stderr pattern, trace pattern). Patterns are regular expressions; {root} and {trace} are replaced
#  by the escaped paths of the case. None: that output must be empty.
CASES = [
    ("help", ["--help"], {}, None, 0,
     r"^Usage: tapecore \[--help \| --version\]\n(.|\n)*BVROOT(.|\n)*BVTRACE_MAX_BYTES +the trace file's cap, "
     r"4096 to 1099511627776 bytes \(default 67108864\)(.|\n)*BVMGTCMD_TIMEOUT_MS(.|\n)*1 to 3600000 ms "
     r"\(default 10000\)(.|\n)*does not start \(exit status 255\)(.|\n)*tapecore\.trace(.|\n)*events\.log"
     r"(.|\n)*SIGTERM", None, None),
    ("version", ["--version"], {}, None, 0, r"^tapecore \d+\.\d+\.\d+ \(revision ([0-9a-f]+(-modified)?|unknown)\)\n$",
     None, None),
    ("unknown argument", ["--frob"], {}, None, 2, None,
     r"^tapecore: unknown argument '--frob' \(tapecore takes no arguments; see tapecore --help\)\n$", None),
    ("a second argument after --help is not read", ["-x", "--help"], {}, None, 2, None,
     r"^tapecore: unknown argument '-x'", None),
    ("empty root", [], {}, None, 255, None,
     r"^tapecore: cannot open {root}/dev/kbvioctl: No such file or directory \(ENOENT\); trace: {trace}\n$",
     r"\[main\] ERR Failed to open /dev/kbvioctl\. Err=No such file or directory\n"),
    ("lock held", [], {}, "held", 255, None,
     r"^tapecore: {root} is in use by pid 4242; trace: {trace}\n$",
     r"\[main\] ERR tapecore pid 4242 already serves this system root \({root}/var/run/tapecore\.lock held\); "
     r"not started\n"),
    ("lock cannot be opened", [], {}, lock_dir, 255, None,
     r"^tapecore: cannot open {root}/var/run/tapecore\.lock: Is a directory \(EISDIR\); trace: {trace}\n$",
     r"ERR Cannot open {root}/var/run/tapecore\.lock: Is a directory; not started\n"),
    ("trace cap not a number", [], {"BVTRACE_MAX_BYTES": "abc"}, laid_out, 255, None,
     r"^tapecore: BVTRACE_MAX_BYTES=abc is not a number from 4096 to 1099511627776; not started; trace: {trace}\n$",
     r"ERR BVTRACE_MAX_BYTES=abc is not a number from 4096 to 1099511627776; not started\n"),
    ("trace cap below its range", [], {"BVTRACE_MAX_BYTES": "10"}, laid_out, 255, None,
     r"^tapecore: BVTRACE_MAX_BYTES=10 is not a number from 4096", r"ERR BVTRACE_MAX_BYTES=10 is not"),
    ("command time-out zero", [], {"BVMGTCMD_TIMEOUT_MS": "0"}, laid_out, 255, None,
     r"^tapecore: BVMGTCMD_TIMEOUT_MS=0 is not a number from 1 to 3600000; not started; trace: {trace}\n$",
     r"ERR BVMGTCMD_TIMEOUT_MS=0 is not a number from 1 to 3600000; not started\n"),
    ("command time-out above its range", [], {"BVMGTCMD_TIMEOUT_MS": "3600001"}, laid_out, 255, None,
     r"^tapecore: BVMGTCMD_TIMEOUT_MS=3600001 is not a number", r"ERR BVMGTCMD_TIMEOUT_MS=3600001"),
    ("command time-out negative", [], {"BVMGTCMD_TIMEOUT_MS": "-5"}, laid_out, 255, None,
     r"^tapecore: BVMGTCMD_TIMEOUT_MS=-5 is not a number", r"ERR BVMGTCMD_TIMEOUT_MS=-5"),
    ("bind address not IPv4", [], {"BVBINDADDR": "127.0.0"}, laid_out, 255, None,
     r"^tapecore: BVBINDADDR=127\.0\.0 is not an IPv4 address; not started; trace: {trace}\n$",
     r"ERR BVBINDADDR=127\.0\.0 is not an IPv4 address; not started\n"),
    ("host frame time-out of san.xml zero", [], {},
     lambda root: laid_out(root, 'host_frame_timeout_ms="0"'), 255, None,
     r"^tapecore: {root}/etc/san\.xml: kernel setting host_frame_timeout_ms=\"0\" is not a number from 1 to "
     r"86400000; not loaded\ntapecore: cannot open {root}/dev/kbvioctl: Invalid argument \(EINVAL\); "
     r"trace: {trace}\n$",
     r"ERR kbv: {root}/etc/san\.xml: kernel setting host_frame_timeout_ms=\"0\" is not(.|\n)*"
     r"ERR Failed to open /dev/kbvioctl\. Err=Invalid argument\n"),
]


def run_case(name, args, env_extra, prepare, status, out_re, err_re, trace_re):
    root = tempfile.mkdtemp(prefix="tapecore-cmdline.")
    holder = None
    try:
        if prepare == "held":
            path = os.path.join(root, "var", "run", "tapecore.lock")
            os.makedirs(os.path.dirname(path))
            holder = open(path, "w")
            holder.write("4242\n")
            holder.flush()
            fcntl.flock(holder, fcntl.LOCK_EX)
        elif prepare:
            prepare(root)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BV")}
        env.update(env_extra, BVROOT=root)
        r = subprocess.run([TAPECORE] + args, env=env, capture_output=True, text=True, timeout=60)
        trace_path = os.path.join(root, "var", "log", "brevan", "tapecore.trace")
        subst = lambda p: p.replace("{root}", re.escape(root)).replace("{trace}", re.escape(trace_path))
        expect(r.returncode == status, "%s: exit status %d, not %d (stderr %r)" % (name, r.returncode, status,
                                                                                 r.stderr))
        for what, got, pattern in (("stdout", r.stdout, out_re), ("stderr", r.stderr, err_re)):
            if pattern is None:
                expect(got == "", "%s: %s not empty: %r" % (name, what, got))
            else:
                expect(re.search(subst(pattern), got), "%s: %s %r does not match %r" % (name, what, got, pattern))
        trace = open(trace_path).read() if os.path.exists(trace_path) else ""
        if trace_re is None:
            # --help, --version and a refused argument run nothing of the start-up.
            expect(trace == "", "%s: the trace was written: %r" % (name, trace))
        else:
            expect(re.search(subst(trace_re), trace), "%s: trace %r does not match %r" % (name, trace, trace_re))
    finally:
        if holder:
            holder.close()
        shutil.rmtree(root, ignore_errors=True)


def readiness_case():
    root = tempfile.mkdtemp(prefix="tapecore-ready.")
    server = None
    try:
        laid_out(root)
        os.makedirs(os.path.join(root, "tmp"))
        notify = os.path.join(root, "notify.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(notify)
        listener.settimeout(60)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BV")}
        # A loopback address of this process, so that the SAN RPC port meets no other instance's.
        a = 0x7F400000 | (os.getpid() & 0xFFFF) << 6 | 41
        addr = "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)
        env.update(BVROOT=root, NOTIFY_SOCKET=notify, BVBINDADDR=addr)
        server = subprocess.Popen([TAPECORE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            msg = listener.recv(4096)
        except socket.timeout:
            msg = b""
        expect(msg == b"READY=1", "readiness: %r on the notify socket" % msg)
        if msg == b"READY=1":
            # Code 43 (the kernel's limits) always answers 0; ready means it is served now, no retry.
            r = subprocess.run([os.path.join(BUILD, "tools", "mgtcmd", "mgtcmd"), "43", "00" * 12], env=env,
                               capture_output=True, text=True, timeout=5)
            expect(r.returncode == 0 and r.stdout.startswith("result 0\n"),
                   "readiness: mgtcmd after READY=1: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        with open(os.path.join(root, "tmp", ".zavivucntl"), "w") as fifo:
            fifo.write("exit\n")
        expect(server.wait(timeout=60) == 0, "readiness: the stop did not end with status 0")
        server = None
        trace = open(os.path.join(root, "var", "log", "brevan", "tapecore.trace")).read()
        expect(re.search(r"NTC tapecore: ready: command socket %s and control FIFO %s accept work\n" %
                         (re.escape(os.path.join(root, "var/run/corelink/mgtcmd.sock")),
                          re.escape(os.path.join(root, "tmp/.zavivucntl"))), trace),
               "readiness: no ready line in the trace")
        listener.close()
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


for case in CASES:
    run_case(*case)
readiness_case()
print("%d cases and the readiness, %d failures" % (len(CASES), len(failures)))
sys.exit(1 if failures else 0)
