// Creating libraries and drives.
#include "tle_create.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bv_clock.h"
#include "tle_barcode.h"
#include "tle_cmdq.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_repstore.h"
#include "tle_setup.h"
#include "tle_status.h"

namespace {

// Only the first 12 characters count when two serials are compared. Shorter serials still compare
// correctly, because strncmp stops at the terminator.
constexpr int kSerialSignificant = 12;
constexpr int kSerialTries = 1296;  // two base-36 digits; also the bound of the time forms

// Atomic so that it can be swapped while a creation runs; serial_taken loads it once into a local,
// so a reset to null between the test and the call cannot lead to a null call.
std::atomic<TLE_SERIAL_TAKEN_FN> g_taken_test{nullptr};

// Libraries and drives share one pool of serials. Both kinds draw on the same default form, built
// from the same repository values, so checking only one kind would give a library and a drive the
// same number.
bool serial_taken(PREP_CONTROL_BLOCK pRep, const char *s) {
    if (CheckIfLibSerialNoExists(pRep, s) || CheckIfDriveSerialNoExists(pRep, s)) return true;
    TLE_SERIAL_TAKEN_FN fn = g_taken_test.load();
    return fn && fn(s);
}

// The source may fill its whole field without a terminator, so the length is bounded by max_chars
// before it is cut to room - 1. The result is terminated in every case; room must be at least 1.
void copy_text(char *dst, const char *src, size_t room, size_t max_chars) {
    size_t n = strnlen(src, max_chars);
    if (n >= room) n = room - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The output buffer has not been written when this is reached, so a caller must test the status
// before it uses the serial.
uint32_t no_free_serial(PREP_CONTROL_BLOCK pRep) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: No free serial number in repository %d", int(pRep->RepVID));
    return TLE_ST_INVALID;
}

// The time form from the current second on; bVendor puts the vendor's first three letters in front.
uint32_t time_form(PREP_CONTROL_BLOCK pRep, char *out, bool bVendor) {
    // The clock is read once: the candidates then run from now to now + 1295 without a gap or
    // repeat, even if the wall clock is changed meanwhile.
    long now = long(bv_wall_sec());
    for (int k = 0; k < kSerialTries; ++k) {
        char s[32];
        // At 1700000000 the first candidate is "1700000000" and the next "1700000001". The cut at
        // ten characters keeps the length fixed whatever number is printed.
        snprintf(s, sizeof s, "%10ld", now + k);
        s[10] = '\0';
        // The letters replace the three leading digits, so 1700000123 becomes "HAR0000123". Only
        // the low seven digits remain, which come round again after 10,000,000 seconds; the taken
        // test then moves on to the next free value.
        if (bVendor) memcpy(s, "HAR", 3);
        if (!serial_taken(pRep, s)) {
            // Ten characters and the terminator.
            memcpy(out, s, 11);
            return 0;
        }
    }
    return no_free_serial(pRep);
}

// Builds ten characters: five from the low three MAC bytes, three from the repository's VID and
// two from a counter. The prefix is constant for a repository, so the counter alone tells its
// devices apart.
uint32_t default_form(PREP_CONTROL_BLOCK pRep, char *out) {
    const uint8_t *m = pRep->ucMACAddress;
    char mac[16], vid[16], ctr[16];
    // The three bytes make a number of at most 16777215, below 36^5 = 60466176, so five digits
    // hold it without loss.
    ConvertIntToAlphaNum(uint64_t(m[3]) * 65536 + uint64_t(m[4]) * 256 + m[5], mac, 5);
    // Three digits hold VIDs up to 46655; larger ones keep their low three digits.
    ConvertIntToAlphaNum(pRep->RepVID % 46656u, vid, 3);
    for (int c = 0; c < kSerialTries; ++c) {
        ConvertIntToAlphaNum(uint64_t(c), ctr, 2);
        char s[TLE_SERIAL_LEN];
        // The precisions cap the parts at 5 + 3 + 2 characters, so the text fits the serial buffer
        // whatever the conversions produced.
        snprintf(s, sizeof s, "%.5s%.3s%.2s", mac, vid, ctr);
        if (!serial_taken(pRep, s)) {
            memcpy(out, s, sizeof s);
            return 0;
        }
    }
    return time_form(pRep, out, false);
}

// The cast from link to device holds only while List is the first member of the record. The same
// is true of the list heads, which are passed to the list functions as LIST pointers. A null next
// ends the walk.
VIRTUAL_LIBRARY *next_lib(VIRTUAL_LIBRARY *l) {
    return reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next);
}
VIRTUAL_TAPE_DRIVE *next_drive(VIRTUAL_TAPE_DRIVE *d) {
    return reinterpret_cast<VIRTUAL_TAPE_DRIVE *>(d->List.next);
}

