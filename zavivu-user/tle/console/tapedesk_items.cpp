// The management items of the console: repositories, libraries, drives, tapes, moves, the vault,
// physical devices, import and export jobs, policies and settings, saved files.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tapedesk_items.h"

namespace {

constexpr int kTapeListRoom = 100;  // entries of item 27's list
constexpr int kLocationSlot = 1;    // VTAPE_INFO.uiTapeLocation
constexpr int kLocationDrive = 2;
constexpr int kSlotsPerLine = 3;    // tapes in slots printed on one line
// Added to the VID entered for an import in mode 4.
constexpr int kDaVidOffset = 6000000;
constexpr int kImportCopy = 3, kImportDa = 4, kImportRecycle = 5;
constexpr int kExportMove = 2;
// Answers to the barcode question that export and import both ask. Their checks use the first and
// the last as the ends of a range, so the three must stay consecutive.
constexpr int kSameBarcode = 1, kDiffBarcode = 2, kNoBarcode = 3;
constexpr int kReplicationStarted = 1, kReplicationCompleted = 2;
constexpr int kCompressionSoftware = 1, kCompressionHardware = 2;
constexpr int kArchLib = 1;
constexpr int kWordRoom = 256;  // room of a yes/no answer word
// A relative name, so the file is looked up in the process's current directory.
constexpr char kDevSupportFile[] = "tledev.txt";
constexpr char kExportJobDesc[] = "TestJob";
constexpr int kCoalesceOff = 1, kCoalesceAdaptive = 3;  // answers 1 to 3

// The success line or the failure line of a command's answer; true on success.
bool outcome(TAPEDESK *td, int rc, const char *ok, const char *failed) {
    td_line(td, rc == 0 ? ok : failed);
    return rc == 0;
}

// Megabytes in bytes, multiplied in 64 bits (unsigned, so an absurd answer wraps as it would there).
int64_t mb_to_bytes(int64_t mb) {
    return int64_t(uint64_t(mb) * uint64_t(TD_MB));
}

// The tape count of the job items: 1 to 20.
bool tape_count(TAPEDESK *td, int n) {
    // The same limit sizes the stack arrays the job items fill, so a count must pass here before
    // their loops index anything. 0 and 21 are refused with the same line.
    if (n >= 1 && n <= TD_LIST_MAX) return true;
    td_line(td, "At most 20 tapes");
    return false;
}

// Items whose record is a few numbers asked in order and whose answer is one of two lines.
template <class R>
void move_item(TAPEDESK *td, int sub, const char *p1, const char *p2, const char *p3) {
    // R can be a record with LibVID, DriveVID and iSlotNo; initialising it clears the fields that
    // are not asked. The chain stops at the first missing answer, so a half-filled record is not
    // sent.
    R r{};
    if (!td_ask_u32(td, p1, &r.LibVID) || !td_ask_u32(td, p2, &r.DriveVID) || !td_ask_int(td, p3, &r.iSlotNo))
        return;
    outcome(td, tleioctl(td, sub, &r), "Move Success..", "Move failed..");
}

// Items 10 and 35: command 6 for each drive from the first VID on, going on after a failure.
void assign_drives(TAPEDESK *td, uint32_t rep, uint32_t plib, int count, uint32_t first) {
    // With first 100 and count 3 the VIDs are 100, 101 and 102, and a failure at 101 still lets
    // 102 be tried. A count of 0 or less sends nothing.
    for (int i = 0; i < count; ++i) {
        S_ASSIGN_PHYSICAL_DRIVE d{};
        d.RepID = rep;
        d.PLibVID = plib;
        d.PDriveVID = first + uint32_t(i);
        if (tleioctl(td, TLE_ASSIGN_PHYSICAL_DRIVE, &d) == 0)
            td_print(td, "Add Physical Drive %d successful..\n", int(d.PDriveVID));
        else
            td_line(td, "Add Physical Drive failed..");
    }
}

}  // namespace

// Asks for the range from number to number, which is one entry, and passes info as the place for
// the answer. The result word is reduced to 0 or -1, so callers learn that the query failed but
// not why.
int CliGetPreConfigLibInfo(TAPEDESK *td, int number, PRECONFIG_LIB_INFO *info) {
    S_GETPRECONFIG_LIB_INFO r{};
    r.iStartLibNo = number;
    r.iEndLibNo = number;
    r.pLibInfo = info;
    return tleioctl(td, TLE_GETPRECONFIG_LIB_INFO, &r) == 0 ? 0 : -1;
}

// The one-entry form of the drive query: the request list holds just type, so info needs room for
// a single PRECONFIG_DRIVE_INFO.
int CliGetPreConfigDriveInfo(TAPEDESK *td, int type, PRECONFIG_DRIVE_INFO *info) {
    S_GETPRECONFIG_DRIVE_INFO r{};
    r.iRequested = 1;
    r.iDriveList[0] = type;
    r.pDriveInfo = info;
    return tleioctl(td, TLE_GETPRECONFIG_DRIVE_INFO, &r) == 0 ? 0 : -1;
}

// Goes out under a management code of its own through td_exec, not as an emulation subcommand, so
// the result is the transport's raw one and not a console result word.
void AttachRep(TAPEDESK *td) {
    char yn[kWordRoom];
    IOCTL_ATTACH_REP r{};
    if (!td_ask_word(td, "Create New Rep?  y/n: ", yn, sizeof yn) || !td_ask_int(td, "RepID : ", &r.iRepID) ||
        !td_ask_int(td, "Client ID: ", &r.iClientID))
        return;
    // Only the first letter is looked at, and only a lower-case y creates: "yes" gives 1, while
    // "no" and "Y" give 0.
    r.iCreateNew = yn[0] == 'y' ? 1 : 0;
    outcome(td, td_exec(td, TLE_IOCTL_ATTACH_REP, &r, int(sizeof r)), "IOCTL Add repository sent successfully",
            "IOCTL Add repository failed");
}

