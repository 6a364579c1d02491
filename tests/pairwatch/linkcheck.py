#!/usr/bin/env python3
"""The monitor carries one management client: each of the client's symbols is defined once over the
program and the project's shared libraries it loads (readelf -d for what it loads, nm for definitions).

Usage: linkcheck.py PAIRWATCH
"""
import os
import subprocess
import sys

CLIENT_SYMBOLS = ("resgateIdent", "resgateDebugLevel", "bvnmgrIdent", "bvnmgrDebugLevel", "openRetry",
                  "write_mgtpipe_cmd", "io_fc_get_target_info")
PROJECT_LIBS = ("libbvnmgr.so", "libresgate.so", "libmtwrap.so")


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout


def needed_and_runpath(path):
    needed, runpath = [], []
    for line in run("readelf", "-d", path).splitlines():
        if "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
        elif "(RUNPATH)" in line or "(RPATH)" in line:
            runpath += line.split("[", 1)[1].rstrip("]").split(":")
    return needed, runpath


def definitions(path, dynamic):
    args = ["nm", "-C", "--defined-only"] + (["-D"] if dynamic else []) + [path]
    names = []
    for line in run(*args).splitlines():
        parts = line.split(None, 2)
        # The compiler's split-off parts of a function ("[clone .cold]") are the same definition.
        if len(parts) == 3 and "[clone " not in parts[2]:
            names.append(parts[2].split("(", 1)[0])
    return names


def main():
    exe = sys.argv[1]
    needed, runpath = needed_and_runpath(exe)
    images = [(exe, False)]
    for lib in needed:
        if lib in PROJECT_LIBS:
            found = [os.path.join(d, lib) for d in runpath if os.path.isfile(os.path.join(d, lib))]
            if not found:
                print("FAIL %s is loaded but not found on the run path %r" % (lib, runpath))
                return 1
            images.append((found[0], True))
    counts = {s: 0 for s in CLIENT_SYMBOLS}
    for path, dynamic in images:
        for name in definitions(path, dynamic):
            if name in counts:
                counts[name] += 1
    bad = {s: n for s, n in counts.items() if n > 1}
    print("images: %s" % [p for p, _ in images])
    print("definitions: %r" % counts)
    if bad:
        print("FAIL defined more than once: %r" % bad)
        return 1
    if counts["resgateIdent"] != 1 or counts["bvnmgrIdent"] != 1:
        print("FAIL the client is not in the program at all")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