bool sig_ok(PREP_CONTROL_BLOCK pRep) {
    return memcmp(pRep->ucSig, kTLERepSig, TLE_REP_SIG_LEN) == 0;
}

// Drive types that get their serial from the clock instead of the MAC-based default form;
// drive_serial is the place where this decides.
bool is_k210(int type) {
    return type == 16 || type == 17 || type == 20 || type == 23;
}

// A VID with a ring already belongs to a running device: a second one would replace its ring.
bool vid_in_use(VIRTUAL_ID vid) {
    return LocateCommandQ(int(vid)) != nullptr;
}

// Fills a new drive from the request's model part.
void fill_drive(VIRTUAL_TAPE_DRIVE *d, VIRTUAL_ID vid, const char *name, const PRECONFIG_DRIVE_INFO &info) {
    // An empty request name leaves the name field as the allocation delivered it. The media type,
    // serial and compression settings are not set here; the callers add them before
    // _SetupVirtualDrive.
    if (name[0]) copy_text(d->sName, name, TLE_NAME_LEN, 32);
    d->iDriveType = info.iDriveType;
    copy_text(d->sVendorID, info.sVendorID, TLE_VENDOR_LEN, 8);
    copy_text(d->sProductID, info.sProductID, TLE_PRODUCT_LEN, 16);
    copy_text(d->sProductRevision, info.sProductRevision, TLE_REVISION_LEN, 8);
    d->VID = vid;
    d->hAttach = -1;
    d->iDriveStatus = 1;
    d->bCompressionEnabled = 1;
    d->bFixedSizeBlock = 1;
    d->bReservedKeyValid = 0;
    d->uiRepVersion = TLE_REP_VERSION;
    d->ullPrevFileMarkLoc = ~0ull;
    d->ullNextFileMarkLoc = ~0ull;
}

// Undoes the set-up of a device that could not be recorded: thread, ring and memory.
void discard_drive(VIRTUAL_TAPE_DRIVE *d) {
    // The device is terminated first, because its thread and ring work on the memory freed below.
    // The drive must already be out of the repository's list and its library's table: nothing here
    // unlinks it, and a pointer left there would dangle.
    TLETerminateDevice(d->VID, d->pCmdQ, true);
    TLEFreeDriveResources(d);
    sem_destroy(&d->PendingCmds);
    free(d);
}

// A drive whose control-block write failed: its bit and entry go and it leaves the repository's list.
void drop_unrecorded_drive(PREP_CONTROL_BLOCK pRep, VIRTUAL_TAPE_DRIVE *d) {
    // A failure here is only traced, since the caller reports the write error that led to it. The
    // drive's memory is still valid afterwards and the caller must release it with discard_drive.
    if (uint32_t u = Rep_DelVDrive(pRep, d))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddDrive: block of drive %d stays taken (%d)", int(d->VID),
                    int(u));
    ListRemove(reinterpret_cast<LIST **>(&pRep->pVDrives), &d->List);
    pRep->ulTotalDevices--;
}