// Leads from a library type to a drive type, then sends the library and its drives. Up to the last
// question only type queries are sent, so leaving early adds nothing.
void AddLib(TAPEDESK *td) {
    td_clear_screen(td);
    S_ADD_VIRTUAL_LIB lib{};
    if (!td_ask_u32(td, "RepID : ", &lib.RepID) || !td_ask_u32(td, "LibVID : ", &lib.VLibVID)) return;
    // The number of library types is not known here, so they are asked from 0 up until a query
    // fails; that failure is the normal end of the list. lib.LibInfo serves as scratch space
    // meanwhile, and RepID and VLibVID beside it keep their answers.
    for (int n = 0; CliGetPreConfigLibInfo(td, n, &lib.LibInfo) == 0; ++n)
        td_print(td, "%d. %s %s %s\n", n, lib.LibInfo.sVendorID, lib.LibInfo.sProductID,
                 lib.LibInfo.sProductRevision);
    int libNo;
    if (!td_ask_int(td, "Lib No : ", &libNo)) return;
    // Fetched again because the listing loop has used lib.LibInfo for other entries. The answer is
    // not compared with the list; a number with no entry shows up as a failed query.
    if (CliGetPreConfigLibInfo(td, libNo, &lib.LibInfo) != 0) {
        td_line(td, "GetLibInfo failed");
        return;
    }
    td_print(td, "Selected Lib :%s %s Drives %d, Slots %d\n\n", lib.LibInfo.sVendorID, lib.LibInfo.sProductID,
             lib.LibInfo.iDrivesInLib, lib.LibInfo.iNoSlots);
    S_ADD_VIRTUAL_DRIVE drv{};
    // The emulation's list holds at most TLE_DEVLIST_MAX_COMP types whatever the count says.
    int types = lib.LibInfo.iNoDrivesSupported;
    if (types > TLE_DEVLIST_MAX_COMP) types = TLE_DEVLIST_MAX_COMP;
    for (int i = 0; i < types; ++i) {
        // DriveCompList holds type numbers. These are printed rather than the position i, because
        // the operator's answer is used directly as a type.
        int type = lib.LibInfo.DriveCompList[i];
        if (CliGetPreConfigDriveInfo(td, type, &drv.DriveInfo) != 0) break;
        const PRECONFIG_DRIVE_INFO &d = drv.DriveInfo;
        td_print(td, "%d. %s %s %s, MedType %d %ldMB(Comp) %ldMB(Uncom)\n", type, d.sVendorID, d.sProductID,
                 d.sProductRevision, int(d.ucMediaType), long(d.ulCompressedTapeSizeMB),
                 long(d.ulUncompressedTapeSizeMB));
    }
    int type;
    if (!td_ask_int(td, "Drive Type: ", &type)) return;
    // Puts the chosen type in place of the last one listed; the loop at the end copies
    // drv.DriveInfo into each drive's record.
    if (CliGetPreConfigDriveInfo(td, type, &drv.DriveInfo) != 0) {
        td_line(td, "GetDriveInfo Failed..");
        return;
    }
    td_print(td, "Selected Drive: %s %s\n", drv.DriveInfo.sVendorID, drv.DriveInfo.sProductID);
    int drives;
    uint32_t first;
    if (!td_ask_int(td, "No of Drives :", &drives) || !td_ask_u32(td, "VID of First Drive: ", &first)) return;
    // The drives name this library by its VLibVID, so it is sent before them, and if it fails no
    // drive is sent.
    if (!outcome(td, tleioctl(td, TLE_ADD_VIRTUAL_LIB, &lib), "Add Lib Success..", "Add Lib failed..")) return;
    for (int i = 0; i < drives; ++i) {
        S_ADD_VIRTUAL_DRIVE d{};
        d.VLibVID = lib.VLibVID;
        d.VDriveVID = first + uint32_t(i);
        d.DriveInfo = drv.DriveInfo;
        // Unlike assign_drives, this stops at the first failure, and nothing is sent to undo what
        // was added before it. With 4 drives from VID 10 and a failure at 12, drives 10 and 11
        // have been added and 13 is not tried.
        if (!outcome(td, tleioctl(td, TLE_ADD_VIRTUAL_DRIVE, &d), "Add Drive Success..", "Add Drive failed..")) return;
    }
}

void AddSADrive(TAPEDESK *td) {
    S_ADD_STANDALONE_VIRTUALDRIVE r{};
    int type;
    if (!td_ask_u32(td, "RepID: ", &r.RepID) || !td_ask_u32(td, "VDrive VID: ", &r.VID) ||
        !td_ask_int(td, "Drive Type: ", &type))
        return;
    // The record must carry the drive's description, so the lookup writes straight into
    // r.DriveInfo. If it fails, no add is sent.
    if (CliGetPreConfigDriveInfo(td, type, &r.DriveInfo) != 0) {
        td_line(td, "CliGetPreConfigDriveInfo failed");
        return;
    }
    td_print(td, "[%s][%s]\n", r.DriveInfo.sVendorID, r.DriveInfo.sProductID);
    outcome(td, tleioctl(td, TLE_ADD_STANDALONE_VIRTUALDRIVE, &r), "Add Drive success", "IOCTL Add drive failed");
}

void DelRep(TAPEDESK *td) {
    IOCTL_DETACH_REP r{};
    if (!td_ask_int(td, "Enter RepID : ", &r.iRepID)) return;
    // Like AttachRep, this has its own management code. The failure text goes out without a line
    // end, so outcome, which adds one, is not used.
    if (td_exec(td, TLE_IOCTL_DETACH_REP, &r, int(sizeof r)) == 0)
        td_line(td, "IOCTL Del repository sent successfully");
    else
        td_print(td, "IOCTL Del repository failed");
}

void AddTape(TAPEDESK *td) {
    int lib, start, end;
    int64_t mb;
    if (!td_ask_int(td, "Lib VID: ", &lib) || !td_ask_int(td, "Start Tape VID: ", &start) ||
        !td_ask_int(td, "End Tape VID: ", &end) || !td_ask_long(td, "Max Capacity MB : ", &mb))
        return;
    // Converted once and shown before the first tape is sent, so the operator sees the byte count
    // that each record will carry.
    int64_t bytes = mb_to_bytes(mb);
    td_print(td, "Max Capacity %lld\n", (long long)bytes);
    // The counter has 64 bits so that an end of 2147483647 still terminates; an int could not step
    // past it. Both ends are included: 5 to 7 sends three tapes, 7 to 5 none. A failed tape does
    // not stop the rest.
    for (int64_t vid = start; vid <= end; ++vid) {
        S_ADD_VIRTUAL_TAPE t{};
        t.VLibVID = uint32_t(lib);
        t.TapeVID = uint32_t(vid);
        t.Tape.ullMaxCapacityB = uint64_t(bytes);
        if (td_exec(td, TLE_IOCTL_ADD_TAPE, &t, int(sizeof t)) == 0)
            td_print(td, "Tape %d added successfully\n", int(vid));
        else
            td_print(td, "Tape %d add failed\n", int(vid));
    }
}

// Sends the management code with no record, which td_exec passes on as it is; tleioctl would turn
// a null record back unsent.
void DecUsageCount(TAPEDESK *td) {
    if (td_exec(td, TLE_IOCTL_NOP, nullptr, 0) == 0)
        td_line(td, "IOCTL Dec usage count success");
    else
        td_print(td, "IOCTL Dec usage count failed");
}

