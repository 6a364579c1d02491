#!/usr/bin/env python3
"""Fails when a library holds or needs a symbol that libtirpc defines: the system's codecs and stubs run
on our own runtime only.

    check_no_tirpc.py LIBRARY.a LIBTIRPC.so
"""
import subprocess
import sys


def symbols(args):
    out = subprocess.run(['nm'] + args, check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and not line.endswith(':'):
            names.add(parts[-1])
    return names


def main():
    lib, tirpc = sys.argv[1], sys.argv[2]
    ours = symbols(['--no-sort', lib])
    theirs = symbols(['-D', '--defined-only', tirpc])
    if len(ours) < 1000 or len(theirs) < 100:
        print('too few symbols read: %d in %s, %d in %s' % (len(ours), lib, len(theirs), tirpc))
        return 1
    both = sorted(ours & theirs)
    if both:
        print('%s holds or needs libtirpc symbols: %s' % (lib, ', '.join(both[:20])))
        return 1
    print('%d symbols, none of them libtirpc\'s' % len(ours))
    return 0


if __name__ == '__main__':
    sys.exit(main())