// The drive type must be set before this call, as it selects the form of the serial. The drive is
// not yet in a list or table, so its own empty serial is not among those compared.
uint32_t drive_serial(PREP_CONTROL_BLOCK pRep, VIRTUAL_TAPE_DRIVE *d) {
    if (is_k210(d->iDriveType)) {
        uint32_t st = GetNewDriveSerialNumberForHARLANK210(pRep, d->sSerialNumber);
        if (st == 0)
            TLEDebugMsg(__FILE__, __LINE__, "Get HARLANK210 tape device sSerialNumber=%s", d->sSerialNumber);
        return st;
    }
    return GetNewDriveSerialNumber(pRep, d->sSerialNumber);
}

}  // namespace

void TLESetSerialTakenTest(TLE_SERIAL_TAKEN_FN fn) {
    g_taken_test = fn;
}

// A stand-alone drive is found through the repository's list, a library drive normally through
// both walks. Looking at one twice costs only time, while leaving out the second walk would miss
// drives that are in their library's table alone.
bool CheckIfDriveSerialNoExists(PREP_CONTROL_BLOCK pRep, const char *s) {
    for (VIRTUAL_TAPE_DRIVE *d = pRep->pVDrives; d; d = next_drive(d))
        if (strncmp(d->sSerialNumber, s, kSerialSignificant) == 0) return true;
    // Library drives whose record could not be stored are in their library's table only.
    for (VIRTUAL_LIBRARY *l = pRep->pVLibs; l; l = next_lib(l))
        for (int i = 0; l->pDrives && i < l->iDrivesInLib; ++i)
            if (l->pDrives[i] && strncmp(l->pDrives[i]->sSerialNumber, s, kSerialSignificant) == 0) return true;
    return false;
}

bool CheckIfLibSerialNoExists(PREP_CONTROL_BLOCK pRep, const char *s) {
    for (VIRTUAL_LIBRARY *l = pRep->pVLibs; l; l = next_lib(l))
        if (strncmp(l->sSerialNumber, s, kSerialSignificant) == 0) return true;
    return false;
}

uint32_t GetNewLibSerialNumber(PREP_CONTROL_BLOCK pRep, char *s) {
    return default_form(pRep, s);
}

uint32_t GetNewDriveSerialNumber(PREP_CONTROL_BLOCK pRep, char *s) {
    return default_form(pRep, s);
}

uint32_t GetNewLibSerialNumberForHARLANK230(PREP_CONTROL_BLOCK pRep, char *s) {
    return time_form(pRep, s, true);
}

uint32_t GetNewDriveSerialNumberForHARLANK210(PREP_CONTROL_BLOCK pRep, char *s) {
    return time_form(pRep, s, false);
}

// A ten-character serial "ABCDEFGHIJ" of a type 3 library comes out as "00ABCDEFGHIJ"; one that
// already has 12 characters gets no padding. The same text goes into each new library drive and
// into the library information, so both show clients the same serial.
void TLELibSerialForClients(const VIRTUAL_LIBRARY *l, char *out) {
    // Clearing the whole buffer also supplies the terminator behind the twelve characters written
    // in the padded case.
    memset(out, 0, TLE_SERIAL_LEN);
    if (l->iLibType != 3 && l->iLibType != 9) {
        copy_text(out, l->sSerialNumber, TLE_SERIAL_LEN, kSerialSignificant);
        return;
    }
    size_t n = strnlen(l->sSerialNumber, kSerialSignificant);
    memset(out, '0', kSerialSignificant - n);
    memcpy(out + (kSerialSignificant - n), l->sSerialNumber, n);
}