// Works in two calls: the first tells how many tapes there are, the second fills a list allocated
// for that number.
void ListTapesInVault(TAPEDESK *td) {
    S_GET_VAULT_INFO v{};
    if (!td_ask_u32(td, "RepID: ", &v.RepID)) return;
    if (tleioctl(td, TLE_GET_VAULT_INFO, &v) != 0) {
        td_line(td, "Vault Info failed");
        return;
    }
    int count = v.VaultInfo.iNoTapesInVault;
    td_print(td, "Vault Info Success: Tapes In Vault: %d\n", count);
    // Ends here for an empty vault, so calloc is not asked for zero entries and a negative count
    // does not become a huge size_t.
    if (count <= 0) return;
    // The smart pointer frees the list on each return below, including the one after a failed
    // second call.
    std::unique_ptr<VTAPE_INFO, decltype(&free)> list(static_cast<VTAPE_INFO *>(calloc(size_t(count), sizeof(VTAPE_INFO))),
                                                     free);
    if (!list) {
        td_print(td, "Mem alloc failed");
        return;
    }
    S_GET_TAPELIST_IN_VAULT l{};
    l.RepID = v.RepID;
    l.iAllocated = count;
    l.pTapeList = list.get();
    if (tleioctl(td, TLE_GET_TAPELIST_IN_VAULT, &l) != 0) {
        td_line(td, "Get Vault Tape List failed");
        return;
    }
    td_print(td, "Get Vault Tape List Success: Tapes returned : %d\n", l.iReturned);
    // The vault may change between the two calls, so iReturned need not equal count. The smaller
    // of the two keeps the loop inside the allocation: with room for 5 and 7 returned, 5 are
    // printed.
    int n = l.iReturned < count ? l.iReturned : count;
    for (int i = 0; i < n; ++i) {
        VTAPE_INFO t = list.get()[i];
        td_print(td, "VID %03d [%-12s] MedType %d MaxCap %lld BlkSz %ld EOD %lld\n", int(t.VID), t.sBarCode,
                 int(t.ucMediaType), (long long)t.ullMaxCapacityB, long(t.ulBlockSizeB), (long long)t.ullEndOfData);
    }
}

void VImportTape(TAPEDESK *td) {
    S_VIMPORT_TAPETO_LIB r{};
    if (!td_ask_u32(td, "LibVID : ", &r.VLibVID) || !td_ask_u32(td, "TapeVID : ", &r.TapeVID) ||
        !td_ask_int(td, "Slot No: ", &r.iSlotNo))
        return;
    outcome(td, tleioctl(td, TLE_VIMPORT_TAPETO_LIB, &r), "Import successful..Reinventory tapes from backup app..",
            "Import Tape failed");
}

// Sends the library first and then its drives through assign_drives. A failed library sends no
// drive, while a failed drive does not hold back the others.
void AssignPhysLibrary(TAPEDESK *td) {
    S_ASSIGN_PHYSICAL_LIB r{};
    int drives;
    uint32_t first;
    if (!td_ask_u32(td, "RepID: ", &r.RepID) || !td_ask_u32(td, "PLibVID: ", &r.PLibVID) ||
        !td_ask_int(td, "Drives in Lib: ", &drives) || !td_ask_u32(td, "Start PDrive VID: ", &first))
        return;
    if (!outcome(td, tleioctl(td, TLE_ASSIGN_PHYSICAL_LIB, &r), "Add Physical Library successful..",
                 "Add Physical Library failed.."))
        return;
    assign_drives(td, r.RepID, r.PLibVID, drives, first);
}

// Gathers the job in a record and two parallel arrays on the stack: entry i of vids is the virtual
// tape, entry i of ptapes its physical one. Nothing is sent until the last tape is answered, so
// leaving at a question drops the whole job.
void ExportToPhysTape(TAPEDESK *td) {
    S_PHYSEXPORT_TO_LIB r{};
    PHYS_TAPE_INFO ptapes[TD_LIST_MAX] = {};
    uint32_t vids[TD_LIST_MAX] = {};
    if (!td_ask_u32(td, "PLibVID: ", &r.PLibVID) || !td_ask_int(td, "Export Mode, 1-Copy, 2-Move : ", &r.iExportMode))
        return;
    // Only mode 2 asks for the delay; otherwise the field stays 0 from the initialisation.
    if (r.iExportMode == kExportMove && !td_ask_u32(td, "Delete Delay In Days: ", &r.uiDeleteDelayInDays)) return;
    // sizeof counts the terminator, so 8 bytes are copied: the 7 letters and the NUL.
    memcpy(r.sJobDesc, kExportJobDesc, sizeof kExportJobDesc);
    int type;
    if (!td_ask_int(td, "No tapes to Export: ", &r.iNoTapes)) return;
    if (!tape_count(td, r.iNoTapes)) return;
    if (!td_ask_int(td, "Phy Tape: 1) Same BC 2) Diff BC 3) No BC : ", &type)) return;
    if (type < kSameBarcode || type > kNoBarcode) {
        td_line(td, "Invalid Physical tape type");
        return;
    }
    for (int i = 0; i < r.iNoTapes; ++i) {
        td_print(td, "TapeVID %d: ", i);
        int vid;
        if (!td_get_int(td, &vid)) return;
        vids[i] = uint32_t(vid);
        // Marks that no slot was chosen, as the zero from the initialisation would look like slot
        // 0. Type 3 replaces it with an answer, type 2 fills the barcode instead, and type 1
        // leaves -1 and an empty barcode.
        ptapes[i].iSlotNo = -1;
        if (type == kDiffBarcode && !td_ask_word(td, "Phys Tape BC: ", ptapes[i].sBarCode, sizeof ptapes[i].sBarCode))
            return;
        if (type == kNoBarcode && !td_ask_int(td, "Slot No: ", &ptapes[i].iSlotNo)) return;
    }
    // The record holds only pointers to these arrays. They live until the function returns, which
    // is after the call has been answered.
    r.pVTapeList = vids;
    r.pPTapeList = ptapes;
    // On failure the result word is printed with %d. Its top bit is set, so it shows as a large
    // negative number: 0x80000605, for instance, as -2147482107.
    int rc = tleioctl(td, TLE_PHYSEXPORT_TO_LIB, &r);
    if (rc == 0)
        td_line(td, "Exp Physical Tape successful..");
    else
        td_print(td, "Exp Physical Tape failed %d..\n", rc);
}

