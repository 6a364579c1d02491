#!/usr/bin/env python3
"""trapsentry's command line, a table of cases: messages, usage text and exit status.

Usage: cli.py TRAPSENTRY
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

VERSION = subprocess.run(["net-snmp-config", "--version"], capture_output=True, text=True).stdout.strip()
USAGE = ("Usage: trapsentry [-h|-H|-V] [-D] [-p #] [-P] [-o file] [-s] [-f] [-l [d0-7]] [-e] [-d] [-n] [-a] "
         "[-m <MIBS>] [-M <MIBDIRS]\nUCD-snmp version: %s\n\n  -h        Print this help message and exit\n" % VERSION)
USAGE_END = "  -O <OUTOPTS>  Toggle various options controlling output display\t\t  "

# (arguments, exit status, text standard error starts with, whether the usage text follows)
CASES = [
    (["-h"], 1, "invalid option: -h\n", True),
    (["-x"], 1, "invalid option: -x\n", True),
    (["extra"], 1, "", True),
    (["-T", "foo"], 1, 'Unknown transport "foo" after -T flag.\n', False),
    (["-l", "x"], 1, "invalid  syslog facility: -l x\n", True),
    (["-O", "Z"], 1, "Unknow output option passed to -O: Z\n", True),
    (["-p", "16x"], 1, 'Invalid port "16x" after -p flag.\n', False),
    (["-p"], 1, "option -p needs an argument\n", True),
    (["-V"], 0, "UCD-snmp version: %s\n" % VERSION, False),
    (["-q", "-V"], 0, "Warning: -q option is deprecated - use -Oq\nUCD-snmp version: ", False),
    (["-S", "-V"], 0, "Warning: -S option is deprecated - use -OS\nUCD-snmp version: ", False),
]

DIRECTIVES = {
    "traphandle": 'oid|"default" program [args ...] ',
    "createUser": "username (MD5|SHA) passphrase [DES passphrase]",
    "format1": "format",
    "format2": "format",
    "trapCommunity": "community",
    "switchCommunity": "community",
}


def run(binary, args, env=None):
    return subprocess.run([binary] + args, capture_output=True, text=True, timeout=20, env=env)


def main():
    netns.enter()
    binary = sys.argv[1]
    failures = []
    top = tempfile.mkdtemp(prefix="trapsentry-cli.")
    env = dict(os.environ, MIBS="", SNMPCONFPATH=top, SNMP_PERSISTENT_DIR=top + "/persist")
    for args, status, head, usage in CASES:
        r = run(binary, args, env)
        problems = []
        if r.returncode != status:
            problems.append("exit %d, not %d" % (r.returncode, status))
        if not r.stderr.startswith(head + (USAGE if usage else "")):
            problems.append("stderr %r" % r.stderr[:300])
        if usage and USAGE_END not in r.stderr:
            problems.append("no output-option list after the usage text")
        if not usage and "Usage:" in r.stderr:
            problems.append("usage text printed")
        print("%s %s" % ("FAIL" if problems else "ok  ", " ".join(args) or "(none)"))
        failures += ["%s: %s" % (args, p) for p in problems]

    r = run(binary, ["-H", "-C"], env)
    listed = dict(re.findall(r"^    (\w+) +(.*)$", r.stderr, re.M))
    ok = r.returncode == 0 and "Configuration directives understood:\n  In snmptrapd.conf" in r.stderr
    for name, help_text in DIRECTIVES.items():
        ok = ok and listed.get(name) == help_text
    ok = ok and "usmUser" not in listed
    print("%s -H" % ("ok  " if ok else "FAIL"))
    if not ok:
        failures.append("-H: %r" % r.stderr)

    libs = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    ok = "libnetsnmp.so" in libs and "libnetsnmptrapd" not in libs
    print("%s libraries" % ("ok  " if ok else "FAIL"))
    if not ok:
        failures.append("ldd: %r" % libs)

    # -l 7abc: local7, read from the system-log socket of a private root.
    root = top + "/root"
    os.makedirs(root + "/dev")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(root + "/dev/log")
    sock.settimeout(15)
    p = subprocess.Popen([binary, "-f", "-l", "7abc", "-p", "11190", "-C"], env=dict(env, BVROOT=root),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        data = sock.recv(4096).decode()
    except socket.timeout:
        data = ""
    p.terminate()
    p.wait(10)
    ok = data.startswith("<%d>" % (23 * 8 + 6)) and data.endswith(": Starting snmptrapd " + VERSION)
    print("%s -l 7abc" % ("ok  " if ok else "FAIL"))
    if not ok:
        failures.append("-l 7abc: %r" % data)

    shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