// Sets the media type and derives the maximum capacity from it. For code 2 the base is 100 GiB,
// 107374182400 bytes; a library that need not export to physical tape gets twice that, 200 GiB.
void AssignDefaultLibProperties(PVIRTUAL_LIBRARY l, uint8_t m) {
    constexpr uint64_t GiB = 1ull << 30;
    TLEDebugMsg(__FILE__, __LINE__, "Assigning default Lib properties to Lib %d, mediatype %d", int(l->VID), m);
    l->ucMediaType = m;
    uint64_t cap = 0;
    switch (m) {
        case 1: case 8: cap = 35; break;
        case 2: case 10: cap = 100; break;
        case 3: cap = 110; break;
        case 4: case 5: case 12: cap = 20; break;
        case 6: case 7: cap = 200; break;
        case 9: cap = 50; break;
        case 11: case 18: cap = 500; break;
        case 13: cap = 10; break;
        case 14: cap = 300; break;
        case 15: cap = 160; break;
        case 16: cap = 400; break;
        case 17: cap = 30; break;
        case 19: cap = 800; break;
        default: TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Unknown MediaType %d", m); break;
    }
    // A code outside the table leaves cap at 0, and the capacity the library already has stays as
    // the base.
    if (cap) l->ullMaxCapacityB = cap * GiB;
    if (!l->bExportToPhysReqd) l->ullMaxCapacityB *= 2;
}

// ---- Libraries ------------------------------------------------------------------------------------