// Three arrays run in step here: ptapes names the physical source, dest the virtual slot and
// barcode, and newVids the VID for the new tape. As in the export, they are sent only once each
// tape has been answered.
void ImportFromPhysTape(TAPEDESK *td) {
    S_PIMPORT_TAPE_FROM_LIB r{};
    PHYS_TAPE_INFO ptapes[TD_LIST_MAX] = {};
    PHYS_TAPE_INFO dest[TD_LIST_MAX] = {};
    uint32_t newVids[TD_LIST_MAX] = {};
    int mode, count, type;
    if (!td_ask_u32(td, "PLibVID: ", &r.PLibVID) || !td_ask_u32(td, "VLibVID: ", &r.VLibVID) ||
        !td_ask_int(td, "ImportMode 3-Copy, 4-DA, 5-Recycle: ", &mode))
        return;
    // Checked while still signed and before it is stored in the unsigned field, so a negative
    // answer cannot turn into a large mode.
    if (mode != kImportCopy && mode != kImportDa && mode != kImportRecycle) {
        td_line(td, "Invalid ImportMode");
        return;
    }
    r.uiImportMode = uint32_t(mode);
    if (!td_ask_int(td, "No Tapes : ", &count)) return;
    if (!tape_count(td, count)) return;
    r.uiNoTapes = uint32_t(count);
    if (!td_ask_int(td, "ImportTapeType: 1) Same BC 2) Diff BC 3) No BC: ", &type)) return;
    if (type < kSameBarcode || type > kNoBarcode) {
        td_line(td, "Invalid ImportTapeType");
        return;
    }
    for (int i = 0; i < count; ++i) {
        // A tape without a barcode is named by its slot; for types 1 and 2 the barcode is asked
        // instead. The one not asked stays zeroed.
        if (type == kNoBarcode) {
            if (!td_ask_int(td, "Phys Tape Slot: ", &ptapes[i].iSlotNo)) return;
        } else {
            td_print(td, "Phys Barcode %d: ", i);
            if (!td_get_word(td, ptapes[i].sBarCode, sizeof ptapes[i].sBarCode)) return;
        }
        if (!td_ask_int(td, "Dest (V) Slot : ", &dest[i].iSlotNo)) return;
        // Type 1 keeps the barcode, so the destination's is not asked and its field stays empty.
        if (type != kSameBarcode && !td_ask_word(td, "Dest (V) Barcode : ", dest[i].sBarCode, sizeof dest[i].sBarCode))
            return;
        int vid;
        if (mode == kImportDa) {
            if (!td_ask_int(td, "DA VID: 6M will be added to the entered value: ", &vid)) return;
            // An entered 25 is sent as 6000025. The operator types the number without the offset,
            // as the prompt says.
            newVids[i] = uint32_t(vid) + kDaVidOffset;
        } else {
            if (!td_ask_int(td, "VID of the NEW virtual tape: ", &vid)) return;
            newVids[i] = uint32_t(vid);
        }
    }
    r.pPTapeList = ptapes;
    r.pVTapeList = dest;
    r.pNewTapeVIDList = newVids;
    // snprintf cuts the text to the field and terminates it, however many digits the two VIDs
    // have.
    snprintf(r.sJobDesc, sizeof r.sJobDesc, "Test Import Job PVID %d, VLibVID %d", int(r.PLibVID), int(r.VLibVID));
    outcome(td, tleioctl(td, TLE_PIMPORT_TAPE_FROM_LIB, &r), "Import Physical Tape successful..",
            "Import Physical Tape failed..");
}

void ExportToVault(TAPEDESK *td) {
    S_MOVE_TAPETOVIRTUALVAULT r{};
    // The first answer may be a library's or a drive's VID. Both go into the same field, and
    // nothing here tells them apart.
    if (!td_ask_u32(td, "Lib/Drive VID : ", &r.VID) || !td_ask_u32(td, "VTapeVID : ", &r.VTapeVID)) return;
    outcome(td, tleioctl(td, TLE_MOVE_TAPETOVIRTUALVAULT, &r), "Exp To Vault successful..", "Exp to vault failed..");
}

// InventoryEnabledPhysicalLib calls this too, so a change to the prompt or the texts shows in both
// items.
void Inventory(TAPEDESK *td) {
    S_PHYS_INVENTORY r{};
    if (!td_ask_u32(td, "PLibVID : ", &r.PLibVID)) return;
    outcome(td, tleioctl(td, TLE_PHYS_INVENTORY, &r), "Inventory successful..", "Inventory failed..");
}

// Sends the same subcommand and record as MoveDriveToSlot, only with other prompts and result
// texts. LoopTest builds that record as well, so a change to its fields concerns all three.
void MoveFromDriveToSlot(TAPEDESK *td) {
    S_MOVE_TAPEFROMDRIVETOSLOT r{};
    if (!td_ask_u32(td, "LibVID : ", &r.LibVID) || !td_ask_u32(td, "DriveVID: ", &r.DriveVID) ||
        !td_ask_int(td, "Slot No: ", &r.iSlotNo))
        return;
    outcome(td, tleioctl(td, TLE_MOVE_TAPEFROMDRIVETOSLOT, &r), "Move successful..", "Move failed..");
}

// A drive inside a library is named by both VIDs; DelSADrive asks for one VID alone.
void DelVDrive(TAPEDESK *td) {
    S_DEL_VIRTUAL_DRIVE r{};
    if (!td_ask_u32(td, "VLibVID: ", &r.VLibVID) || !td_ask_u32(td, "VDriveVID: ", &r.VDriveVID)) return;
    outcome(td, tleioctl(td, TLE_DEL_VIRTUAL_DRIVE, &r), "Del VDrive Success..", "Del VDrive failed..");
}

// One request for the library itself; this item sends none for its drives or tapes.
void DelVLib(TAPEDESK *td) {
    S_DEL_VIRTUAL_LIB r{};
    if (!td_ask_u32(td, "VLibVID: ", &r.VLibVID)) return;
    outcome(td, tleioctl(td, TLE_DEL_VIRTUAL_LIB, &r), "Del VLib Success..", "Del VLib failed..");
}

// The counterpart of assign_drives, but for one VID a run instead of a series of them.
void DelPDrive(TAPEDESK *td) {
    S_UNASSIGN_PHYSICAL_DRIVE r{};
    if (!td_ask_u32(td, "PDriveVID: ", &r.PDriveVID)) return;
    outcome(td, tleioctl(td, TLE_UNASSIGN_PHYSICAL_DRIVE, &r), "Del PDrive Success..", "Del PDrive failed..");
}

void DelPLib(TAPEDESK *td) {
    S_UNASSIGN_PHYSICAL_LIB r{};
    if (!td_ask_u32(td, "PLibVID: ", &r.PLibVID)) return;
    outcome(td, tleioctl(td, TLE_UNASSIGN_PHYSICAL_LIB, &r), "Del PLib Success..", "Del PLib failed..");
}

// The record type is spelled out because move_item cannot deduce it from its arguments. It has to
// be the one belonging to the subcommand, and the compiler does not check that pairing.
void MoveSlotToDrive(TAPEDESK *td) {
    move_item<S_MOVE_TAPEFROMSLOTTODRIVE>(td, TLE_MOVE_TAPEFROMSLOTTODRIVE, "LibVID: ", "DriveVID (to): ",
                                          "SlotNo (from):");
}

