#!/usr/bin/env python3
"""One quorum disk for two system roots: each root's simulated SAN names the same backing path, and the
second root's file is a hard link to the first's, so both resolve their own path to one inode. The trees
are written with san-tree, the product label with the storage console (stordev), and a failover state
byte written under one root is read under the other at once (and by the independent label decoder).

As a module: QuorumPair(top, tools) lays the roots out; as a program it checks them.

Usage: quorum_pair.py SAN_TREE STORDEV
"""
import os
import subprocess
import sys
import tempfile

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUID_HEX = "9a9a9a9a000040008000000000000002"
GUID = "9a9a9a9a-0000-4000-8000-000000000002"
BACKING = "/var/san/quorum.img"

SAN_XML = """<?xml version="1.0"?>
<san>
  <disk name="quorum" backing="%s" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="Q0"
        capacity="10240000" guid="%s">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
""" % (BACKING, GUID_HEX)


class QuorumPair:
    """roots[0] and roots[1], one labelled quorum disk (GUID) shared by both."""

    def __init__(self, top, san_tree, stordev, names=("secondary", "primary")):
        self.san_tree, self.stordev = san_tree, stordev
        self.roots = [os.path.join(top, n) for n in names]
        for root in self.roots:
            os.makedirs(root + "/etc", exist_ok=True)
            with open(root + "/etc/san.xml", "w") as f:
                f.write(SAN_XML)
        self.tree(0)  # makes the backing file (sparse)
        os.makedirs(os.path.dirname(self.image(1)), exist_ok=True)
        os.link(self.image(0), self.image(1))
        self.tree(1)
        out = self.console(0, "label", "create", "guid:" + GUID_HEX, "--guid", GUID)
        if "# result" not in out:
            raise RuntimeError("label create: %r" % out)

    def image(self, side):
        return self.roots[side] + BACKING

    def env(self, side):
        return dict(os.environ, BVROOT=self.roots[side])

    def tree(self, side):
        subprocess.run([self.san_tree, "--root", self.roots[side]], check=True, env=self.env(side))

    def console(self, side, *args):
        r = subprocess.run([self.stordev] + list(args), capture_output=True, text=True, env=self.env(side),
                           timeout=60)
        return r.stdout + r.stderr

    def state(self, side):
        """The state byte as the console reads it under one root."""
        out = self.console(side, "label", "state", "guid:" + GUID_HEX)
        for line in out.splitlines():
            if line.startswith("state "):
                return int(line.split()[1])
        raise RuntimeError("label state: %r" % out)

    def set_state(self, side, value):
        out = self.console(side, "label", "state", "guid:" + GUID_HEX, "--set", str(value))
        if "# result 0x00000000" not in out:
            raise RuntimeError("label state --set: %r" % out)

    def decoded_state(self):
        out = subprocess.run([sys.executable, SRC + "/tests/checkers/label_decode.py", "--field",
                              "header.state_byte", self.image(0)], capture_output=True, text=True,
                             check=True).stdout
        return int(out.split()[-1])


def main():
    san_tree, stordev = sys.argv[1:3]
    failures = []

    def expect(ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="quorum-pair.") as top:
        q = QuorumPair(top, san_tree, stordev)
        expect(os.stat(q.image(0)).st_ino == os.stat(q.image(1)).st_ino, "one backing inode for both roots")
        for writer, value in ((0, 4), (1, 5), (1, 3), (0, 1)):
            q.set_state(writer, value)
            seen = (q.state(0), q.state(1), q.decoded_state())
            expect(seen == (value, value, value), "state %d written under root %d, read %r" % (value, writer, seen))
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