uint32_t _M_AddVirtualLibrary(S_ADD_VIRTUAL_LIB *p) {
    // Creation goes through memory, device set-up, device record, list and control block in that
    // order, and a failure undoes what was done before it. Until _SetupVirtualLib a plain free is
    // enough; after it the device, its resources and its mutex must be released as well.
    TLEDebugMsg(__FILE__, __LINE__, "AddVirtualLib: RepID %d, VLibVID VID %d", int(p->RepID), int(p->VLibVID));
    PREP_CONTROL_BLOCK pRep = LocRepositoryFromRepID(p->RepID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "AddVirtualLib: Cannot locate repository RepID-%d", int(p->RepID));
        return 108;
    }
    if (!sig_ok(pRep)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Corrupted Repository...!!!! ");
        return 1;
    }
    // Tested before anything is allocated, so this refusal has nothing to undo.
    if (vid_in_use(p->VLibVID)) return 117;
    auto *l = static_cast<VIRTUAL_LIBRARY *>(tle_kmalloc(sizeof(VIRTUAL_LIBRARY), 0));
    if (!l) {
        TLEDebugMsg(__FILE__, __LINE__, "AddVirtualLib: No memory");
        return TLE_ST_NO_MEMORY;
    }
    const PRECONFIG_LIB_INFO &li = p->LibInfo;
    if (p->sName[0]) copy_text(l->sName, p->sName, TLE_NAME_LEN, 32);
    copy_text(l->sVendorID, li.sVendorID, TLE_VENDOR_LEN, 8);
    copy_text(l->sProductID, li.sProductID, TLE_PRODUCT_LEN, 16);
    copy_text(l->sProductRevision, li.sProductRevision, TLE_REVISION_LEN, 8);
    l->iLibType = li.iLibType;
    l->VID = p->VLibVID;
    // The library joins the repository's list only further down, so the search for a free serial
    // does not meet the library itself.
    uint32_t st = l->iLibType == 9 ? GetNewLibSerialNumberForHARLANK230(pRep, l->sSerialNumber)
                                   : GetNewLibSerialNumber(pRep, l->sSerialNumber);
    if (st != 0) {
        free(l);
        return st;
    }
    if (l->iLibType == 9) TLEDebugMsg(__FILE__, __LINE__, "sSerialNumber=%s", l->sSerialNumber);
    l->iLibraryStatus = 0;
    l->iLibEleAddress = l->iLibType == 8 ? 65000 : (l->iLibType == 3 || l->iLibType == 9) ? 1 : 0;
    l->iFirstSlotEleAddr = li.iFirstSlotEleAddr;
    l->iFirstDriveEleAddr = li.iFirstDriveEleAddr;
    l->iFirstIEEleAddr = li.iFirstIEEleAddr;
    l->iNoSlots = li.iNoSlots;
    l->iNoIESlots = li.iNoIESlots;
    TLEDebugMsg(__FILE__, __LINE__, "AddLib: FirstSlotEle %d, FirstDriveEle %d, FirstIEEle %d", l->iFirstSlotEleAddr,
                l->iFirstDriveEleAddr, l->iFirstIEEleAddr);
    // The end of each range may be 65536 at most, which makes 65535 the last address, the highest
    // a 16-bit element address can hold. For example, first slot 1000 with 64536 slots passes and
    // one slot more is refused. The sums are made in 64 bits because two large int values would
    // overflow.
    if (l->iNoSlots < 0 || l->iNoIESlots < 0 || int64_t(l->iFirstSlotEleAddr) + l->iNoSlots > 65536 ||
        int64_t(l->iFirstIEEleAddr) + l->iNoIESlots > 65536 || l->iFirstSlotEleAddr < 0 || l->iFirstIEEleAddr < 0 ||
        l->iFirstDriveEleAddr < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualLib: invalid element map");
        free(l);
        return TLE_ST_INVALID;
    }
    l->iDrivesInLib = 0;
    l->iNoTapes = 0;
    memcpy(&l->BarcodeRange, &p->BarcodeRange, sizeof l->BarcodeRange);
    // The range is copied from the request byte for byte, so the terminators are forced here;
    // without them a barcode that fills its field would be read past its end.
    l->BarcodeRange.sStartBarCode[TLE_BARCODE_LEN - 1] = '\0';
    l->BarcodeRange.sEndBarCode[TLE_BARCODE_LEN - 1] = '\0';
    l->bExportToPhysReqd = p->bExportToPhysReqd;
    l->ucMediaType = p->ucMediaType;
    l->bTapeOnDemand = p->bTapeOnDemand;
    // Copying the bytes by offset reads the two 64-bit values without requiring them to be aligned
    // in the request record.
    uint64_t maxcap, init;
    memcpy(&maxcap, reinterpret_cast<const uint8_t *>(p) + offsetof(S_ADD_VIRTUAL_LIB, ullMaxCapacityB), 8);
    memcpy(&init, reinterpret_cast<const uint8_t *>(p) + offsetof(S_ADD_VIRTUAL_LIB, ullInitAllocB), 8);
    // This capacity lasts only if the request also names a media type. With type 0 the first drive
    // decides, and AssignDefaultLibProperties replaces the value where it knows the drive's media.
    l->ullMaxCapacityB = maxcap;
    l->ullInitAllocB = init;
    l->ulIncrementsMB = p->ulIncrementsMB;
    TLEDebugMsg(__FILE__, __LINE__, "AddLib: MediaType %d, TOD %d, MaxCapacity %lld, InitAlloc %lld, Increments %lld",
                l->ucMediaType, l->bTapeOnDemand, (long long)maxcap, (long long)init, (long long)l->ulIncrementsMB);
    l->uiRepVersion = TLE_REP_VERSION;
    // The signature is tested again directly before the set-up, the last point at which freeing
    // the record is all the clean-up needed.
    if (!sig_ok(pRep)) {
        TLEDebugMsg(__FILE__, __LINE__, "!!!! Corrupt Repository Before SetupVirtualLib...!!!! ");
        free(l);
        return 1;
    }
    if ((st = _SetupVirtualLib(pRep, l)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVirtualLib failed %d", int(st));
        return st;
    }
    if ((st = Rep_AddVLib(pRep, l)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepAddLib failed %d", int(st));
        // The library is not in the list yet, so there is nothing to unlink. The device is
        // terminated before its resources, its mutex and finally the record go.
        TLETerminateDevice(l->VID, l->pCmdQ, false);
        TLEFreeLibResources(l);
        pthread_mutex_destroy(&l->CmdActive);
        free(l);
        return st;
    }
    // List and counts change before WriteRepository so that the state it stores includes the new
    // library. The failure branch has to reverse all three.
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVLibs), &l->List);
    pRep->ulNoLibs++;
    pRep->ulTotalDevices++;
    if ((st = WriteRepository(pRep)) != 0) {
        // The control block names the library only once it is written: without it, what was written
        // for the library goes again, so the device area holds it whole or not at all.
        if (uint32_t u = Rep_DelVLib(pRep, l))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualLib: blocks of library %d stay taken (%d)",
                        int(l->VID), int(u));
        // Unlinking must come before the free: later serial checks and lookups walk this list and
        // would follow a pointer to released memory.
        ListRemove(reinterpret_cast<LIST **>(&pRep->pVLibs), &l->List);
        pRep->ulNoLibs--;
        pRep->ulTotalDevices--;
        TLETerminateDevice(l->VID, l->pCmdQ, false);
        TLEFreeLibResources(l);
        pthread_mutex_destroy(&l->CmdActive);
        free(l);
        return st;
    }
    Log('I', 40057, "VLib created", "$%d$%s$%s", int(l->VID), l->sVendorID, l->sProductID);
    return st;
}

