"""Runs the calling test script again inside a private network namespace with only loopback up, so a
daemon's wildcard bind reaches nothing but loopback."""
import os
import subprocess
import sys

SKIP = 77  # CTest's skip status


def enter():
    if os.environ.get("TS_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    flags = ["-n"] if os.geteuid() == 0 else ["-r", "-n"]
    probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("no private network namespace here: %s" % probe.stderr.decode().strip())
        sys.exit(SKIP)
    env = dict(os.environ, TS_NETNS="1")
    os.execvpe("unshare", ["unshare"] + flags + ["--", sys.executable] + sys.argv, env)