void MoveDriveToSlot(TAPEDESK *td) {
    move_item<S_MOVE_TAPEFROMDRIVETOSLOT>(td, TLE_MOVE_TAPEFROMDRIVETOSLOT, "LibVID: ", "DriveVID (from): ",
                                          "SlotNo (to):");
}

// Has two slots and no drive, so it does not fit move_item and fills its own record.
void MoveSlotToSlot(TAPEDESK *td) {
    S_MOVE_TAPEFROMSLOTTOSLOT r{};
    if (!td_ask_u32(td, "LibVID: ", &r.LibVID) || !td_ask_int(td, "Slot (from): ", &r.iSrcSlot) ||
        !td_ask_int(td, "Slot (to):", &r.iDestSlot))
        return;
    outcome(td, tleioctl(td, TLE_MOVE_TAPEFROMSLOTTOSLOT, &r), "Move Success..", "Move failed..");
}

void DelSADrive(TAPEDESK *td) {
    S_DELSTANDALONE_VIRTUALDRIVE r{};
    if (!td_ask_u32(td, "Stand alone Drive VID: ", &r.VID)) return;
    outcome(td, tleioctl(td, TLE_DELSTANDALONE_VIRTUALDRIVE, &r), "Del stand alone drive success",
            "Del stand alone drive failed");
}

// The drive alone is the destination, so neither a library nor a slot is asked, unlike in
// VImportTape.
void VImportToVDrive(TAPEDESK *td) {
    S_VIMPORT_TAPETO_DRIVE r{};
    if (!td_ask_u32(td, "VDriveVID: ", &r.VDriveVID) || !td_ask_u32(td, "Tape VID: ", &r.TapeVID)) return;
    outcome(td, tleioctl(td, TLE_VIMPORT_TAPETO_DRIVE, &r), "Move Success..", "Move failed..");
}

// Reads the whole file into memory and sends its size and address in one record. After a
// successful open each way out has to close the descriptor by hand, while the buffer frees itself.
void SendDevSupportFile(TAPEDESK *td) {
    int fd = open(kDevSupportFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        td_line(td, "Failed to open dev support file");
        return;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        td_line(td, "fstat function failed");
        close(fd);
        return;
    }
    td_print(td, "Dev support File Size %ld\n", long(st.st_size));
    size_t size = size_t(st.st_size);
    // One byte more than the file keeps the request above zero for an empty file, where calloc may
    // return null and would look like a failure. It also leaves a NUL after the contents.
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(calloc(size + 1, 1)), free);
    if (!buf) {
        td_line(td, "calloc failed");
        close(fd);
        return;
    }
    size_t got = 0;
    // read may deliver less than asked, so each pass goes on from got. An interrupted call is
    // repeated; 0 or another error ends the loop. A file that shrinks from 500 to 300 bytes after
    // fstat stops at 300 and is refused below.
    while (got < size) {
        ssize_t n = read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    if (got != size) {
        td_line(td, "Read failed");
        return;
    }
    S_DEVSUPPORT_FILE r{};
    r.iFileSize = int32_t(size);
    r.Buff = buf.get();
    outcome(td, tleioctl(td, TLE_DEVSUPPORT_FILE, &r), "Send Dev Support file Success..",
            "Send Dev Support file failed..");
}

// Makes one call with a fixed room, where ListTapesInVault asks for the count first. The entries
// are then walked twice, so tapes in slots print before those in drives, whatever order they came
// in.
void ListTapesInLib(TAPEDESK *td) {
    S_GET_TAPEINFO_IN_VLIB r{};
    if (!td_ask_u32(td, "VLib VID: ", &r.VLibVID)) return;
    std::vector<VTAPE_INFO> tapes(kTapeListRoom);
    r.iAllocated = kTapeListRoom;
    r.pTape = tapes.data();
    int rc = tleioctl(td, TLE_GET_TAPEINFO_IN_VLIB, &r);
    if (rc != 0) {
        td_print(td, "GetTapeListInLib failed %d..\n", rc);
        return;
    }
    td_print(td, "Total Tapes in Library : %d\n", r.iReturned);
    // The total above is printed as reported, but the loops stay within the room that was offered:
    // with 130 reported, 100 entries are walked.
    int n = r.iReturned < kTapeListRoom ? r.iReturned : kTapeListRoom;
    td_line(td, "Tapes In Slot..");
    int inSlots = 0;
    for (int i = 0; i < n; ++i) {
        const VTAPE_INFO t = tapes[size_t(i)];
        // An entry whose location is neither slot nor drive prints in neither group, so the lines
        // can be fewer than the total.
        if (t.uiTapeLocation != kLocationSlot) continue;
        td_print(td, "\tSlot %02d. [%s] AA %d, Plib %d", int(t.uiSlotNo), t.sBarCode, int(t.uiAutoArchPolicy),
                 int(t.AutoArchPLibVID));
        // Counts the tapes printed and not i, so skipped entries leave no holes: the line ends
        // after the 3rd, 6th and 9th tape in a slot.
        if (++inSlots % kSlotsPerLine == 0) td_print(td, "\n");
    }
    // The leading newline closes a row left open, as after 4 tapes; after exactly 3 it shows as an
    // empty line.
    td_line(td, "\nTapes in drives..");
    for (int i = 0; i < n; ++i) {
        const VTAPE_INFO t = tapes[size_t(i)];
        if (t.uiTapeLocation != kLocationDrive) continue;
        td_print(td, "\tTapeDriveVID %d HomeSlot %d [%s]\n", int(t.TapeDriveVID), int(t.uiSlotNo), t.sBarCode);
    }
}

// Has two records but one dialogue: plib and policy point into the chosen record, and the later
// questions write through them. The test of form that picks the record must match the one that
// picks the subcommand further down.
void AutoArchivePolicy(TAPEDESK *td) {
    int form;
    if (!td_ask_int(td, "Set Archive Policy for Lib or Tape? Lib - 1, Tape 2: ", &form)) return;
    S_SET_LIB_ARCH_POLICY lib{};
    S_SET_VTAPE_ARCH_POLICY tape{};
    uint32_t *plib, *policy;
    if (form == kArchLib) {
        if (!td_ask_u32(td, "Enter Lib VID : ", &lib.VLibVID)) return;
        plib = &lib.PLibVID;
        policy = &lib.uiAutoArchPolicy;
    } else {
        if (!td_ask_u32(td, "Enter Tape VID : ", &tape.TapeVID)) return;
        plib = &tape.PLibVID;
        policy = &tape.uiAutoArchPolicy;
    }
    char yn;
    td_print(td, "Do you want to specify PLibVID y/n : ");
    if (!td_get_char(td, &yn)) return;
    // With a letter other than y the question is skipped and PLibVID goes out as 0.
    if (yn == 'y' && !td_ask_u32(td, "PLibVID : ", plib)) return;
    if (!td_ask_u32(td, "AutoArch Policy: Copy - 1, Move - 2 : ", policy)) return;
    int rc = form == kArchLib ? tleioctl(td, TLE_SET_LIB_ARCH_POLICY, &lib)
                              : tleioctl(td, TLE_SET_VTAPE_ARCH_POLICY, &tape);
    if (rc == 0)
        td_line(td, "Set Arch policy success");
    else
        td_print(td, "Set Arch policy failed %d\n", rc);
}