uint32_t M_AddVirtualLibrary(S_ADD_VIRTUAL_LIB *p) {
    return _M_AddVirtualLibrary(p);
}

// ---- Drives ---------------------------------------------------------------------------------------

uint32_t _M_AddVirtualDrive(S_ADD_VIRTUAL_DRIVE *p) {
    // Adds a drive to an existing library. The first drive also fixes the library's media type and
    // capacity, so a failure may have to undo changes to the library as well as to the drive.
    const PRECONFIG_DRIVE_INFO &info = p->DriveInfo;
    TLEDebugMsg(__FILE__, __LINE__, "LibVID %d, Drive VID %d MedType %d", int(p->VLibVID), int(p->VDriveVID),
                info.ucMediaType);
    PVIRTUAL_LIBRARY l = V_LocateLib(p->VLibVID);
    if (!l) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate LibVID - %d", int(p->VLibVID));
        return TLE_ST_INVALID;
    }
    PREP_CONTROL_BLOCK pRep = LocRepositoryFromVDevVID(p->VLibVID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate repository");
        return 108;
    }
    // iDrivesInLib doubles as the index of the next free table entry, so a full library must be
    // refused before that index is used below.
    if (l->iDrivesInLib > TLE_LIB_MAX_DRIVES - 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Lib %d already has %d drives", int(l->VID), TLE_LIB_MAX_DRIVES);
        return 151;
    }
    if (vid_in_use(p->VDriveVID)) return 117;
    // Saved before the first drive can change them. If its creation fails, the library must go
    // back to having no media type, or it would refuse a later drive with other media.
    uint8_t savedMedia = l->ucMediaType;
    uint64_t savedCap = l->ullMaxCapacityB;
    // Media type 0 means not decided yet and accepts any drive. A library of type 2 refuses a type
    // 3 drive with 123.
    if (l->ucMediaType && l->ucMediaType != info.ucMediaType) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! AddDrive: Incompatible media types %d %d", l->ucMediaType,
                    info.ucMediaType);
        return 123;
    }
    if (l->ucMediaType)
        TLEDebugMsg(__FILE__, __LINE__, "AssignDrive: Lib properties already set, Lib %d, mediaType %d", int(l->VID),
                    l->ucMediaType);
    else
        AssignDefaultLibProperties(l, info.ucMediaType);
    // Harmless when the library had its media type before: the saved values then equal the current
    // ones.
    auto restore = [&] {
        l->ucMediaType = savedMedia;
        l->ullMaxCapacityB = savedCap;
    };
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: No Memory");
        restore();
        return TLE_ST_NO_MEMORY;
    }
    fill_drive(d, p->VDriveVID, p->sName, info);
    d->ucMediaType = info.ucMediaType;
    uint32_t st = drive_serial(pRep, d);
    if (st != 0) {
        free(d);
        restore();
        return st;
    }
    // Taken in the form clients see, so that the library serial stored in the drive matches the
    // one M_GetVirtualLibraryInfo returns.
    TLELibSerialForClients(l, d->sLibrarySerialNo);
    // The drive takes the compression settings the repository has at this moment; they must be in
    // place before the set-up starts the device.
    d->bDisableCompression = pRep->bDisableCompression;
    d->ucCompressionMode = pRep->ucCompressionMode;
    if ((st = _SetupVirtualDrive(d)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVirtualDrive failed %d", int(st));
        restore();
        return st;
    }
    // The drive enters the table first, so Rep_AddVDrive receives a library that already counts
    // it.
    l->pDrives[l->iDrivesInLib++] = d;
    if ((st = Rep_AddVDrive(pRep, l, d)) != 0) {
        // The drive stays in its library's table: it is reachable and goes with the library.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepAddDrive failed %d", int(st));
        if (l->iDrivesInLib == 1) restore();
        return st;
    }
    // From here the drive is reachable through the repository's list as well as the library's
    // table, so undoing it means leaving both.
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVDrives), &d->List);
    pRep->ulTotalDevices++;
    if ((st = WriteRepository(pRep)) != 0) {
        // Not named by the control block: its bit and entry go, and its library's record counts the
        // drives it had before.
        drop_unrecorded_drive(pRep, d);
        // The count drops before Rep_UpdateLibInfo so that the rewritten record carries the old
        // number. If a third drive fails, entry 2 is cleared and the count returns to 2.
        l->pDrives[--l->iDrivesInLib] = nullptr;
        if (uint32_t u = Rep_UpdateLibInfo(l))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddDrive: record of library %d not restored (%d)",
                        int(l->VID), int(u));
        if (l->iDrivesInLib == 0) restore();
        // Comes last, because the steps above still need the drive's list links and VID.
        discard_drive(d);
        return st;
    }
    Log('I', 40056, "VDrive created", "$%d$%d", int(d->VID), int(l->VID));
    return st;
}

