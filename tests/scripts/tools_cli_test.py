#!/usr/bin/env python3
"""The command lines of the tools under tools/: every one answers --help with its usage on stdout and
--version with one line (program, version, revision), both with exit status 0 and nothing on stderr
(evlogdump's --help reads no file, and no --help needs BVROOT); a bad word is named on stderr with a
pointer to --help; a client with no server names the socket it tried and the errno.

  tools_cli_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SRC, BUILD = sys.argv[1], sys.argv[2]
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def built(name, folder=None):
    return os.path.join(BUILD, "tools", folder or name, name)


# Every tool with a command line of its own, as (name, path).
TOOLS = [(n, built(n)) for n in ("tlecmd", "vdiskctl", "evlogdump", "mgtcmd", "stordev", "confxml", "san-tree",
                                 "iscsi-conf", "kbvconf-journal", "qlnrpc-call", "rep-client", "santp-client",
                                 "sanrpc-echo", "rudp-xfer", "rpc-tamper-proxy", "udp-lossy-proxy", "fake-core",
                                 "fake-idmgr", "fake-mgtd", "fake-partner", "san-tape", "scl-register",
                                 "fake-selfmon")]
TOOLS.append(("vtl-setup", os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")))
TOOLS.append(("sgbridge/run", os.path.join(SRC, "tools", "sgbridge", "run")))
TOOLS.append(("fofakes-install", os.path.join(SRC, "tools", "fo-fakes", "fofakes-install")))

# (tool, arguments, exit status, stderr pattern): a word that is wrong, or a server that is not there.
# {sock} is the command socket of the case's empty root.
ERRORS = [
    ("tlecmd", ["frob"], 2, r"^tlecmd: no command frob\nTry 'tlecmd --help' for more information\.\n$"),
    ("tlecmd", ["TLE_DIAGNOSIS"], 1,
     r"^tlecmd: cannot reach tapecore at {sock}: no such file or directory \(ENOENT\)\n$"),
    ("tlecmd", ["TLE_DIAGNOSIS", "--refused"], 1,
     r"^tlecmd: cannot reach tapecore at {sock}: connection refused \(ECONNREFUSED\)\n$"),
    ("vdiskctl", ["frob"], 2, r"^vdiskctl: unknown verb 'frob'\nTry 'vdiskctl --help' for more information\.\n$"),
    ("vdiskctl", ["stats", "abc"], 2, r"^vdiskctl: stats: 'abc' is not a device ID\nTry 'vdiskctl --help'"),
    ("vdiskctl", ["add-client", "1", "x", "3"], 2, r"^vdiskctl: add-client: 'x' is not a client ID\n"),
    ("vdiskctl", ["hold", "00", "on"], 2, r"^vdiskctl: hold: '00' is not a GUID of 32 hex digits\n"),
    ("vdiskctl", ["stats"], 2, r"^vdiskctl: stats takes ID\n"),
    ("vdiskctl", ["stats", "1"], 1, r"^vdiskctl: cannot reach tapecore at {sock}: no such file or directory \(ENOENT\)\n$"),
    ("mgtcmd", ["abc"], 2, r"^mgtcmd: 'abc' is not a code\n"),
    ("mgtcmd", ["30", "0g"], 2, r"^mgtcmd: '0g' is not a record in hex digits\n"),
    ("mgtcmd", ["30", "--refused"], 1,
     r"^mgtcmd: cannot reach tapecore at {sock}: connection refused \(ECONNREFUSED\)\n$"),
    ("stordev", ["frob"], 2, r"^stordev: unknown verb 'frob'\n"),
    ("confxml", ["frob", "f"], 2, r"^confxml: unknown verb 'frob'\n"),
    ("iscsi-conf", ["frob"], 2, r"^iscsi-conf: unknown verb 'frob'\n"),
    ("iscsi-conf", ["portal", "1"], 2, r"^iscsi-conf: portal: wrong number of words \(1\)\n"),
    ("san-tree", ["--frob"], 2, r"^san-tree: unknown option --frob\n"),
    ("kbvconf-journal", ["frob"], 2, r"^kbvconf-journal: unknown verb 'frob'\n"),
    ("fake-core", ["--frob"], 2, r"^fake-core: unknown option --frob\n"),
    ("fake-idmgr", ["--frob", "1"], 2, r"^fake-idmgr: unknown option --frob\n"),
    ("fake-mgtd", ["--frob", "1"], 2, r"^fake-mgtd: unknown option --frob\n"),
    ("udp-lossy-proxy", ["--c2s-frob", "1"], 2, r"^udp-lossy-proxy: unknown option --c2s-frob\n"),
    ("evlogdump", ["{root}/none.log"], 1,
     r"^evlogdump: cannot read {root}/none\.log: No such file or directory \(ENOENT\)\n$"),
    ("qlnrpc-call", ["--port", "{port}", "--proc", "0"], 1,
     r"^qlnrpc-call: cannot connect to 127\.0\.0\.1:{port}: Connection refused \(ECONNREFUSED\)\n"),
    ("vtl-setup", ["--frob"], 2, r"^vtl-setup: unknown option --frob\nTry 'vtl-setup --help'"),
    ("vtl-setup", ["--slots", "x"], 2, r"^vtl-setup: --slots needs a number, not 'x'\n"),
    ("vtl-setup", [], 1, r"^vtl-setup: no SAN description at {root}/etc/san\.xml\n$"),
    ("san-tape", ["frob"], 2,
     r"^san-tape: unknown command 'frob'\nTry 'san-tape --help' for more information\.\n$"),
    ("scl-register", ["--frob", "1"], 2, r"^scl-register: unknown option --frob\nTry 'scl-register --help'"),
    ("fake-selfmon", ["frob"], 2, r"^fake-selfmon: unknown command 'frob'\nTry 'fake-selfmon --help'"),
    ("fofakes-install", ["--frob"], 2, r"^fofakes-install: unknown option --frob\nTry 'fofakes-install --help'"),
    ("rep-client", ["--frob", "1"], 2, r"^rep-client: unknown option --frob\nTry 'rep-client --help'"),
    ("santp-client", ["--frob", "1"], 2, r"^santp-client: unknown option --frob\nTry 'santp-client --help'"),
    ("sanrpc-echo", ["frob"], 2, r"^sanrpc-echo: unknown command 'frob'\nTry 'sanrpc-echo --help'"),
    ("rudp-xfer", ["recv", "--frob"], 2, r"^rudp-xfer: recv: unknown option --frob\nTry 'rudp-xfer --help'"),
    ("rpc-tamper-proxy", ["--frob"], 2, r"^rpc-tamper-proxy: unknown option --frob\nTry 'rpc-tamper-proxy --help'"),
]


def run(path, args, env):
    return subprocess.run([path] + args, env=env, capture_output=True, text=True, timeout=60)


def main():
    root = tempfile.mkdtemp(prefix="tools-cli.")
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("BV")}
        env.update(BVROOT=root, BUILD_DIR=BUILD)
        paths = dict(TOOLS)
        # The usage needs no system root.
        rootless = {k: v for k, v in env.items() if k != "BVROOT"}
        for name, path in TOOLS:
            r = run(path, ["--help"], rootless)
            expect(r.returncode == 0 and r.stderr == "" and re.match(r"^[Uu]sage: ", r.stdout)
                   and "--version" in r.stdout, "%s --help: %d %r %r" % (name, r.returncode, r.stdout[:80], r.stderr))
            r = run(path, ["--version"], env)
            expect(r.returncode == 0 and r.stderr == "" and
                   re.match(r"^%s \d+\.\d+\.\d+ \(revision ([0-9a-f]+(-modified)?|unknown)\)\n$" % re.escape(name),
                            r.stdout), "%s --version: %d %r %r" % (name, r.returncode, r.stdout, r.stderr))
        sock = os.path.join(root, "var", "run", "corelink", "mgtcmd.sock")
        for name, args, status, pattern in ERRORS:
            listener = None
            if "--refused" in args:
                # A socket that nobody accepts on: bound, never listening.
                args = [a for a in args if a != "--refused"]
                os.makedirs(os.path.dirname(sock), exist_ok=True)
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(sock)
            # A TCP port of loopback that is bound and never listens: a connection to it is refused.
            closed = socket.socket()
            closed.bind(("127.0.0.1", 0))
            port = str(closed.getsockname()[1])
            try:
                r = run(paths[name], [a.replace("{root}", root).replace("{port}", port) for a in args], env)
            finally:
                closed.close()
                if listener:
                    listener.close()
                    os.unlink(sock)
            want = pattern.replace("{sock}", re.escape(sock)).replace("{root}", re.escape(root)).replace("{port}", port)
            expect(r.returncode == status and re.search(want, r.stderr),
                   "%s %s: %d %r, not %d %r" % (name, args, r.returncode, r.stderr, status, pattern))
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
print("%d tools, %d error cases, %d failures" % (len(TOOLS), len(ERRORS), len(failures)))
sys.exit(1 if failures else 0)