void DeleteTape(TAPEDESK *td) {
    S_DEL_VIRTUAL_TAPE r{};
    if (!td_ask_u32(td, "Enter Tape VID: ", &r.TapeVID)) return;
    // A failure prints the result word as a negative number, as in ExportToPhysTape.
    int rc = tleioctl(td, TLE_DEL_VIRTUAL_TAPE, &r);
    if (rc == 0)
        td_line(td, "Delete Virtual Tape Success");
    else
        td_print(td, "Del Virtual Tape failed %d\n", rc);
}

// Reads the current setting before writing: to show it, and because the set record also carries
// iMode, which is not asked and is taken from the first answer.
void SetCompression(TAPEDESK *td) {
    S_GET_COMPRESSION_MODE get{};
    if (!td_ask_u32(td, "RepID : ", &get.RepID)) return;
    int rc = tleioctl(td, TLE_GET_COMPRESSION_MODE, &get);
    if (rc != 0) {
        td_print(td, "GetCompression mode failed %d\n", rc);
        return;
    }
    // The switch is iCompressionState; iMode names the kind of compression, which is kept.
    td_line(td, get.iCompressionState == 1 ? "Compression currently Enabled" : "Compression currently disabled");
    S_SET_COMPRESSION_MODE set{};
    set.RepID = get.RepID;
    if (!td_ask_int(td, "Enter Compression Mode: 1-Enable, 0-Disable: ", &set.iCompressionState)) return;
    // Only 1 and 2 are carried over. Another value, such as 0, is sent as 1, software.
    set.iMode = (get.iMode == kCompressionSoftware || get.iMode == kCompressionHardware) ? get.iMode
                                                                                        : kCompressionSoftware;
    rc = tleioctl(td, TLE_SET_COMPRESSION_MODE, &set);
    if (rc == 0)
        td_print(td, "Compression Mode set to %d\n", set.iCompressionState);
    else
        td_print(td, "SetCompression mode failed %d\n", rc);
}

// The record carries the whole set of properties, so one missing answer sends nothing and a single
// property cannot be changed alone.
void SetVLibProperty(TAPEDESK *td) {
    S_SET_VLIBRARY_PROPERTY r{};
    int onDemand;
    int64_t maxMb, initMb;
    if (!td_ask_u32(td, "VLibVID : ", &r.VLibVID) ||
        !td_ask_word(td, "Start Barcode: ", r.BarcodeRange.sStartBarCode, sizeof r.BarcodeRange.sStartBarCode) ||
        !td_ask_word(td, "End Barcode: ", r.BarcodeRange.sEndBarCode, sizeof r.BarcodeRange.sEndBarCode) ||
        !td_ask_int(td, "No Slots :", &r.iNoSlots) ||
        !td_ask_int(td, "TapeOnDemand enter 0(FALSE:NoDemand) or 1: ", &onDemand) ||
        !td_ask_long(td, "MaxCapacity MB : ", &maxMb) || !td_ask_long(td, "Init Alloc MB: ", &initMb) ||
        !td_ask_u32(td, "Increments MB: ", &r.ulIncrementsMB))
        return;
    // Any nonzero answer counts as on, so 5 is sent as 1.
    r.bTapeOnDemand = onDemand != 0 ? 1 : 0;
    // The two capacities go out in bytes, while the increment stays in megabytes as entered.
    // Mixing up the units would change a size by the factor in mb_to_bytes.
    r.ullMaxCapacityB = uint64_t(mb_to_bytes(maxMb));
    r.ullInitAllocB = uint64_t(mb_to_bytes(initMb));
    int rc = tleioctl(td, TLE_SET_VLIBRARY_PROPERTY, &r);
    if (rc == 0)
        td_line(td, "Set VLib property success");
    else
        td_print(td, "Set VLib property failed %d\n", rc);
}

void EnablePhysicalLib(TAPEDESK *td) {
    td_line(td, " Enter enbale physical library");
    S_ENABLE_HARLANK400 r{};
    if (!td_ask_u32(td, "VLibVID : ", &r.PLibVID) || !td_ask_int(td, "Library Type : ", &r.iLibType) ||
        !td_ask_u32(td, "RepositoryID : ", &r.RepID))
        return;
    // The record also brings the answer back: LibConfig is read from it below, and only after a
    // result of 0.
    int rc = tleioctl(td, TLE_ENABLE_HARLANK400, &r);
    if (rc != 0) {
        td_print(td, "Enable physical library failed %d\n", rc);
        return;
    }
    // One byte longer than the field and zeroed, so the name prints correctly even if it fills
    // libName without a terminator.
    char name[sizeof r.LibConfig.libName + 1] = {};
    memcpy(name, r.LibConfig.libName, sizeof r.LibConfig.libName);
    td_print(td, "Library name = %s\n", name);
    td_print(td, "Library status = %d\n", int(r.LibConfig.status));
    td_print(td, "Library category = %x\n", unsigned(r.LibConfig.category));
    td_line(td, "Enable physical library success");
}

void InventoryEnabledPhysicalLib(TAPEDESK *td) {
    Inventory(td);
}

// Asks the same four questions as AssignPhysLibrary but sends no library request, only the drives.
void AssignPhyDriveToLib(TAPEDESK *td) {
    uint32_t rep, plib, first;
    int drives;
    if (!td_ask_u32(td, "RepID: ", &rep) || !td_ask_u32(td, "PLibVID: ", &plib) ||
        !td_ask_int(td, "Drives in Lib: ", &drives) || !td_ask_u32(td, "Start PDrive VID: ", &first))
        return;
    assign_drives(td, rep, plib, drives, first);
}

void GetEnabledLibStatus(TAPEDESK *td) {
    td_line(td, " Enter get enbaled physical library status");
    S_GET_ENABLED_LIB_STATUS r{};
    if (!td_ask_u32(td, "VLibVID : ", &r.PLibVID) || !td_ask_int(td, "Library Type : ", &r.iLibType)) return;
    // status comes back in the same record, so it is printed only when the call succeeded.
    int rc = tleioctl(td, TLE_GET_ENABLED_LIB_STATUS, &r);
    if (rc != 0) {
        td_print(td, "Get enable physical library status failed %d\n", rc);
        return;
    }
    td_print(td, "Library status = %d\n", int(r.status));
    td_line(td, "Enable physical library success");
}