uint32_t M_AddVirtualDrive(S_ADD_VIRTUAL_DRIVE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: AddVirtualDrive: LibVID %d, Drive VID %d, MedType %d", int(p->VLibVID),
                int(p->VDriveVID), p->DriveInfo.ucMediaType);
    return _M_AddVirtualDrive(p);
}

uint32_t M_AddStandAloneVirtualDrive(S_ADD_STANDALONE_VIRTUALDRIVE *p) {
    // Follows the path of a library drive without the library: no media type to match, no library
    // serial to store and no table entry.
    const PRECONFIG_DRIVE_INFO &info = p->DriveInfo;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: AddStandAloneDrive Rep %d, VID %d [%.8s][%.16s]", int(p->RepID),
                int(p->VID), info.sVendorID, info.sProductID);
    PREP_CONTROL_BLOCK pRep = LocRepositoryFromRepID(p->RepID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate repository %d", int(p->RepID));
        return 108;
    }
    if (vid_in_use(p->VID)) return 117;
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: No Memory");
        return TLE_ST_NO_MEMORY;
    }
    fill_drive(d, p->VID, p->sName, info);
    d->ucMediaType = info.ucMediaType;
    uint32_t st = drive_serial(pRep, d);
    if (st != 0) {
        free(d);
        return st;
    }
    d->bDisableCompression = pRep->bDisableCompression;
    d->ucCompressionMode = pRep->ucCompressionMode;
    if ((st = _SetupVirtualDrive(d)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVirtualDrive failed %d", int(st));
        return st;
    }
    // The null library marks the drive as stand-alone. If its record cannot be stored it is
    // discarded at once, because no library table would keep it reachable.
    if ((st = Rep_AddVDrive(pRep, nullptr, d)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepAddDrive failed %d", int(st));
        discard_drive(d);
        return st;
    }
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVDrives), &d->List);
    pRep->ulTotalDevices++;
    if ((st = WriteRepository(pRep)) != 0) {
        // Removes the stored record and the list entry while the drive's memory is still valid;
        // only then may discard_drive free it.
        drop_unrecorded_drive(pRep, d);
        discard_drive(d);
        return st;
    }
    Log('I', 40060, "VSADrive added", "$%d$%s$%s", int(d->VID), d->sVendorID, d->sProductID);
    return st;
}

