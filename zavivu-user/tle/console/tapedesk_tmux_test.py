#!/usr/bin/env python3
"""tapedesk in a terminal (tmux, 200 x 60) against tapecore on a private root set up by tools/vtl-setup
(a repository, a type-0 library of 10 slots and 2 IE slots, two drives, three tapes): the first
screen is the menu, every item runs once with valid answers and prints the system's lines, and
tools/tlecmd from another process sees what the items changed. Item 7's dumps decode with sg_inq
and sg_decode_sense, the object store and the saved file come back equal, the repository image
passes tests/checkers/tle_repo_check.py, and C-c or item 0 end the console with status 0 and no
status FIFO left.

  tapedesk_tmux_test.py BUILD_DIR
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "tle"))
sys.path.insert(0, os.path.join(SRC, "tests", "checkers"))
from tle_server import Tapecore, tlecmd  # noqa: E402
import tapedesk_hexdump  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SETUP = os.path.join(SRC, "tools", "vtl-setup", "vtl-setup")
REPO_CHECK = os.path.join(SRC, "tests", "checkers", "tle_repo_check.py")
TAPEDESK = os.path.join(BUILD, "zavivu-user", "tle", "console", "tapedesk")
WAIT = 60  # seconds any one screen may take
PAUSE = "Enter to continue.."

# The menu as the system shows it.
MENU = ("\n\n\t1. Add Repository                19. Del PLib\n\t2. Add Lib                       20. Move Slot->Drv\n"
        "\t3. Add SA Drive                  21. Move Drv->Slot\n\t4. Del Repository                22. Move Slot->Slot\n"
        "\t5. Add Tape                      23. Del SA Drive\n\t6. Dec usage count               24. VImport to vdrive\n"
        "\t7. SCSI Cmd                      25. Snd Support File\n\t8. List Tapes In vault           26. Performance Test\n"
        "\t9. Import VTapes to Lib          27. List Tapes In Lib\n\t10.Assign Phys Lib               28. Auto Archive Policy\n"
        "\t11.Export to Phys Tape           29. Del Tape\n\t12.Import from Phys Tape         30. Auto Test\n"
        "\t13.Move tape to vault            31. Set Compression\n\t14.Inventory Phys lib/drive      32. Set VLib property\n"
        "\t15.Move Tape- Drv to Slot/drv    33. Enable K400 Physical Lib\n\t16.Del VDrive                    34. Inventory Enabled Lib\n"
        "\t17. Del VLib                     35. Assigne Phys Drv to Lib\n\t18. Del PDrive                   36. Get Enabled Lib Status\n"
        "\t                                 37. Assign device to local system\n"
        "\t38. UnAssign dev - local system  39. Update Replication Status\n\t40. Load Ejected tape\n"
        "\t42. Reinit PDevices\t\t    43. Initialize Object Manager\n\t44. Clean Up Object Manager\t    45. Create New Object\n"
        "\t46. Delete Object\t\t    47. Close Object\n\t48. Read from Object\t\t    49. Write into Object\n"
        "\t50. Performance Loop Test \n\t51. Move Tape from/to Slot to/from Drive Loop Test \n\t0. Exit\n\tEnter Selection: ")

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


class Pane:
    """One tapedesk in a tmux session of its own server (a socket under the root)."""

    def __init__(self, srv, work, name):
        self.srv, self.work, self.name = srv, work, name
        self.sock = os.path.join(srv.root, "tmux-%s.sock" % name)
        self.status = os.path.join(work, "status-%s" % name)
        # The shell ignores C-c so that it outlives the console and records its status; the console
        # installs its own handlers.
        script = os.path.join(work, "run-%s.sh" % name)
        with open(script, "w") as f:
            f.write("trap '' INT QUIT\n%s\necho $? > %s\n" % (TAPEDESK, self.status))
        self.tmux("new-session", "-d", "-x", "200", "-y", "60", "-s", name, "-c", work, "sh " + script)
        self.pid = None

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), env=self.srv.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", self.name).stdout

    def history(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", self.name).stdout

    def wait(self, what, why):
        end = time.time() + WAIT
        while time.time() < end:
            if what():
                return True
            time.sleep(0.05)
        if what():
            return True
        expect(False, "waited for " + why + "; screen:\n" + self.history())
        return False

    def keys(self, text):
        self.tmux("send-keys", "-t", self.name, "-l", text)

    def at_menu(self):
        lines = self.screen().rstrip("\n").split("\n")
        return lines[-1].strip() == "Enter Selection:" if lines else False

    def item(self, number, answers="", cleared=False):
        """Runs one item with its answers (one line, blank-separated, typed ahead); the lines it printed
        (echoed answers left out), its pause answered."""
        typed = [str(number)] + ([answers] if answers else [])
        self.keys("".join(t + "\r" for t in typed))
        if not self.wait(lambda: PAUSE in self.history().split("Enter Selection: ")[-1] or
                         (cleared and PAUSE in self.history()), "item %s" % number):
            return []
        text = self.history()
        if not cleared:
            text = text.split("Enter Selection: ")[-1]
            text = text.split("\n", 1)[-1]  # the echo of the item's number
            # Answers typed ahead are echoed when the terminal receives them: before the item's prompt
            # or after it, as the timing falls, so each is taken out wherever it landed.
            for t in typed[1:]:
                at = text.find(t + "\n")
                if at >= 0:
                    text = text[:at] + text[at + len(t) + 1:]
        # (an item that clears the screen itself leaves only its own lines)
        text = text[:text.rindex(PAUSE)]
        self.keys("\r")
        self.wait(lambda: self.at_menu() and PAUSE not in self.screen(), "the menu after item %s" % number)
        lines = [l.rstrip() for l in text.split("\n")]
        while lines and lines[-1] == "":
            lines.pop()
        return lines

    def ended(self):
        return os.path.exists(self.status) and open(self.status).read().strip() != ""

    def exit_status(self):
        return int(open(self.status).read())

    def close(self):
        self.tmux("kill-server")


def same(lines, want, what):
    want = [w.rstrip() for w in want]
    got = [l for l in lines]
    while got and got[-1] == "":
        got.pop()
    return expect(got == want, "%s printed %r, expected %r" % (what, got, want))


def vtape_list(srv, lib):
    """(slot, barcode, location, drive) of every tape of the library, as command 16 gives them."""
    out = os.path.join(srv.root, "tapes.bin")
    rc, f = tlecmd(srv, "TLE_GET_TAPEINFO_IN_VLIB", "VLibVID=%d" % lib, "iAllocated=100", "pTape=out=" + out)
    if not expect(rc == 0, "command 16: %s" % f):
        return set()
    data = open(out, "rb").read()
    tapes = set()
    for i in range(int(f["iReturned"])):
        e = data[i * 132:(i + 1) * 132]
        bc = e[4:17].split(b"\0")[0].decode()
        loc, slot, drive = struct.unpack_from("<III", e, 72)
        tapes.add((slot, bc, loc, drive))
    return tapes


def listed(lines):
    """The tapes item 27 printed: (slot, barcode) in slots and (home slot, barcode, drive) in drives."""
    slots = set((int(s), b) for s, b in re.findall(r"Slot (\d+)\. \[([^\]]*)\]", "\n".join(lines)))
    drives = set((int(h), b, int(d)) for d, h, b in re.findall(r"TapeDriveVID (\d+) HomeSlot (\d+) \[([^\]]*)\]",
                                                                 "\n".join(lines)))
    return slots, drives


def check_library_list(pane, srv, when):
    lines = pane.item(27, "100")
    slots, drives = listed(lines)
    want = vtape_list(srv, 100)
    expect(slots == set((s, b) for s, b, loc, _ in want if loc == 1), "%s: slots %s, tlecmd %s" % (when, slots, want))
    expect(drives == set((s, b, d) for s, b, loc, d in want if loc == 2), "%s: drives %s, tlecmd %s" % (when, drives, want))
    expect(lines and lines[0] == "VLib VID: Total Tapes in Library : %d" % len(want), "%s: %s" % (when, lines[:1]))
    return want


def dump_after(lines, label):
    """The bytes of the dump with that label among the lines, read by the formatter's parser."""
    for i, l in enumerate(lines):
        if "[%s] (--------hexdump------- Buff - " % label in l:
            head = l[l.index("[%s]" % label):]
            return tapedesk_hexdump.parse([head] + lines[i + 1:])
    return None