void AssignDeviceToLocalSystem(TAPEDESK *td) {
    S_ASSIGN_VDEV_TO_LOCAL_SYSTEM r{};
    if (!td_ask_u32(td, "VID: ", &r.VID)) return;
    // Preset so that an ID the call does not fill in prints as -1 and not as a plausible 0.
    r.iSCSIID = -1;
    if (tleioctl(td, TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM, &r) == 0)
        td_print(td, "Assign device to local system successfull, SCSI %d\n", int(r.iSCSIID));
    else
        td_print(td, "Assign device to local system failed ");
}

void UnAssignDeviceFromLocalSystem(TAPEDESK *td) {
    S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM r{};
    if (!td_ask_u32(td, "VID: ", &r.VID)) return;
    outcome(td, tleioctl(td, TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM, &r), "UnAssign device to local system successfull",
            "UnAssign device to local system failed");
}

void UpdateReplicationStatus(TAPEDESK *td) {
    S_UPDATE_REPLICATION_STATUS r{};
    if (!td_ask_u32(td, "VID: ", &r.TapeVID) ||
        !td_ask_int(td, "Replication Status : 1 - Started, 2 - Completed : ", &r.iStatus))
        return;
    // Checked before sending, so a status other than 1 or 2 does not leave the console.
    if (r.iStatus != kReplicationStarted && r.iStatus != kReplicationCompleted) {
        td_line(td, "Invalid Replication Status");
        return;
    }
    outcome(td, tleioctl(td, TLE_UPDATE_REPLICATION_STATUS, &r), "Update Repository Status successful",
            "Update Repository Status failed");
}

void LoadEjectedTape(TAPEDESK *td) {
    S_LOAD_EJECTED_TAPE r{};
    if (!td_ask_u32(td, "Tape Drive VID: ", &r.VDriveVID)) return;
    // Both texts go out without a line end, so outcome does not fit here.
    td_print(td, "%s",
             tleioctl(td, TLE_LOAD_EJECTED_TAPE, &r) == 0 ? "Load Ejected tape successful.." : "Load Ejected tape failed");
}

void AddACSLSPhysicalLib(TAPEDESK *td) {
    td_line(td, " Enter Add ACSLS physical library");
    S_ADD_ACSLS r{};
    // The LSMID prompt takes two numbers on one line: for "0 1" the 0 goes to acsid, and the bare
    // td_get_int then reads the 1 into lsmid, since a token ends at a blank. The order of the
    // chain is therefore the order of typing.
    if (!td_ask_u32(td, "VLibVID : ", &r.PLibVID) || !td_ask_u32(td, "RepositoryID : ", &r.RepID) ||
        !td_ask_int(td, "Library Type : ", &r.iLibType) || !td_ask_int(td, "LSMID(0 0) : ", &r.acsid) ||
        !td_get_int(td, &r.lsmid) || !td_ask_int(td, "PoolID : ", &r.poolid) ||
        !td_ask_word(td, "ACSLS IP Address : ", r.ip, sizeof r.ip))
        return;
    int rc = tleioctl(td, TLE_ADD_ACSLS, &r);
    if (rc != 0) {
        td_print(td, "Add ACSLS physical library failed %d\n", rc);
        return;
    }
    // The same longer, zeroed copy as in EnablePhysicalLib, for a name that may lack a terminator.
    char name[sizeof r.libName + 1] = {};
    memcpy(name, r.libName, sizeof r.libName);
    td_print(td, "Library name = %s\n", name);
    td_print(td, "Library status = %d\n", int(r.status));
    td_print(td, "Library category = %x\n", unsigned(r.poolid));
    td_line(td, "Enable physical library success");
}

void CliReinitPhysicalDevices(TAPEDESK *td) {
    int32_t placeholder = 0;  // the emulation reads no record
    // A null pointer would not do in place of the placeholder: tleioctl answers it with
    // TD_RESULT_NO_RECORD and sends nothing.
    outcome(td, tleioctl(td, TLE_REINIT_PHYSICAL_DEVICES, &placeholder), "Reinitialization successful..",
            "Reinitalization failed..");
}

// Expects the tape in the drive at the start: each round moves it to the slot and back, so a round
// that works leaves things as the next one needs them. A failed move is printed and the loop goes
// on.
void LoopTest(TAPEDESK *td) {
    uint32_t lib, drive;
    int slot, times;
    if (!td_ask_u32(td, "LibVID: ", &lib) || !td_ask_u32(td, "DriveVID (from): ", &drive) ||
        !td_ask_int(td, "SlotNo (to):", &slot) || !td_ask_int(td, "Times to iterate:", &times))
        return;
    for (int i = 0; i < times; ++i) {
        S_MOVE_TAPEFROMDRIVETOSLOT toSlot{};
        toSlot.LibVID = lib;
        toSlot.DriveVID = drive;
        toSlot.iSlotNo = slot;
        outcome(td, tleioctl(td, TLE_MOVE_TAPEFROMDRIVETOSLOT, &toSlot), "Move Success..", "Move failed..");
        S_MOVE_TAPEFROMSLOTTODRIVE toDrive{};
        toDrive.LibVID = lib;
        toDrive.DriveVID = drive;
        toDrive.iSlotNo = slot;
        outcome(td, tleioctl(td, TLE_MOVE_TAPEFROMSLOTTODRIVE, &toDrive), "Move Success..", "Move failed..");
        if (td->ended) return;
    }
}