// ---- Information and node names ------------------------------------------------------------------------

uint32_t M_GetVirtualLibraryInfo(S_GET_VIRTUALLIB_INFO *p) {
    // The library is searched only in the repository the request names, so a VID that belongs to
    // another repository is answered as invalid.
    PREP_CONTROL_BLOCK pRep = LocRepositoryFromRepID(p->RepID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "Unable to locate repository RepID=%d for LibNo=%d\n", int(p->RepID),
                    int(p->iLibNo));
        return TLE_ST_INVALID;
    }
    VIRTUAL_LIBRARY *l = pRep->pVLibs;
    while (l && l->VID != p->iLibNo) l = next_lib(l);
    if (!l) {
        TLEDebugMsg(__FILE__, __LINE__, "Unable to find libNo =%d in RepID=%d\n", int(p->iLibNo), int(p->RepID));
        return TLE_ST_INVALID;
    }
    VIRTUAL_LIB_INFO &o = p->LibInfo;
    // These copies end with the string and add no terminator. A text that fills its field has
    // none, and a shorter one leaves the rest of the field as the caller passed it.
    memcpy(o.sVendorID, l->sVendorID, strnlen(l->sVendorID, 8));
    memcpy(o.sProductID, l->sProductID, strnlen(l->sProductID, 16));
    memcpy(o.sProductRevision, l->sProductRevision, strnlen(l->sProductRevision, 8));
    o.VID = l->VID;
    char serial[TLE_SERIAL_LEN];
    TLELibSerialForClients(l, serial);
    memcpy(o.sSerialNumber, serial, strnlen(serial, kSerialSignificant));
    o.iLibraryStatus = l->iLibraryStatus;
    o.iNoSlots = l->iNoSlots;
    o.iDrivesInLib = l->iDrivesInLib;
    // Bounded by the table size as well as the count, so neither the table nor the reply's list is
    // overrun. An empty entry is reported as TLE_NO_VID, which keeps the positions of the others.
    for (int i = 0; i < l->iDrivesInLib && i < TLE_LIB_MAX_DRIVES; ++i)
        o.DriveList[i] = l->pDrives[i] ? l->pDrives[i]->VID : TLE_NO_VID;
    o.iNoTapes = l->iNoTapes;
    o.iNoIESlots = l->iNoIESlots;
    o.uiAutoArchPolicy = l->uiAutoArchPolicy;
    o.AutoArchPLibVID = l->AutoArchPLibVID;
    o.uiDeleteDelayInDays = l->uiDeleteDelayInDays;
    return 0;
}

uint32_t M_SetVirtualDriveWWNN(S_SET_VIRTUALDRIVE_WWNN *p) {
    // The name is handled as eight bytes in record order, without conversion, so the trace shows
    // them exactly as they are stored in the drive.
    uint8_t w[8];
    memcpy(w, reinterpret_cast<const uint8_t *>(p) + offsetof(S_SET_VIRTUALDRIVE_WWNN, uiWWNN), 8);
    TLEDebugMsg(__FILE__, __LINE__, "Set virtual drive WWNN [%02x%02x%02x%02x%02x%02x%02x%02x]", w[0], w[1], w[2],
                w[3], w[4], w[5], w[6], w[7]);
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(p->VID);
    if (!d) return TLE_ST_INVALID;
    memcpy(&d->uiWWNN, w, 8);
    // The caller gets the status of storing the drive's record, not just of the change in memory.
    return Rep_UpdateDriveInfo(d);
}

uint32_t M_RemoveVirtualDriveWWNN(S_REMOVE_VIRTUALDRIVE_WWNN *p) {
    TLEDebugMsg(__FILE__, __LINE__, "Remove virtual drive WWNN");
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(p->VID);
    if (!d) return TLE_ST_INVALID;
    // Zero stands for no node name; it is stored in the drive's record in the same way as a name
    // that is set.
    d->uiWWNN = 0;
    return Rep_UpdateDriveInfo(d);
}
