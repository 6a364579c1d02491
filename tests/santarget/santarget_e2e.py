#!/usr/bin/env python3
"""tapecore on a private system root with a virtual disk on a file-backed back-end disk, the identity
manager's fake, and santp-client in other processes over real UDP, with and without the cipher:
attach, INQUIRY (read by sg_inq --inhex), READ CAPACITY(10), WRITE(10) of a 1 MiB pattern in one
command and in 8-block commands, READ(10) back, compared with the pattern and with the backing file
(dd | cmp), a READ(10) beyond the end whose sense sg_decode_sense reads, detach and the hang-up. A last
client goes through udp-lossy-proxy --capture: its streams are rebuilt by rudp_stream, every record is
decoded by libtirpc, and the attach call's arguments and results are read word by word.

  santarget_e2e.py BUILD_DIR RUDP_STREAM_DIR TIRPC_DECODE
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

BUILD, STREAM_DIR, DECODE = sys.argv[1:4]
sys.path.insert(0, STREAM_DIR)
import rudp_stream  # noqa: E402

SANSCSI = 542329167
GUID = "6a0b1c2d3e4f50617283940a1b2c3d4e"
FIRST, BLOCKS = 2048, 4096  # the virtual disk: blocks 2048..6143 of arr0, 2 MiB
CALLER = 5
SECRET = bytes((0x31 + 3 * i) & 255 for i in range(48))


def tool(*parts):
    return os.path.join(BUILD, *parts)


def private_address(n):
    """A loopback address of 127.64.0.0/10 of this process, as the test roots make them."""
    a = 0x7F400000 | (os.getpid() & 0xFFFF) << 6 | (20 + n)
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def wait_for(path, text, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def private_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def pattern(n, seed):
    return bytes((seed + i * 7 + i // 512) & 255 for i in range(n))


def backing_blocks(root, lba, count):
    r = subprocess.run("dd if=%s/var/san/arr0.img bs=512 skip=%d count=%d status=none" % (root, FIRST + lba, count),
                       shell=True, stdout=subprocess.PIPE, check=True)
    return r.stdout


class Server:
    def __init__(self, root, env):
        self.root, self.env = root, env
        self.procs = []

    def spawn(self, args, out=None):
        p = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=open(out, "w") if out else subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_idmgr(srv, root):
    """The identity manager's fake on the fixed 127.0.0.1:11579; an instance of another build tree that
    still holds the port is waited for, a while."""
    out = os.path.join(root, "idmgr.out")
    until = time.time() + 60
    while time.time() < until:
        p = srv.spawn([tool("tools", "fake-idmgr", "fake-idmgr"), "--table", os.path.join(root, "idtable"),
                       "--time-limit", "200"], out)
        end = time.time() + 10
        while time.time() < end and p.poll() is None:
            with open(out, errors="replace") as f:
                if "listening 127.0.0.1:11579" in f.read():
                    return
            time.sleep(0.05)
        assert p.poll() is not None, "the identity manager's fake did not start"
        time.sleep(0.2)
    raise AssertionError("UDP 127.0.0.1:11579 stayed taken")


def client(env, to, steps, cipher=False, chunk=None):
    args = [tool("tools", "santp-client", "santp-client"), "--to", to, "--name", "hostA", "--secret-file",
            env["SECRET_FILE"], "--time-limit", "60"]
    if cipher:
        args.append("--cipher")
    if chunk:
        args += ["--chunk", str(chunk)]
    r = subprocess.run(args + steps, env=env, stdout=subprocess.PIPE, text=True, timeout=120)
    return r.returncode, r.stdout


def line(out, step):
    m = re.search(r"^%s: status (-?\d+)" % step, out, re.M)
    assert m, (step, out)
    return int(m.group(1))


def hex_after(out, step, what):
    m = re.search(r"^%s: .*\n(?:  .*\n)*?  %s ([0-9a-f ]+)$" % (step, what), out, re.M)
    assert m, (step, what, out)
    return bytes.fromhex(m.group(1))


def check_main_road(root, env, to, cipher):
    label = "cipher" if cipher else "clear"
    one = pattern(1 << 20, 3 if cipher else 5)
    small = pattern(1 << 20, 0x40 if cipher else 0x50)
    files = {n: os.path.join(root, "%s-%s.bin" % (label, n)) for n in ("one", "small", "back1", "back8")}
    with open(files["one"], "wb") as f:
        f.write(one)
    with open(files["small"], "wb") as f:
        f.write(small)
    beyond = "28000000%04x00000200" % (BLOCKS - 1)  # READ(10) of 2 blocks from the last one
    rc, out = client(env, to, ["attach", "1", "3", "tur", "inquiry", "capacity", "write", "0", files["one"],
                               "read", "0", "2048", files["back1"], "cdb", beyond, "--in", "1024", "detach"],
                     cipher=cipher)
    assert rc == 1, (rc, out)  # the READ beyond the end fails, everything else answers 0
    for step in ("attach", "tur", "inquiry", "capacity", "write", "read", "detach"):
        assert line(out, step) == 0, (label, step, out)
    assert re.search(r"^attach: status 0 words 0 0 [1-9]\d*$", out, re.M), out

    inq = hex_after(out, "inquiry", "data")
    hexfile = os.path.join(root, "%s-inq.hex" % label)
    with open(hexfile, "w") as f:
        f.write(" ".join("%02x" % b for b in inq) + "\n")
    r = subprocess.run(["sg_inq", "--inhex=" + hexfile], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert "Peripheral device type: disk" in r.stdout and "Vendor identification:" in r.stdout, r.stdout

    assert re.search(r"^  last lba %d block size 512$" % (BLOCKS - 1), out, re.M), out

    with open(files["back1"], "rb") as f:
        assert f.read() == one, label + ": the 1 MiB READ(10) differs from the pattern"
    assert backing_blocks(root, 0, 2048) == one, label + ": the backing file differs from the pattern"

    st = line(out, "cdb")
    assert st == 0x605, (st, out)
    sense = hex_after(out, "cdb", "sense")
    r = subprocess.run(["sg_decode_sense"] + ["%02x" % b for b in sense], stdout=subprocess.PIPE, text=True)
    assert "Illegal Request" in r.stdout and "Logical block address out of range" in r.stdout, r.stdout
    assert re.search(r"^cdb: status 1541 words 1541 0 %d 0$" % len(sense), out, re.M), out
    assert out.rstrip().endswith("connection: hung up"), out

    # The same in 8-block commands, at the second MiB.
    rc, out = client(env, to, ["attach", "1", "3", "tur", "write", "2048", files["small"], "read", "2048", "2048",
                               files["back8"], "detach"], cipher=cipher, chunk=8)
    assert rc == 0, (rc, out)
    assert "write: status 0 blocks 2048" in out and "read: status 0 bytes 1048576" in out, out
    with open(files["back8"], "rb") as f:
        assert f.read() == small, label + ": the 8-block READ(10)s differ from the pattern"
    assert backing_blocks(root, 2048, 2048) == small, label + ": the backing file differs after 8-block writes"
    assert out.rstrip().endswith("connection: hung up"), out
    print("%s: the main road, one and 8-block commands, sense and hang-up checked" % label)


def words_of(b):
    return list(struct.unpack(">%di" % (len(b) // 4), b[:len(b) // 4 * 4]))


def call_parts(rec):
    """(prog, proc, argument words) of a call record, read from its layout."""
    xid, mtype, rpcvers, prog, vers, proc, cflav, clen = struct.unpack(">8I", rec[:32])
    at = 32 + (clen + 3) // 4 * 4
    vflav, vlen = struct.unpack(">2I", rec[at:at + 8])
    at += 8 + (vlen + 3) // 4 * 4
    return prog, proc, words_of(rec[at:])


def reply_results(rec):
    xid, mtype, stat, vflav, vlen = struct.unpack(">5I", rec[:20])
    at = 20 + (vlen + 3) // 4 * 4
    return struct.unpack(">I", rec[at:at + 4])[0], words_of(rec[at + 4:])


def check_capture(root, env, addr, to):
    capture = os.path.join(root, "capture")
    proxy = subprocess.Popen([tool("tools", "udp-lossy-proxy", "udp-lossy-proxy"), "--listen", addr + ":0",
                              "--target", to, "--capture", capture, "--time-limit", "60"],
                             stdout=subprocess.PIPE, text=True)
    try:
        m = re.match(r"proxy listening ([\d.]+:\d+) ", proxy.stdout.readline())
        assert m, "the proxy did not start"
        rc, out = client(env, m.group(1), ["attach", "1", "3", "detach"])
        assert rc == 0, (rc, out)
        handle = int(re.search(r"^attach: status 0 words 0 0 (\d+)$", out, re.M).group(1))
    finally:
        proxy.send_signal(signal.SIGTERM)
        proxy.wait(timeout=30)
    conns = list(rudp_stream.connections(capture).values())
    assert len(conns) == 1, len(conns)
    calls = rudp_stream.records(conns[0]["c"].stream())
    replies = rudp_stream.records(conns[0]["s"].stream())
    frames = b"".join(d + struct.pack(">I", len(r)) + r for d, rs in ((b"C", calls), (b"R", replies)) for r in rs)
    r = subprocess.run([DECODE], input=frames, stdout=subprocess.PIPE, timeout=60)
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0 and len(lines) == len(calls) + len(replies), lines
    scsi = [(c, l) for c, l in zip(calls, lines) if "prog=%d " % SANSCSI in l]
    assert [re.search(r"proc=(\d+)", l).group(1) for _c, l in scsi] == ["1", "2"], lines
    prog, proc, args = call_parts(scsi[0][0])
    assert (prog, proc, args) == (SANSCSI, 1, [1, 3]), (prog, proc, args)
    assert call_parts(scsi[1][0])[2] == [handle], call_parts(scsi[1][0])
    results = [reply_results(rep) for rep in replies[-2:]]
    assert results == [(0, [0, 0, handle]), (0, [0, 0])], results
    reply_lines = lines[len(calls):]
    assert all("accepted" in l and "stat=SUCCESS" in l for l in reply_lines[-2:]), reply_lines
    print("capture: attach (1, 3) -> (0, 0, %d) and detach decoded" % handle)


def main():
    with tempfile.TemporaryDirectory(prefix="santarget-e2e.") as root:
        addr = private_address(0)
        env = dict(os.environ, BVROOT=root, BVBINDADDR=addr)
        for d in ("etc", "tmp", "var/log/brevan", "var/run"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "etc/san.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<san>\n'
                    '  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>\n'
                    '  <adapter host="1" driver="fc"><line>FC</line></adapter>\n'
                    '  <disk name="arr0" backing="/var/san/arr0.img" vendor="ARRAYCO" product="LUN" revision="0100"\n'
                    '        serial="AC0000001" capacity="4M" guid="%s">\n'
                    '    <path adapter="1" channel="0" id="0" lun="0"/>\n  </disk>\n</san>\n' % GUID)
        subprocess.run([tool("tools", "san-tree", "san-tree"), "--root", root], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        private_file(os.path.join(root, "idtable"), "hostA %d %s\n" % (CALLER, SECRET.hex()))
        env["SECRET_FILE"] = os.path.join(root, "secret")
        private_file(env["SECRET_FILE"], SECRET.hex() + "\n")
        srv = Server(root, env)
        try:
            mgtd_log = os.path.join(root, "var/log/brevan/fake-mgtd.log")
            open(mgtd_log, "w").close()
            srv.spawn([tool("tools", "fake-mgtd", "fake-mgtd"), "--log", mgtd_log])
            start_idmgr(srv, root)
            core = srv.spawn([tool("zavivu-user", "server", "tapecore")])
            trace = os.path.join(root, "var/log/brevan/tapecore.trace")
            assert wait_for(trace, "Completed Initialize TLE, ZAVivu Modules"), "tapecore did not start"
            ctl = tool("tools", "vdiskctl", "vdiskctl")
            for args in (["add-vdisk", "1", GUID, str(FIRST), str(FIRST + BLOCKS - 1)], ["add-client", "1", str(CALLER), "3"]):
                subprocess.run([ctl] + args, env=env, check=True, stdout=subprocess.DEVNULL)
            to = "%s:11577" % addr
            check_main_road(root, env, to, cipher=False)
            check_main_road(root, env, to, cipher=True)
            check_capture(root, env, private_address(1), to)
            with open(os.path.join(root, "tmp/.zavivucntl"), "w") as f:
                f.write("exit\n")
            assert core.wait(timeout=60) == 0, "tapecore did not stop cleanly"
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