// Save and restore share the questions, the record and the buffer, and part only after the
// allocation. The same size is used for the buffer and for uiFileSizeB, so the two must stay in
// step.
void SaveRestoreFile(TAPEDESK *td) {
    char c = 0;
    // Other letters bring the prompt again. One character is taken at a time, so "xs" prompts
    // twice and then saves.
    do {
        td_print(td, "Save/Restore s/r/e : ");
        if (!td_get_char(td, &c)) return;
    } while (c != 's' && c != 'r' && c != 'e');
    if (c == 'e') return;
    // Zeroed, so the bytes after the word are 0 when the whole array is copied into the record.
    char name[TLE_SAVE_NAME_LEN] = {};
    int kb;
    uint32_t rep;
    if (!td_ask_word(td, "FileName: ", name, sizeof name) || !td_ask_int(td, "FileSize KB: ", &kb)) return;
    // Tested before the multiplication by 1024, so the limit holds for the byte count and the
    // allocation, and a negative size does not become a large unsigned one.
    if (kb < 0 || kb > TD_SAVE_FILE_MAX_KB) {
        td_print(td, "FileSize must be 0 to %d KB\n", TD_SAVE_FILE_MAX_KB);
        return;
    }
    if (!td_ask_u32(td, "RepID : ", &rep)) return;
    uint32_t size = uint32_t(kb) * 1024;
    S_SAVE_FILE r{};
    r.RepID = rep;
    memcpy(r.sFileName, name, sizeof name);
    r.uiFileSizeB = size;
    // Stays null for a size of 0, so each access to the bytes below depends on size being above 0.
    std::unique_ptr<uint8_t, decltype(&free)> data(nullptr, free);
    if (size > 0) {
        data.reset(static_cast<uint8_t *>(calloc(size, 1)));
        if (!data) {
            td_line(td, "No memory");
            return;
        }
    }
    if (c == 's') {
        // Gives the bytes after the message a known value: at 1 KB, "hello" and its NUL take bytes
        // 0 to 5, and P fills 6 to 1023.
        if (size > 0) memset(data.get(), 'P', size);
        // The message is one word at the start of the data, with its terminator, within the size.
        char word[kWordRoom * 4];
        td_print(td, "Message: ");
        // size is a multiple of 1024 and word holds 256 * 4 = 1024, so room is either 0 or 1024. A
        // word that td_get_word accepts thus fits the data with its terminator.
        size_t room = size < sizeof word ? size : sizeof word;
        if (room == 0) {
            // With no data to hold it, the message is still read and then dropped; left unread, it
            // would be taken as the next menu answer.
            char discard[kWordRoom * 4];
            if (!td_get_word(td, discard, sizeof discard)) return;
        } else {
            if (!td_get_word(td, word, room)) return;
            memcpy(data.get(), word, strlen(word) + 1);
        }
        r.ucFileData = data.get();
        int rc = tleioctl(td, TLE_SAVE_FILE, &r);
        if (rc == 0)
            td_line(td, "SaveFile succs");
        else
            td_print(td, "SaveFile failed %d\n", rc);
        return;
    }
    // The buffer is still all zeros from calloc at this point, as the P fill belongs to the save
    // branch.
    r.ucFileData = data.get();
    int rc = tleioctl(td, TLE_RESTORE_FILE, &r);
    if (rc != 0) {
        td_print(td, "Restore File failed %d\n", rc);
        return;
    }
    // The precision stops the print at size bytes, so data without a NUL does not run past the
    // buffer. With a NUL it ends there: data starting with "hello" and its NUL prints as [hello].
    if (size > 0)
        td_print(td, "[%.*s]\n", int(size), reinterpret_cast<const char *>(data.get()));
    else
        td_print(td, "FileName [%s], FileSize %d\n", name, int(r.uiFileSizeB));
    td_line(td, "RestoreFile success");
}

void EraseAllVolumes(TAPEDESK *td) {
    td_line(td, "This operation will wipe out all data irrecoverably from all virtual tapes in the system");
    char answer[kWordRoom];
    // When no word is read, as at end of input, the item returns before the erase record is even
    // built.
    if (!td_ask_word(td, "Are you sure you want erase ALL volumes? Type 'yes' to continue : ", answer, sizeof answer))
        return;
    if (strncmp(answer, "yes", 3) != 0) return;
    S_ERASE_ALL_VOLUMES r{};
    // The phrase is copied by its stated length, so the copy does not depend on a terminator. It
    // enters the record only after the answer has been checked.
    memcpy(r.sSignature, TLE_ERASE_ALL_PHRASE, TLE_ERASE_ALL_PHRASE_LEN);
    outcome(td, tleioctl(td, TLE_ERASE_ALL_VOLUMES, &r), "All virtual tapes erased successfully",
            "Failed to erase all volumes");
}

void CliGetCoalesceConfiguration(TAPEDESK *td) {
    S_GET_COALESCE_CONFIGURATION r{};
    // Nothing is asked: the record goes out zeroed and the values printed below are read from it
    // after success.
    if (tleioctl(td, TLE_GET_COALESCE_CONFIGURATION, &r) != 0) {
        td_line(td, "GetCoalesceConfig IOCTL failed..");
        return;
    }
    td_print(td, "Current State          - %s\n", r.bCurState ? "ACTIVE" : "INACTIVE");
    // 0 and 1 have their own names and the rest print as ADAPTIVE, which matches the 0 to 2 that
    // CliSetCoalesceConfiguration sends.
    td_print(td, "Current Mode           - %s\n",
             r.uiCoalesceMode == 0 ? "DISABLED" : (r.uiCoalesceMode == 1 ? "ENABLED" : "ADAPTIVE"));
    td_print(td, "Current Throughput     - %d MB/s\n", int(r.uiCurThrouputMBPerSec));
    td_print(td, "Current Streams        - %d\n", int(r.uiCurNoStreams));
    // Integer division drops the remainder, so 1536 bytes print as 1 KB.
    td_print(td, "Max Coalesce Buff      - %ld KB\n", long(r.ulMaxCoalesceBuffB / 1024));
    td_print(td, "HighThresholdStreams   - %d\n", int(r.uiHighThresholdNoStreams));
    td_print(td, "HighThresholdThroughput- %d MB/s\n", int(r.uiHighThresholdMBPerSec));
    td_print(td, "LowThresholdStreams    - %d\n", int(r.uiLowThresholdNoStreams));
    td_print(td, "LowThresholdThroughput - %d MB/s\n", int(r.uiLowThresholdMBPerSec));
}

void CliSetCoalesceConfiguration(TAPEDESK *td) {
    S_SET_COALESCE_CONFIGURATION r{};
    int mode;
    if (!td_ask_int(td, "Coalesce Mode - 1) OFF 2) ON 3) Adaptive : ", &mode)) return;
    if (mode < kCoalesceOff || mode > kCoalesceAdaptive) {
        td_line(td, "Coalesce Mode must be 1, 2 or 3");
        return;
    }
    // The menu counts from 1 and the record from 0: answer 3 is sent as 2, which
    // CliGetCoalesceConfiguration shows as ADAPTIVE.
    r.uiCoalesceMode = uint32_t(mode - 1);
    // Thresholds and buffer size are asked only for answer 3; with 1 or 2 they go out as 0.
    if (mode == kCoalesceAdaptive) {
        uint32_t kb;
        if (!td_ask_u32(td, "HighThresholdStreams : ", &r.uiHighThresholdNoStreams) ||
            !td_ask_u32(td, "HighThresholdThroughput MB/s : ", &r.uiHighThresholdMBPerSec) ||
            !td_ask_u32(td, "LowThresholdStreams : ", &r.uiLowThresholdNoStreams) ||
            !td_ask_u32(td, "LowThresholdThroughput MB/s : ", &r.uiLowThresholdMBPerSec) ||
            !td_ask_u32(td, "MaxCoalesceBuff Size (Kbytes) : ", &kb))
            return;
        // The prompt takes kilobytes and the record bytes, so 64 is sent as 65536.
        r.ulMaxCoalesceBuffB = kb * 1024;
    }
    outcome(td, tleioctl(td, TLE_SET_COALESCE_CONFIGURATION, &r), "CliSetCoalesceConfiguration successful..",
            "CliSetCoalesceConfiguration failed");
}