def field(srv, *args):
    rc, f = tlecmd(srv, *args)
    return rc, f


def one_of(lines, options, what):
    """Items that reach the physical-device placeholders: their failure line (any encoded result) or
    the success lines, as those land."""
    text = "\n".join(lines)
    ok = any(re.fullmatch(o, text, re.S) for o in options)
    return expect(ok, "%s printed %r" % (what, lines))


def run_items(pane, srv, work):
    # The first screen: the menu, tabs at eight columns, line for line.
    pane.wait(pane.at_menu, "the first menu")
    screen = pane.screen().rstrip("\n").split("\n")
    menu = [l.rstrip() for l in MENU.expandtabs(8).split("\n")]
    expect([l.rstrip() for l in screen[:len(menu)]] == menu, "first screen:\n%s" % "\n".join(screen))
    trace = open(os.path.join(srv.root, "var/log/brevan/tapedesk.trace")).read()
    m = re.search(r"Creating new init_statuspipe for TAPEDESK \((/tmp/\.bv/\.qstapedesk(\d+))\) size=(\d+)", trace)
    if expect(m is not None and int(m.group(3)) == len(m.group(1)), "the start-up trace: %s" % trace):
        pane.pid = int(m.group(2))
        expect(os.path.exists(os.path.join(srv.root, "tmp/.bv/.qstapedesk%d" % pane.pid)), "the status FIFO")

    check_library_list(pane, srv, "at first")

    # The device support file of the working folder, then a library with a drive from its models.
    support = open(os.path.join(work, "tledev.txt"), "rb").read()
    same(pane.item(25), ["Dev support File Size %d" % len(support), "Send Dev Support file Success.."], "item 25")
    lines = pane.item(2, "5 110 0 0 1 111", cleared=True)
    same(lines, ["RepID : LibVID : 0. VTLSETUP LIB-TYPE-0 0100",
                 "Lib No : Selected Lib :VTLSETUP LIB-TYPE-0 Drives 2, Slots 10", "",
                 "0. VTLSETUP DRIVE-TYPE-7 0100, MedType 7 409600MB(Comp) 204800MB(Uncom)",
                 "Drive Type: Selected Drive: VTLSETUP DRIVE-TYPE-7",
                 "No of Drives :VID of First Drive: Add Lib Success..", "Add Drive Success.."], "item 2")
    rc, f = field(srv, "TLE_GET_VIRTUALLIB_INFO", "RepID=5", "iLibNo=110")
    expect(rc == 0 and f.get("LibInfo.DriveList") == "111", "library 110 with drive 111: %s" % f)

    # Tapes added and one deleted.
    same(pane.item(5, "100 210 211 200"), ["Lib VID: Start Tape VID: End Tape VID: Max Capacity MB : Max Capacity 209715200",
                                           "Tape 210 added successfully", "Tape 211 added successfully"], "item 5")
    for vid in (210, 211):
        rc, f = field(srv, "TLE_GET_VTAPE_INFO", "TapeVID=%d" % vid)
        expect(rc == 0 and f.get("uiStatus") == "0" and f.get("TapeInfo.VID") == str(vid) and
               f.get("TapeInfo.ParentLibVID") == "100", "tape %d added: %s" % (vid, f))
    same(pane.item(29, "211"), ["Enter Tape VID: Delete Virtual Tape Success"], "item 29")
    rc, f = field(srv, "TLE_GET_VTAPE_INFO", "TapeVID=211")
    expect(rc != 0 or f.get("uiStatus") != "0", "tape 211 deleted: %s" % f)

    # A tape into drive 101: SCSI commands, Auto Test, the throughput tests.
    same(pane.item(20, "100 101 0"), ["LibVID: DriveVID (to): SlotNo (from):Move Success.."], "item 20")
    rc, f = field(srv, "TLE_GET_VDRIVE_INFO", "VID=101")
    expect(f.get("DriveInfo.TapeVID") == "200", "drive 101 holds tape 200: %s" % f)
    lines = pane.item(7, "101 1")
    expect(lines[:1] == ["VID : 1) INQUIRY 2) MODESESE 3) SPACE BLOCK 4) Rewind 5) Space FM 6) Set BlkSize 7) Erase "
                         "8) LOGSENSE : IOCTL SCSI command sent successfully"], "item 7: %s" % lines[:1])
    data = dump_after(lines, "DATA")
    if expect(data is not None and len(data) == 128, "item 7's DATA dump: %s" % lines):
        hexfile = os.path.join(work, "inquiry.hex")
        open(hexfile, "w").write(" ".join("%02x" % b for b in data[:data[4] + 5]) + "\n")
        r = subprocess.run(["sg_inq", "--inhex=" + hexfile], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        expect(re.search(r"Vendor identification: VTLSETUP", r.stdout) and
               re.search(r"Product identification: DRIVE-TYPE-7", r.stdout), "sg_inq --inhex:\n" + r.stdout)
    lines = pane.item(7, "102 9")
    expect(lines and lines[0].endswith("IOCTL SCSI command failed[SENSE DATA] (--------hexdump------- Buff - " +
                                       lines[0].split("Buff - ")[-1]), "a refused TEST UNIT READY: %s" % lines)
    sense = dump_after(lines, "SENSE DATA")
    if expect(sense is not None and len(sense) == 20, "the SENSE DATA dump: %s" % lines):
        r = subprocess.run(["sg_decode_sense"] + ["%02x" % b for b in sense], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        expect(r.returncode == 0 and re.search(r"Fixed format, current; Sense key: (Not Ready|Unit Attention)", r.stdout,
                                               re.I), "sg_decode_sense:\n" + r.stdout)

    lines = pane.item(30, "101 1 1 2 3 1024 0 4 1 5 0 1024 3 0")
    text = "\n".join(lines)
    expect("ERROR" not in text, "Auto Test reported an error:\n" + text)
    expect("3 Blocks of 1024 bytes written to drive 101" in lines and "Write FM to drive 101 successful" in lines and
           any(l.endswith(": Locate to block 0 successful") for l in lines) and lines.count("1024 bytes Read to drive 101 successful") == 3 and
           lines[-1] == "End of test.", "Auto Test:\n" + text)
    lines = pane.item(26, "101 0 64")
    expect(lines[:4] == ["VID of loaded drive: Enter to Write in MB/KB 1/0?",
                         "KB to test: Sending Write Performance test to dev 101", "Performance Test completed successfull",
                         "Transfered     : 0 MB"] and len(lines) == 6 and lines[4].startswith("Time           : ") and
           lines[5].startswith("Throughput     : "), "item 26: %s" % lines)
    lines = pane.item(50, "101 1 0 2")
    expect(lines.count("Performance Test completed successfull") == 2 and "Transfered     : 1 MB" in lines,
           "item 50: %s" % lines)

    # Moves: back to its slot, slot to slot, to the vault and into a slot again.
    same(pane.item(21, "100 101 0"), ["LibVID: DriveVID (from): SlotNo (to):Move Success.."], "item 21")
    rc, f = field(srv, "TLE_GET_VDRIVE_INFO", "VID=101")
    expect(f.get("DriveInfo.TapeVID") == "0", "drive 101 empty again: %s" % f)
    same(pane.item(22, "100 1 5"), ["LibVID: Slot (from): Slot (to):Move Success.."], "item 22")
    same(pane.item(13, "100 202"), ["Lib/Drive VID : VTapeVID : Exp To Vault successful.."], "item 13")
    tapes = check_library_list(pane, srv, "after the moves")
    expect((5, "T00002", 1, 0) in tapes and not any(b == "T00003" for _, b, _, _ in tapes), "moved: %s" % tapes)
    lines = pane.item(8, "5")
    rc, f = field(srv, "TLE_GET_VAULT_INFO", "RepID=5")
    expect(rc == 0 and f.get("VaultInfo.iNoTapesInVault") == "1", "vault: %s" % f)
    same(lines, ["RepID: Vault Info Success: Tapes In Vault: 1", "Get Vault Tape List Success: Tapes returned : 1",
                 "VID 202 [T00003      ] MedType 7 MaxCap 268435456 BlkSz 0 EOD 0"], "item 8")
    same(pane.item(9, "100 202 7"), ["LibVID : TapeVID : Slot No: Import successful..Reinventory tapes from backup app.."],
         "item 9")
    tapes = check_library_list(pane, srv, "after the import")
    expect((7, "T00003", 1, 0) in tapes, "imported into slot 7: %s" % tapes)

    # Properties, compression, replication, policies.
    same(pane.item(32, "100 T00001 T00099 12 0 300 10 10"),
         ["VLibVID : Start Barcode: End Barcode: No Slots :TapeOnDemand enter 0(FALSE:NoDemand) or 1: "
          "MaxCapacity MB : Init Alloc MB: Increments MB: Set VLib property success"], "item 32")
    rc, f = field(srv, "TLE_GET_VIRTUALLIB_INFO", "RepID=5", "iLibNo=100")
    expect(f.get("LibInfo.iNoSlots") == "12", "library 100 has 12 slots: %s" % f)
    same(pane.item(31, "5 0"), ["RepID : Compression currently Enabled",
                                "Enter Compression Mode: 1-Enable, 0-Disable: Compression Mode set to 0"], "item 31")
    rc, f = field(srv, "TLE_GET_COMPRESSION_MODE", "RepID=5")
    expect(rc == 0 and f.get("iCompressionState") == "0", "compression off: %s" % f)
    # A tape being replicated takes no archive policy, from this console or another client.
    same(pane.item(39, "200 1"), ["VID: Replication Status : 1 - Started, 2 - Completed : Update Repository Status successful"],
         "item 39")
    rc, f = field(srv, "TLE_SET_VTAPE_ARCH_POLICY", "TapeVID=200", "uiAutoArchPolicy=1")
    expect(rc != 0, "an archive policy for a tape being replicated: %s" % f)
    one_of(pane.item(28, "2 200 n 1"), [r"Set Archive Policy for Lib or Tape\? Lib - 1, Tape 2: Enter Tape VID : "
                                        r"Do you want to specify PLibVID y/n : AutoArch Policy: Copy - 1, Move - 2 : "
                                        r"Set Arch policy failed -\d+"], "item 28 during replication")
    same(pane.item(39, "200 2"), ["VID: Replication Status : 1 - Started, 2 - Completed : Update Repository Status successful"],
         "item 39 again")
    same(pane.item(28, "2 200 n 1"), ["Set Archive Policy for Lib or Tape? Lib - 1, Tape 2: Enter Tape VID : "
                                      "Do you want to specify PLibVID y/n : AutoArch Policy: Copy - 1, Move - 2 : "
                                      "Set Arch policy success"], "item 28")

    # The saved file, written and read back.
    same(pane.item(100, "s saved.cfg 1 5 hello-there"),
         ["Save/Restore s/r/e : FileName: FileSize KB: RepID : Message: SaveFile succs"], "item 100 save")
    same(pane.item(100, "r saved.cfg 1 5"), ["Save/Restore s/r/e : FileName: FileSize KB: RepID : [hello-there]",
                                             "RestoreFile success"], "item 100 restore")
    back = os.path.join(work, "restored.bin")
    rc, f = field(srv, "TLE_RESTORE_FILE", "RepID=5", "sFileName=saved.cfg", "uiFileSizeB=1024", "ucFileData=out=" + back)
    expect(rc == 0 and open(back, "rb").read() == b"hello-there\0" + b"P" * (1024 - 12), "the saved file: %s" % f)

    # The object store: created, written from a file, read back into another, deleted.
    obj = ["Object Name(0-15 characters) : Repository ID : "]
    same(pane.item(43, "5 y"), ["Repository ID : Create New Object Mgmt? y/n:"], "item 43")
    same(pane.item(45, "OBJ1 8 5"), ["Object Name(0-15 characters) : No of blocks : Repository ID :"], "item 45")
    same(pane.item(49, "OBJ1 5 0 8 obj_in.bin"),
         [obj[0] + "Object offset block : no of blocks to write : input file :"], "item 49")
    same(pane.item(48, "OBJ1 5 0 8 obj_out.bin"),
         [obj[0] + "Object offset block : no of blocks to read :output file :"], "item 48")
    same(pane.item(46, "OBJ1 5"), [obj[0].rstrip()], "item 46")
    same(pane.item(44, "5"), ["Repository ID :"], "item 44")
    expect(open(os.path.join(work, "obj_in.bin"), "rb").read() == open(os.path.join(work, "obj_out.bin"), "rb").read(),
           "the object read back differs from the one written")
    trace = open(os.path.join(srv.root, "var/log/brevan/tapedesk.trace")).read()
    for line in ("Initialize object manager success, ret= 0", "Create new object success, ret = 0",
                 "New handle is: [5, OBJ1]", "read 1 item of 4096 bytes from file", "Write object success, ret = 0",
                 "Read object success, ret = 0", "write 1 bytes into file /tmp/debug.txt",
                 "Delete object success, ret = 0", "Cleanup object manager success, ret 0"):
        expect(line in trace, "trace line %r missing" % line)

    # Everything else once: drives, libraries, the physical side's placeholders.
    same(pane.item(16, "110 111"), ["VLibVID: VDriveVID: Del VDrive Success.."], "item 16")
    rc, f = field(srv, "TLE_GET_VIRTUALLIB_INFO", "RepID=5", "iLibNo=110")
    expect(rc == 0 and f.get("LibInfo.iDrivesInLib") == "0", "library 110 without drives: %s" % f)
    same(pane.item(17, "110"), ["VLibVID: Del VLib Success.."], "item 17")
    rc, f = field(srv, "TLE_GET_VIRTUALLIB_INFO", "RepID=5", "iLibNo=110")
    expect(rc != 0, "library 110 deleted: %s" % f)
    same(pane.item(3, "5 150 0"), ["RepID: VDrive VID: Drive Type: [VTLSETUP][DRIVE-TYPE-7]", "Add Drive success"], "item 3")
    rc, f = field(srv, "TLE_GET_VDRIVE_INFO", "VID=150")
    expect(rc == 0, "stand-alone drive 150: %s" % f)
    same(pane.item(23, "150"), ["Stand alone Drive VID: Del stand alone drive success"], "item 23")
    same(pane.item(1, "n 5 1"), ["Create New Rep?  y/n: RepID : Client ID: IOCTL Add repository failed"], "item 1")
    same(pane.item(4, "7"), ["Enter RepID : IOCTL Del repository failed"], "item 4")
    same(pane.item(6), ["IOCTL Dec usage count success"], "item 6")
    same(pane.item(15, "100 101 3"), ["LibVID : DriveVID: Slot No: Move failed.."], "item 15 (empty drive)")
    same(pane.item(24, "101 201"), ["VDriveVID: Tape VID: Move failed.."], "item 24 (a tape in a library)")
    same(pane.item(37, "101"), ["VID: Assign device to local system successfull, SCSI -1"], "item 37")
    same(pane.item(38, "101"), ["VID: UnAssign device to local system successfull"], "item 38")
    same(pane.item(40, "101"), ["Tape Drive VID: Load Ejected tape failed"], "item 40 (nothing ejected)")
    same(pane.item(51, "100 101 0 1"), ["LibVID: DriveVID (from): SlotNo (to):Times to iterate:Move failed..",
                                        "Move Success.."], "item 51")
    # 47 only redraws the menu: no pause, no text.
    pane.keys("47\r")
    pane.wait(lambda: pane.at_menu() and "Enter Selection: 47" not in pane.history(), "the menu again after 47")
    expect(PAUSE not in pane.history(), "47 paused")
    same(pane.item(52), ["invalid selection"], "selection 52")

    phys = [
        (10, "5 300 1 301", [r"RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Library failed\.\.",
                             r"RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Library successful\.\.\n.*"]),
        (11, "300 1 1 1 200", [r"PLibVID: Export Mode, 1-Copy, 2-Move : No tapes to Export: Phy Tape: 1\) Same BC 2\) "
                               r"Diff BC 3\) No BC : TapeVID 0: Exp Physical Tape (failed -\d+\.\.|successful\.\.)"]),
        (12, "300 100 3 1 1 PB1 0 250", [r"PLibVID: VLibVID: ImportMode 3-Copy, 4-DA, 5-Recycle: No Tapes : ImportTapeType:"
                                         r" 1\) Same BC 2\) Diff BC 3\) No BC: Phys Barcode 0: Dest \(V\) Slot : VID of "
                                         r"the NEW virtual tape: Import Physical Tape (failed|successful)\.\."]),
        (14, "300", [r"PLibVID : Inventory (failed|successful)\.\."]),
        (18, "301", [r"PDriveVID: Del PDrive (failed|Success)\.\."]),
        (19, "300", [r"PLibVID: Del PLib (failed|Success)\.\."]),
        (33, "300 2 5", [r" Enter enbale physical library\nVLibVID : Library Type : RepositoryID : "
                         r"(Enable physical library failed -\d+|Library name =.*Enable physical library success)"]),
        (34, "300", [r"PLibVID : Inventory (failed|successful)\.\."]),
        (35, "5 300 1 301", [r"RepID: PLibVID: Drives in Lib: Start PDrive VID: Add Physical Drive (failed\.\.|301 "
                             r"successful\.\.)"]),
        (36, "300 2", [r" Enter get enbaled physical library status\nVLibVID : Library Type : (Get enable physical "
                       r"library status failed -\d+|Library status = -?\d+\nEnable physical library success)"]),
        (41, "300 5 3 0 0 1 127.0.0.1", [r" Enter Add ACSLS physical library\nVLibVID : RepositoryID : Library Type : "
                                         r"LSMID\(0 0\) : PoolID : ACSLS IP Address : (Add ACSLS physical library failed "
                                         r"-\d+|Library name =.*\nLibrary status = -?\d+\nLibrary category = [0-9a-f]+\n"
                                         r"Enable physical library success)"]),
        (42, "", [r"Reiniti?alization (failed|successful)\.\."]),
    ]
    for number, answers, options in phys:
        lines = pane.item(number, answers)
        while lines and lines[-1] == "":
            lines.pop()
        one_of(lines, options, "item %d" % number)


def main():
    for tool in ("tmux", "clear", "sg_inq", "sg_decode_sense"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (scripts/install-deps)" % tool)
            return 1
    srv = Tapecore(BUILD)
    work = tempfile.mkdtemp(prefix="tapedesk-work.")
    panes = []
    try:
        srv.start()
        r = srv.run([SETUP, "--build", BUILD, "--lib-type", "0", "--slots", "10", "--ie", "2", "--drive", "7",
                     "--drive", "7", "--tape", "T00001", "--tape", "T00002", "--tape", "T00003",
                     "--tape-bytes", str(256 << 20)])
        if not expect(r.returncode == 0, "vtl-setup: %s" % r.stderr):
            return 1
        # The files of the console's working folder.
        with open(os.path.join(work, "tledev.txt"), "w") as f:
            f.write("tapedesk device support\n0[VTLSETUP] [LIB-TYPE-0] [0100] 2 10 2 0 1000 500 10\n[DRIVES]\n"
                    "0[VTLSETUP] [DRIVE-TYPE-7] [0100] 7 100\n[COMPATIBILITY]\n0 0")
        with open(os.path.join(work, "obj_in.bin"), "wb") as f:
            f.write(os.urandom(4096))
        with open(os.path.join(work, "obj_out.bin"), "wb") as f:
            f.write(b"\0" * 4096)

        pane = Pane(srv, work, "items")
        panes.append(pane)
        run_items(pane, srv, work)
        # C-c ends it with status 0 and removes the status FIFO.
        pane.keys("")
        pane.tmux("send-keys", "-t", pane.name, "C-c")
        if pane.wait(pane.ended, "the end after C-c"):
            expect(pane.exit_status() == 0, "status after C-c: %d" % pane.exit_status())
        if pane.pid:
            expect(not os.path.exists(os.path.join(srv.root, "tmp/.bv/.qstapedesk%d" % pane.pid)), "FIFO left after C-c")
        trace = open(os.path.join(srv.root, "var/log/brevan/tapedesk.trace")).read()
        expect("end: Calling unlink pipename(/tmp/.bv/.qstapedesk%s)" % pane.pid in trace, "the signal's trace")

        # Item 0 ends it the same way, through cleanup_mgtstatus.
        second = Pane(srv, work, "exit")
        panes.append(second)
        second.wait(second.at_menu, "the second console's menu")
        fifos = set(os.listdir(os.path.join(srv.root, "tmp/.bv")))
        second.keys("0\r")
        if second.wait(second.ended, "the end after item 0"):
            expect(second.exit_status() == 0, "status after item 0: %d" % second.exit_status())
        left = set(os.listdir(os.path.join(srv.root, "tmp/.bv")))
        expect(not any(n.startswith(".qstapedesk") for n in left) and any(n.startswith(".qstapedesk") for n in fifos),
               "FIFOs before %s, after %s" % (fifos, left))

        expect(srv.stop() == 0, "tapecore did not stop cleanly")
        chk = subprocess.run([sys.executable, REPO_CHECK, srv.backing], stdout=subprocess.PIPE, text=True)
        expect(chk.returncode == 0, "the repository checker found faults:\n" + chk.stdout)
    finally:
        for p in panes:
            p.close()
        srv.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("tapedesk in tmux: every item ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
