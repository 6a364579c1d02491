"""Runs the calling test script again inside private pid, IPC, network and mount namespaces with only
loopback up, so no pid-file signal, System V key or address of a test ever meets the host's. Inside,
this module's init reaps every orphan (daemons whose starter exited) and ends with the test's status.

As a program, "isolate.py CMD ARG..." runs the command so (the runner of the test binaries).

Outside CI, where the namespaces are refused, the test is skipped with the reason; under CI=true that is
a failure, since every test must run there.
"""
import os
import subprocess
import sys

SKIP = 77  # CTest's skip status
MARK = "PW_ISOLATED"


def _flags():
    base = ["-p", "-f", "-i", "-n", "-m", "--mount-proc"]
    return base if os.geteuid() == 0 else ["-r"] + base


def enter():
    """Called first by a test script: re-runs it isolated, or returns once it is."""
    if os.environ.get(MARK) == "1":
        return
    _isolate([sys.executable] + sys.argv)


def _isolate(cmd):
    probe = subprocess.run(["unshare"] + _flags() + ["true"], capture_output=True)
    if probe.returncode != 0:
        why = "no private namespaces here: %s" % probe.stderr.decode().strip()
        print(why)
        sys.exit(1 if os.environ.get("CI") == "true" else SKIP)
    sys.stdout.flush()
    env = dict(os.environ, **{MARK: "1"})
    os.execvpe("unshare", ["unshare"] + _flags() + ["--", sys.executable, os.path.abspath(__file__), "--init"]
               + cmd, env)


def _init(argv):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    test = os.fork()
    if test == 0:
        os.execvp(argv[0], argv)
    while True:
        pid, status = os.wait()
        if pid == test:
            sys.exit(os.waitstatus_to_exitcode(status) % 256)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--init":
        _init(sys.argv[2:])
    elif len(sys.argv) > 1 and (os.environ.get(MARK) == "1" or "--gtest_list_tests" in sys.argv):
        # Listing a test binary's cases touches nothing the namespaces guard.
        os.execvp(sys.argv[1], sys.argv[1:])
    elif len(sys.argv) > 1:
        _isolate(sys.argv[1:])
    else:
        sys.exit("usage: isolate.py CMD [ARG...]")
