// Initialisation and inventory of physical libraries and drives, and the move they are built on.
#include "tle_phys_init.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_lists.h"
#include "tle_phys_pass.h"
#include "tle_phys_scsi.h"
#include "tle_phys_sense.h"
#include "tle_runtime.h"
#include "vdev.h"

namespace {

// The INQUIRY buffers are 64 bytes. A serial number keeps at most 12 characters, and P_InitDrive
// cuts a drive's to 10 unless its model is one of those that use 12.
constexpr uint32_t kInquiryLen = 64, kSerialPage = 0x80, kSerialMax = 12, kShortSerial = 10;
// Offsets in standard INQUIRY data: vendor from byte 8, product from byte 16, revision from byte
// 32.
constexpr int kVendorAt = 8, kProductAt = 16, kRevisionAt = 32;
constexpr int kVendorLen = 8, kProductLen = 16, kRevisionLen = 8;
constexpr uint8_t kElementPage = 0x1D;
constexpr uint32_t kModeLen = 64;
constexpr size_t kModeHdr = 4;
// 30 ready tests with 10 seconds between them: at most 29 waits, or 290 seconds.
constexpr int kReadyTries = 30, kReadyWaitMs = 10000;
constexpr uint32_t kKeyNotReady = 2, kKeyUnitAttention = 6, kBecomingReady = 0x0401;
// The move is sent once and repeated after up to 60 waits of 10 seconds, so a library that stays
// busy costs up to 61 commands and ten minutes.
constexpr int kMoveTries = 60, kMoveWaitMs = 10000;
constexpr int kLibTypeK400 = 4, kLibTypeACSLS = 5;
// Element-status buffers: a storage element's descriptor is read into 56 bytes, a data transfer
// element's into 116; the reply header and its page header take 16, the rest is margin.
constexpr uint64_t kSlotDesc = 56, kDriveDesc = 116, kReplyHead = 16, kReplyMargin = 116;
// The largest value of the 24-bit allocation length field of READ ELEMENT STATUS.
constexpr uint64_t kMaxAlloc = 0xFFFFFF;
// Descriptor bytes.
constexpr int kDescFull = 2, kDescSValid = 9, kDescSource = 10, kDescVolTag = 12;
// The full bit is tested in byte 2. The SValid bit in byte 9 says whether the source address in
// bytes 10 and 11 means anything.
constexpr uint8_t kFullBit = 0x01, kSValidBit = 0x80;
constexpr size_t kVolTagLen = 12;
constexpr uint8_t kMoveMedium = 0xA5;
constexpr uint32_t kMoveCdbLen = 12;

// SCSI fields are big-endian: bytes 04 01 give 0x0401.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Compares only the length of the prefix, so the spaces that pad an INQUIRY field do not matter. A
// field shorter than the prefix differs at its NUL.
bool begins(const char *field, size_t n, const char *prefix) {
    return strncmp(field, prefix, strnlen(prefix, n)) == 0;
}
bool vendor_is(const _LCB *l, const char *v) { return begins(l->sVendorID, sizeof l->sVendorID, v); }
bool product_is(const _LCB *l, const char *p) { return begins(l->sProductID, sizeof l->sProductID, p); }

// Setting the handle to -1 makes a second call harmless, so error paths may use it whether or not
// a handle is open.
void detach_quietly(int32_t &h) {
    if (h >= 0) P_DetachDevice(h);
    h = -1;
}

// Passed to brevan_vdev_attach as its callback; this module does nothing when it is called.
void empty_detach(int) {}

// Copies n bytes of INQUIRY data into a field of n + 1 bytes, NUL-terminated.
void copy_id(char *dst, size_t dstlen, const uint8_t *src, size_t n) {
    // One byte is kept for the NUL. The 16 product bytes fit whole in a 17-byte field; a smaller
    // field gets a shortened identity instead of an overrun.
    size_t m = n < dstlen - 1 ? n : dstlen - 1;
    memcpy(dst, src, m);
    dst[m] = 0;
}

// Standard INQUIRY into the identity fields of a record; the INQUIRY status.
template <class Rec>
uint32_t identify(Rec *r) {
    uint8_t inq[kInquiryLen] = {};
    uint32_t got = 0;
    // On a failed INQUIRY the identity fields keep what they held, and the caller decides whether
    // that ends the initialisation.
    if (uint32_t st = P_Inquiry(r->hAttach, r->VID, TLE_INQ_STANDARD, inq, sizeof inq, &got)) return st;
    copy_id(r->sVendorID, sizeof r->sVendorID, inq + kVendorAt, kVendorLen);
    copy_id(r->sProductID, sizeof r->sProductID, inq + kProductAt, kProductLen);
    copy_id(r->sProductRevision, sizeof r->sProductRevision, inq + kRevisionAt, kRevisionLen);
    return 0;
}

// Page 80h into sSerialNumber (at most 12 characters, within the bytes moved); its status.
template <class Rec>
uint32_t read_serial(Rec *r) {
    uint8_t pg[kInquiryLen] = {};
    uint32_t got = 0;
    uint32_t st = P_Inquiry(r->hAttach, r->VID, kSerialPage, pg, sizeof pg, &got);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Serial number page of device %d failed %d", int(r->VID), int(st));
        return st;
    }
    // Byte 3 is the page's own length and is limited first to 12 and then to the bytes that really
    // arrived. A page claiming 20 with 14 bytes moved gives 12, then 14 - 4 = 10.
    size_t n = pg[3] < kSerialMax ? pg[3] : kSerialMax;
    if (got < 4) n = 0;
    else if (n > got - 4) n = got - 4;
    // Cleared first so that no characters of a longer earlier serial number remain behind the new
    // one.
    memset(r->sSerialNumber, 0, sizeof r->sSerialNumber);
    memcpy(r->sSerialNumber, pg + 4, n);
    return 0;
}

// For the failure path of P_InitLib; both locks must have been initialised and be free.
void destroy_locks(_LCB *l) {
    pthread_mutex_destroy(&l->Access);
    pthread_mutex_destroy(&l->Update);
}

// MODE SENSE page 1Dh into the element map.
uint32_t read_element_map(_LCB *l) {
    // The page is read into a local buffer, so a failure leaves the old map whole. Each pair of
    // bytes is a first element address or a count: 03 E8 in bytes 6 and 7 puts the first slot at
    // element 1000.
    uint8_t p[TLE_ELEMENT_PAGE_LEN];
    if (uint32_t st = tle_phys_read_element_page(l, p)) return st;
    l->iLibEleAddress = be16(p + 2);
    l->iFirstSlotEleAddr = be16(p + 6);
    l->iNoSlots = be16(p + 8);
    l->iFirstIEEleAddr = be16(p + 10);
    l->iNoIESlots = be16(p + 12);
    l->iFirstDriveEleAddr = be16(p + 14);
    l->iTotalDrivesInLib = be16(p + 16);
    return 0;
}

// The range is half open: 40 slots from 1000 cover 1000 to 1039. A count of 0 or less contains
// nothing.
bool in_range(int a, int first, int n) { return a >= first && a < first + n; }

// An allocation length from descriptor count and size, refused above the 24-bit field.
bool alloc_len(uint64_t per, int n, uint32_t *alloc, size_t *buflen) {
    // Computed in 64 bits so that the product cannot wrap before the limit is checked; a negative
    // count is treated as 0. For 40 slots the allocation is 40 * 56 + 16 = 2256 and the buffer 40
    // * 56 + 116 = 2356, so the buffer is always 100 bytes larger than what the library may send.
    uint64_t a = per * uint64_t(n < 0 ? 0 : n) + kReplyHead;
    if (a > kMaxAlloc) return false;
    *alloc = uint32_t(a);
    *buflen = size_t(a - kReplyHead + kReplyMargin);
    return true;
}

// Source goes in bytes 4 and 5, destination in bytes 6 and 7. The transport element in bytes 2 and
// 3 stays 0, which selects the default one. Element addresses are 16 bits wide, so higher bits of
// the arguments are dropped.
uint32_t send_move(_LCB *l, uint32_t src, uint32_t dst) {
    uint8_t cdb[kMoveCdbLen] = {};
    cdb[0] = kMoveMedium;
    cdb[4] = uint8_t(src >> 8);
    cdb[5] = uint8_t(src);
    cdb[6] = uint8_t(dst >> 8);
    cdb[7] = uint8_t(dst);
    TLE_REQUEST r{};
    r.VID = l->VID;
    r.CDB = cdb;
    r.CDBLen = kMoveCdbLen;
    // Cleared so that the sense data read after a failure belongs to this command and not to an
    // earlier one.
    memset(l->SenseInfo, 0, sizeof l->SenseInfo);
    r.pSenseData = l->SenseInfo;
    r.uiSenseDataLen = TLE_PHYS_SENSE_LEN;
    return tle_phys_pass("P_SCSIPassthrough", l->hAttach, &r, l, TlePassForm::Plain, nullptr, nullptr);
}

// Fixed-format sense data: the key is the low four bits of byte 2.
uint32_t sense_key(const uint8_t *s) { return s[2] & 0x0F; }
// ASC and ASCQ joined into one number: 04h and 01h give 0x0401, the value compared with
// kBecomingReady.
uint32_t sense_ascq(const uint8_t *s) { return uint32_t(s[12]) << 8 | s[13]; }

// Carries a finished move into the slot and drive records, so that they are right without a new
// inventory. Call it only after the move succeeded. The source is updated first, then the
// destination, whose kind decides whether the source slot's lock is lifted again.
void move_bookkeeping(_LCB *l, int src, int dst) {
    const bool src_slot = l->pSlots && in_range(src, l->iFirstSlotEleAddr, l->iNoSlots);
    if (src_slot) {
        _PHYSSLOT &s = l->pSlots[src - l->iFirstSlotEleAddr];
        s.iSlotStatus = TLE_PSLOT_EMPTY;
        // The slot is empty but stays locked while its cartridge is in a drive. This keeps the
        // slot for the cartridge's return and lets the inventory count the tape as still in the
        // library.
        s.bLocked = 1;
    } else if (in_range(src, l->iFirstDriveEleAddr, l->iTotalDrivesInLib)) {
        if (_DCB *d = P_LocateDriveFromEleAddr(l, src)) d->iDriveStatus = TLE_PDRIVE_EMPTY;
        else TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate tape drive ele %d in lib %d", src, int(l->VID));
    }
    if (l->pSlots && in_range(dst, l->iFirstSlotEleAddr, l->iNoSlots)) {
        _PHYSSLOT &s = l->pSlots[dst - l->iFirstSlotEleAddr];
        s.iSlotStatus = TLE_PSLOT_FULL;
        s.bLocked = 0;
        // From slot to slot the cartridge has a new place, so the old slot no longer needs to be
        // kept for it.
        if (src_slot) l->pSlots[src - l->iFirstSlotEleAddr].bLocked = 0;
    } else if (in_range(dst, l->iFirstDriveEleAddr, l->iTotalDrivesInLib)) {
        _DCB *d = P_LocateDriveFromEleAddr(l, dst);
        if (!d) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate tape drive ele %d in lib %d", dst, int(l->VID));
            return;
        }
        d->iDriveStatus = TLE_PDRIVE_LOADED;
        // Remembers where the cartridge came from, so it can be taken back there. The source
        // slot's lock from above stays on in this branch.
        d->iHomeSlotEleAddr = src;
        // Cleared even if the source is not a slot, so the drive cannot go on showing the barcode
        // of its previous cartridge.
        memset(d->sBarCode, 0, sizeof d->sBarCode);
        if (src_slot) {
            memcpy(d->sBarCode, l->pSlots[src - l->iFirstSlotEleAddr].sBarCode, kVolTagLen);
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Move into drive ele %d from %d, not a slot: no barcode", dst,
                        src);
        }
    } else if (in_range(dst, l->iFirstIEEleAddr, l->iNoIESlots)) {
        // An import/export slot is the way out of the library: the old slot is freed and the tape
        // count falls by one.
        if (src_slot) l->pSlots[src - l->iFirstSlotEleAddr].bLocked = 0;
        --l->iNoTapes;
        TLEDebugMsg(__FILE__, __LINE__, "Moving physical Tape to IE Slot %d.. Decreasing tapes in library to %d", dst,
                    int(l->iNoTapes));
    }
}

// ---- Inventory --------------------------------------------------------------------------------

struct Buf {
    uint8_t *p = nullptr;
    size_t n = 0;
    // When the allocation fails, p is null and n is 0; users test p before reading into it.
    explicit Buf(size_t len) : p(static_cast<uint8_t *>(calloc(1, len))), n(p ? len : 0) {}
    ~Buf() { free(p); }
    // The buffer has one owner; a copy would free it twice.
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
};

// Step 5 of the inventory for one full drive with an assigned record.
void bring_home(_LCB *l, _DCB *d, const uint8_t *desc) {
    // A source of 0 or more is an element address within the slots and comes with pSlots set, so
    // it can be turned into an index without another check. -1 means that the library gave no
    // usable home.
    const int src = tle_phys_desc_source(l, desc);
    if (src >= 0) {
        _PHYSSLOT &home = l->pSlots[src - l->iFirstSlotEleAddr];
        if (home.bLocked) {
            TLEDebugMsg(__FILE__, __LINE__, "Home Slot is Locked by local VTL, Skip to the next drive!!!");
            return;
        }
        // Status 3 was given to the slot for this very drive's cartridge (an earlier inventory saw it
        // here with this source): the cartridge is ours to bring home. Only a full slot is in the way.
        if (home.iSlotStatus != TLE_PSLOT_EMPTY && home.iSlotStatus != TLE_PSLOT_HOME_AWAY) {
            TLEDebugMsg(__FILE__, __LINE__, "Home Slot is Locked by other party, Skip to the next drive!!!");
            return;
        }
        // inventory_of sets status 2 after a successful run, so the first inventory of a newly
        // assigned library leaves a cartridge with a known home in its drive.
        if (l->iLibraryStatus != 2) return;
        // The drive has to release the cartridge before the robot can take it. The move is tried a
        // second time only when the first one failed.
        P_SCSIUnload(d);
        if (P_MoveMedium(l, uint32_t(d->iDriveEleAddr), uint32_t(src), 0) != 0 &&
            P_MoveMedium(l, uint32_t(d->iDriveEleAddr), uint32_t(src), 0) == 0)
            home.bLocked = 0;
        return;
    }
    if (P_SCSIUnload(d) != 0) P_SCSIUnload(d);
    // Without a known home, the first empty, unlocked slot takes the cartridge. A move that fails
    // goes on to the next such slot, and if none accepts it the cartridge stays in the drive.
    for (int i = 0; l->pSlots && i < l->iNoSlots; ++i) {
        if (l->pSlots[i].bLocked || l->pSlots[i].iSlotStatus != TLE_PSLOT_EMPTY) {
            TLEDebugMsg(__FILE__, __LINE__, "Slot is occupied, Skip to the next available slot!!!");
            continue;
        }
        if (P_MoveMedium(l, uint32_t(d->iDriveEleAddr), uint32_t(l->iFirstSlotEleAddr + i), 0) == 0) return;
    }
}

// The inventory of a held SCSI library, under its update lock.
uint32_t inventory_locked(_LCB *l) {
    // Drives are read and emptied first, slots afterwards, so a cartridge just brought home
    // already shows up in its slot. The caller holds the update lock. Drives in use are traced
    // here but do not stop the inventory.
    if (l->iFreeDrives != l->iDrivesInLib)
        TLEDebugMsg(__FILE__, __LINE__, "Inventory: Some drives are in use, Free %d, Total %d", int(l->iFreeDrives),
                    int(l->iDrivesInLib));
    uint32_t slot_alloc = 0;
    size_t slot_len = 0;
    if (!alloc_len(kSlotDesc, l->iNoSlots, &slot_alloc, &slot_len)) return TLE_PHYS_BAD_ARG;
    Buf slots(slot_len);
    if (!slots.p) return TLE_PHYS_NO_MEMORY;

    TlePhysDriveElements drives;
    uint32_t dst = drives.read(l);
    // Without a buffer or with an impossible element count nothing can be done. Another failure to
    // read the drives is kept in dst, and the slots are still read.
    if (dst == TLE_PHYS_NO_MEMORY || dst == TLE_PHYS_BAD_ARG) return dst;
    TlePhysEleReply dr = drives.reply();
    if (dst != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: PhysLIB %d, Read Element status for drive ele failed %d",
                    int(l->VID), int(dst));
    } else {
        for (int i = 0; i < dr.count(); ++i) {
            const uint8_t *desc = dr.desc(i);
            // Descriptors are taken to follow one another by address: with a first element of 500,
            // the third descriptor is element 502.
            int addr = dr.first() + i;
            _DCB *d = P_LocateDriveFromEleAddr(l, addr);
            if (!tle_phys_desc_full(desc)) {
                if (d) d->iDriveStatus = TLE_PDRIVE_EMPTY;
                continue;
            }
            // A full drive without an assigned record is left alone: its cartridge may belong to
            // another user of the library.
            if (!d) continue;
            d->iDriveStatus = TLE_PDRIVE_LOADED;
            bring_home(l, d, desc);
        }
    }

    uint32_t sgot = 0;
    uint32_t st = P_ReadEleStatus(l, TLE_ELE_STORAGE, uint16_t(l->iFirstSlotEleAddr), uint16_t(l->iNoSlots), slots.p,
                                  slot_alloc, &sgot);
    if (st != 0) return TLE_PHYS_INVENTORY_FAILED;
    TlePhysEleReply sr{slots.p, sgot};
    // Reset only after the slots were read, so a failed read keeps the last known count.
    l->iNoTapes = 0;
    for (int i = 0; i < sr.count(); ++i) {
        const uint8_t *desc = sr.desc(i);
        // The index is worked out from the address the reply begins with, not from i alone. If
        // slots begin at 1000 and the reply at 1002, its first descriptor describes index 2.
        int idx = sr.first() - l->iFirstSlotEleAddr + i;
        if (!l->pSlots || idx < 0 || idx >= l->iNoSlots) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Storage element %d of Lib %d is not a slot; ignored",
                        sr.first() + i, int(l->VID));
            continue;
        }
        _PHYSSLOT &s = l->pSlots[idx];
        if (desc[kDescFull] & kFullBit) {
            s.iSlotStatus = TLE_PSLOT_FULL;
            tle_phys_barcode_of(desc + kDescVolTag, sr.desc_len() - kDescVolTag, s.sBarCode);
            ++l->iNoTapes;
            continue;
        }
        // An empty slot with a lock is one whose cartridge was moved to a drive by
        // move_bookkeeping. Its state and barcode are kept, and the tape is counted.
        if (s.bLocked) {
            TLEDebugMsg(__FILE__, __LINE__, "Slot %d is locked by local VTL, count in this slot", idx);
            ++l->iNoTapes;
            continue;
        }
        // With no drive data an unlocked empty slot may still be the home of a cartridge in a
        // drive, so its last state is left as it is.
        if (dst != 0) continue;
        const int ele = l->iFirstSlotEleAddr + idx;
        int j = 0;
        const uint8_t *dd = nullptr;
        // Looks for a full drive whose valid source address is this slot. The drive data is from
        // before the cartridges were brought home, but slots filled since then were handled as
        // full above.
        for (; j < dr.count(); ++j) {
            const uint8_t *c = dr.desc(j);
            if ((c[kDescFull] & kFullBit) && (c[kDescSValid] & kSValidBit) && be16(c + kDescSource) == ele) {
                dd = c;
                break;
            }
        }
        if (!dd) {
            s.iSlotStatus = TLE_PSLOT_EMPTY;
            memset(s.sBarCode, 0, sizeof s.sBarCode);
            continue;
        }
        // The slot is empty, but its cartridge sits in a drive and came from here. The barcode is
        // taken from the drive's descriptor and the tape is counted in this slot.
        s.iSlotStatus = TLE_PSLOT_HOME_AWAY;
        tle_phys_barcode_of(dd + kDescVolTag, dr.desc_len() - kDescVolTag, s.sBarCode);
        ++l->iNoTapes;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s] in Slot %d is locked by other party, count in this slot",
                    s.sBarCode, idx);
        if (_DCB *d = P_LocateDriveFromEleAddr(l, dr.first() + j)) d->iHomeSlotEleAddr = ele;
    }
    return 0;
}

// Chooses the inventory by library type and takes the update lock itself for a SCSI library, so
// the caller must hold the library but not that lock.
uint32_t inventory_of(_LCB *l) {
    if (l->iLibType == kLibTypeK400) return P_HARLANK400Inventory(l->VID);
    if (l->iLibType == kLibTypeACSLS) return 0;  // no command is sent to such a library
    P_LockLibUpdate(l);
    uint32_t st = inventory_locked(l);
    // Status 2 is set under the lock and only on success; bring_home depends on it in later runs.
    if (st == 0) l->iLibraryStatus = 2;
    P_UnlockLibUpdate(l);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: P_Inventory failed for Lib %d, EC %d", int(l->VID), int(st));
        return st;
    }
    Log('I', 40052, "Phys inventory success", "$%d", int(l->VID));
    return 0;
}

// The thread takes over the hold its starter placed on the library and releases it at the end,
// whatever the inventory returned.
void *inventory_thread(void *p) {
    auto *l = static_cast<_LCB *>(p);
    inventory_of(l);
    P_ReleaseLib(l);
    return nullptr;
}

// Collects VIDs, not pointers, since a library may be removed between the listing and its use.
void collect_lib(const _LCB *l, void *ctx) { static_cast<std::vector<uint32_t> *>(ctx)->push_back(l->VID); }

}  // namespace

// ---- Element-status replies ---------------------------------------------------------------------

int TlePhysEleReply::first() const { return len >= 2 ? be16(buf) : 0; }

// The length of one descriptor as the library states it, from bytes 10 and 11. Walking the reply
// by this value lets longer or shorter descriptors be read correctly.
size_t TlePhysEleReply::desc_len() const { return len >= TLE_ELE_REPLY_HDR ? be16(buf + 10) : 0; }

// The smaller of the number the library claims and the number of whole descriptors that arrived.
// If it claims 40 descriptors of 52 bytes and 1000 bytes follow the headers, 19 are walked.
int TlePhysEleReply::count() const {
    if (len < TLE_ELE_REPLY_HDR) return 0;
    size_t dl = desc_len();
    if (dl < size_t(kDescVolTag)) return 0;  // too short for the fields read: none is walked
    size_t fit = (len - TLE_ELE_REPLY_HDR) / dl;
    size_t claimed = be16(buf + 2);
    return int(claimed < fit ? claimed : fit);
}

// Null outside 0 to count() - 1, so a descriptor that is returned lies entirely within the bytes
// received.
const uint8_t *TlePhysEleReply::desc(int i) const {
    if (i < 0 || i >= count()) return nullptr;
    return buf + TLE_ELE_REPLY_HDR + size_t(i) * desc_len();
}

// Makes two attempts, the second after a failed command or a page that was cut short. The caller's
// page is written only on success, so on an error its content must not be used.
uint32_t tle_phys_read_element_page(_LCB *l, uint8_t *page) {
    uint32_t st = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint8_t b[kModeLen] = {};
        uint32_t got = 0;
        st = P_LibModeSense(l, kElementPage, b, sizeof b, &got);
        if (st != 0) continue;
        // The page follows the 4-byte mode header and the block descriptors, whose length is in
        // byte 3: a length of 8 puts the page at byte 12.
        size_t at = kModeHdr + b[3];
        if (at + TLE_ELEMENT_PAGE_LEN > got) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Element page of Lib %d beyond the %d bytes sent", int(l->VID),
                        int(got));
            // The command itself succeeded, so there is no sense code to return; this value keeps
            // the result from being 0.
            st = TLE_PHYS_NO_ASCQ;
            continue;
        }
        memcpy(page, b + at, TLE_ELEMENT_PAGE_LEN);
        return 0;
    }
    return st;
}

uint16_t tle_phys_be16(const uint8_t *p) { return be16(p); }

// A null descriptor counts as not full.
bool tle_phys_desc_full(const uint8_t *desc) { return desc && (desc[kDescFull] & kFullBit); }

// Returns an element address, not a slot index, or -1. A source that is a drive or an
// import/export element also gives -1, so that callers can index pSlots with the result less the
// first slot's address.
int tle_phys_desc_source(const _LCB *hLib, const uint8_t *desc) {
    if (!desc || !(desc[kDescSValid] & kSValidBit)) return -1;
    const int src = be16(desc + kDescSource);
    if (hLib->pSlots && in_range(src, hLib->iFirstSlotEleAddr, hLib->iNoSlots)) return src;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive ele %d reports source %d outside the slots of Lib %d; ignored",
                int(be16(desc)), src, int(hLib->VID));
    return -1;
}

// The object owns the reply buffer, so it must outlive every use of the descriptors taken from it.
TlePhysDriveElements::~TlePhysDriveElements() { free(buf_); }

// May be called again: the earlier buffer goes first, which makes descriptors taken from it
// invalid. When the read fails the received length stays 0, so no descriptor is walked.
uint32_t TlePhysDriveElements::read(_LCB *l) {
    free(buf_);
    buf_ = nullptr;
    got_ = 0;
    uint32_t alloc = 0;
    if (!alloc_len(kDriveDesc, l->iTotalDrivesInLib, &alloc, &need_)) return TLE_PHYS_BAD_ARG;
    buf_ = static_cast<uint8_t *>(calloc(1, need_));
    if (!buf_) return TLE_PHYS_NO_MEMORY;
    P_LibTestUnitReady(l);
    uint32_t got = 0;
    // These two models are read through the call without DVCID, the rest through the ordinary one;
    // both fill the same buffer.
    const bool no_dvcid = vendor_is(l, "HARLAN") && (product_is(l, "0K310") || product_is(l, "0K240"));
    const uint16_t first = uint16_t(l->iFirstDriveEleAddr), count = uint16_t(l->iTotalDrivesInLib);
    uint32_t st = no_dvcid ? P_ReadEleStatusWithoutDVCID(l, TLE_ELE_DRIVE, first, count, buf_, alloc, &got)
                           : P_ReadEleStatus(l, TLE_ELE_DRIVE, first, count, buf_, alloc, &got);
    // The length is limited to the buffer even if the transfer reports more.
    if (st == 0) got_ = got < need_ ? got : need_;
    return st;
}

// Copies up to 12 characters and stops at the first space, NUL or other byte outside 21h to 7Eh,
// so "ABC123L4" padded with spaces gives "ABC123L4". out needs 13 bytes.
void tle_phys_barcode_of(const uint8_t *p, size_t n, char *out) {
    size_t k = 0;
    while (k < n && k < kVolTagLen && p[k] >= 0x21 && p[k] <= 0x7E) {
        out[k] = char(p[k]);
        ++k;
    }
    out[k] = 0;
    // A tag that is simply zero passes silently; a first byte that is set but unusable, such as a
    // space, is traced.
    if (k == 0 && n > 0 && p[0] != 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Volume tag beginning with byte %02x gives no barcode", p[0]);
}

// ---- Attachment ---------------------------------------------------------------------------------

uint32_t P_AttachDevice(uint32_t VID, int iClientID, int32_t *phAttach) {
    // A negative handle becomes TLE_PHYS_ATTACH_FAILED and *phAttach is not written, so the
    // caller's initial value stands.
    int h = brevan_vdev_attach(VID, iClientID, TLE_PHYS_ATTACH_MODE, empty_detach, -1, -1, -1, -1);
    if (h < 0) return TLE_PHYS_ATTACH_FAILED;
    if (phAttach) *phAttach = h;
    return 0;
}

// Reports success in every case, so callers need not check it.
uint32_t P_DetachDevice(int32_t hAttach) {
    brevan_vdev_detach_quiet(hAttach);
    return 0;
}

// Waits only while the library says that it is becoming ready. Success or any other error ends the
// loop at once, and the result of the last test is returned.
uint32_t WaitForLibToBeReady(_LCB *hLib) {
    uint32_t st = 0;
    for (int i = 0; i < kReadyTries; ++i) {
        st = P_LibTestUnitReady(hLib);
        if (!(st != 0 && sense_key(hLib->SenseInfo) == kKeyNotReady && sense_ascq(hLib->SenseInfo) == kBecomingReady))
            break;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Waiting for Lib %d to become ready...", int(hLib->VID));
        if (i + 1 < kReadyTries) TLE_Sleep(kReadyWaitMs);
    }
    return st;
}

// ---- Libraries ----------------------------------------------------------------------------------

uint32_t P_InitLib(uint32_t PLibVID, int iClientID, _LCB *hLib) {
    // Both hooks are set on each initialisation, before any exit, so they are in place whenever a
    // device has been listed.
    TLESetPhysUnload(tle_phys_unload_tape);
    TLESetPhysDetach(P_DetachDevice);
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("P_InitLib", &scripted)) {
        // A test's stand-in: the record is listed as given, no device is asked.
        if (scripted) return scripted;
        if (!hLib) return TLE_PHYS_BAD_ARG;
        hLib->VID = PLibVID;
        if (P_GetNoLibs() >= uint32_t(TLE_PHYS_LIST_MAX)) return TLE_PHYS_NO_MEMORY;
        return P_LinkLib(hLib);
    }
    if (!hLib) return TLE_PHYS_BAD_ARG;
    int32_t h = -1;
    if (uint32_t st = P_AttachDevice(PLibVID, iClientID, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "Attach device %d failed, %d", int(PLibVID), int(st));
        return st;
    }
    hLib->hAttach = h;
    // The locks are initialised only after the attachment succeeded. The exit above therefore has
    // nothing to undo, while each later one goes through fail.
    pthread_mutex_init(&hLib->Access, nullptr);
    pthread_mutex_init(&hLib->Update, nullptr);
    hLib->VID = PLibVID;
    // Undoes everything done since the attachment and passes the status through. The record itself
    // belongs to the caller, and its array pointers are nulled so that they cannot be freed again.
    auto fail = [hLib](uint32_t st) {
        detach_quietly(hLib->hAttach);
        free(hLib->pSlots);
        free(hLib->pDrives);
        hLib->pSlots = nullptr;
        hLib->pDrives = nullptr;
        destroy_locks(hLib);
        return st;
    };
    P_LibTestUnitReady(hLib);
    if (uint32_t st = identify(hLib)) {
        TLEDebugMsg(__FILE__, __LINE__, "Std Inquiry for device %d failed %d", int(PLibVID), int(st));
        return fail(st);
    }
    // Neither this wait nor the serial number decides the outcome. A library that is still not
    // ready fails at the element map below, and one without a serial number is accepted.
    WaitForLibToBeReady(hLib);
    read_serial(hLib);
    if (uint32_t st = read_element_map(hLib)) {
        TLEDebugMsg(__FILE__, __LINE__, "Mode sense for Lib %d failed %d", int(PLibVID), int(st));
        return fail(st);
    }
    hLib->iDrivesInLib = 0;
    hLib->iFreeDrives = 0;
    hLib->bIgnoreError = 0;
    // At least one entry is asked for, because calloc of zero bytes may return null and would look
    // like a lack of memory for a library without slots.
    hLib->pSlots = static_cast<_PHYSSLOT *>(calloc(size_t(hLib->iNoSlots > 0 ? hLib->iNoSlots : 1), sizeof(_PHYSSLOT)));
    if (!hLib->pSlots) {
        TLEDebugMsg(__FILE__, __LINE__, "pSlots Alloc failed");
        return fail(TLE_PHYS_NO_MEMORY);
    }
    for (int i = 0; i < hLib->iNoSlots; ++i) hLib->pSlots[i].iSlotNumber = i;
    // Allocated at full size once, so adding or removing a drive never has to move the array.
    hLib->pDrives = static_cast<_DCB **>(calloc(TLE_PLIB_MAX_DRIVES, sizeof(_DCB *)));
    if (!hLib->pDrives) {
        TLEDebugMsg(__FILE__, __LINE__, "Failed to allocate mem for pDrives");
        return fail(TLE_PHYS_NO_MEMORY);
    }
    // Listing is the last step that can fail. From here on other threads can find the record, so
    // its map, arrays and locks must be complete.
    if (P_GetNoLibs() >= uint32_t(TLE_PHYS_LIST_MAX) || P_LinkLib(hLib) != 0) return fail(TLE_PHYS_NO_MEMORY);
    // Needs the library on the list, as it is looked up by VID. A failed inventory does not undo
    // the assignment; the library then lacks status 2.
    P_Inventory(PLibVID);
    return 0;
}

// ---- Drives -------------------------------------------------------------------------------------

uint32_t P_GetDriveEleAddr(_DCB *hDrive, _LCB *hLib) {
    // Finds the drive's element by looking for its serial number in the descriptors of the
    // library's drives. There are three outcomes besides a read error: 0 when found,
    // TLE_PHYS_NOT_IN_LIB, or -1 when the library has not been seen to report serial numbers.
    if (!hDrive || !hLib) return TLE_PHYS_BAD_ARG;
    uint32_t alloc = 0;
    size_t len = 0;
    if (!alloc_len(kDriveDesc, hLib->iTotalDrivesInLib, &alloc, &len)) return TLE_PHYS_BAD_ARG;
    Buf b(len);
    if (!b.p) return TLE_PHYS_NO_MEMORY;
    uint32_t got = 0;
    uint32_t st = P_ReadEleStatus(hLib, TLE_ELE_DRIVE, uint16_t(hLib->iFirstDriveEleAddr),
                                  uint16_t(hLib->iTotalDrivesInLib), b.p, alloc, &got);
    if (st != 0) {
        Log('E', 40039, "Phys ReadEle failed", "$%d$%d", int(hLib->VID), int(st));
        return st;
    }
    // The byte where the search begins depends on the library's vendor: 56 by default, 52 or 16
    // for those tested here.
    size_t at = 56;
    if (vendor_is(hLib, "ADIC") || vendor_is(hLib, "ATL") || vendor_is(hLib, "QUALSTAR") || vendor_is(hLib, "SPECTRA"))
        at = 52;
    else if (vendor_is(hLib, "HARLAN"))
        at = 16;
    const size_t sn = strnlen(hDrive->sSerialNumber, sizeof hDrive->sSerialNumber);
    TlePhysEleReply r{b.p, got};
    // An empty serial number skips the search, since memmem finds an empty string everywhere and
    // the first element would be taken.
    for (int i = 0; sn > 0 && i < r.count(); ++i) {
        const uint8_t *d = r.desc(i);
        if (at >= r.desc_len()) break;  // no identifier in these descriptors
        // The serial number may stand anywhere from that byte on, so text or padding before it
        // does no harm.
        if (memmem(d + at, r.desc_len() - at, hDrive->sSerialNumber, sn)) {
            hDrive->iDriveEleAddr = be16(d);
            // One match proves that this library reports serial numbers. From then on a drive that
            // is not found is refused instead of being given the next address in sequence.
            hLib->bIsSerializedLib = 1;
            return 0;
        }
    }
    if (hLib->bIsSerializedLib) {
        TLEDebugMsg(__FILE__, __LINE__, "The drive [%s] [%d] does not belong to the Library %d ", hDrive->sSerialNumber,
                    int(hDrive->VID), int(hLib->VID));
        return TLE_PHYS_NOT_IN_LIB;
    }
    return uint32_t(-1);
}

// Attaches and identifies the drive, works out its element address, and then enters it in the
// library and on the drive list. Until that last part an error only has to detach the device; the
// record stays the caller's.
uint32_t P_InitDrive(uint32_t PDriveVID, int iClientID, int bStandAloneDrv, _LCB *hLib, _DCB *hDrive) {
    TLESetPhysUnload(tle_phys_unload_tape);
    TLESetPhysDetach(P_DetachDevice);
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("P_InitDrive", &scripted)) {
        if (scripted) return scripted;
        if (!hDrive) return TLE_PHYS_BAD_ARG;
        hDrive->VID = PDriveVID;
        hDrive->hLib = hLib;
        if (P_GetNoAllDrives() >= uint32_t(TLE_PHYS_LIST_MAX)) return TLE_PHYS_NO_MEMORY;
        return P_LinkDrive(hDrive);
    }
    if (!hDrive || (!bStandAloneDrv && !hLib)) return TLE_PHYS_BAD_ARG;
    if (bStandAloneDrv) hLib = nullptr;
    int32_t h = -1;
    if (uint32_t st = P_AttachDevice(PDriveVID, iClientID, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "Attach device %d failed, %d", int(PDriveVID), int(st));
        Log('E', 40040, "Attach vdev failed", "$%d$%d", int(PDriveVID), int(st));
        return st;
    }
    hDrive->hAttach = h;
    hDrive->VID = PDriveVID;
    P_TestUnitReady(hDrive);
    if (uint32_t st = identify(hDrive)) {
        detach_quietly(hDrive->hAttach);
        return st;
    }
    uint8_t media = 0;
    if (tle_phys_media_type(hDrive->sVendorID, hDrive->sProductID, &media) == 0) hDrive->ucMediaType = media;
    if (read_serial(hDrive) == 0) {
        const size_t vn = sizeof hDrive->sVendorID, pn = sizeof hDrive->sProductID;
        bool twelve = (begins(hDrive->sVendorID, vn, "HARLAN") &&
                       (begins(hDrive->sProductID, pn, "0K310") || begins(hDrive->sProductID, pn, "0K320"))) ||
                      (begins(hDrive->sVendorID, vn, "STK") && begins(hDrive->sProductID, pn, "T9940B"));
        // The cut decides what P_GetDriveEleAddr searches for: "1234567890AB" becomes "1234567890"
        // unless the model is one of those that keep 12 characters.
        hDrive->sSerialNumber[twelve ? kSerialMax : kShortSerial] = 0;
    }
    if (hLib) {
        // Checked before the element address is sought, and needed because the drive is later
        // stored at index iDrivesInLib.
        if (!hLib->pDrives || hLib->iDrivesInLib < 0 || hLib->iDrivesInLib >= TLE_PLIB_MAX_DRIVES) {
            detach_quietly(hDrive->hAttach);
            return 151;
        }
        memcpy(hDrive->sLibrarySerialNo, hLib->sSerialNumber, kSerialMax);
        hDrive->sLibrarySerialNo[kSerialMax] = 0;
        if (hLib->iLibType == kLibTypeK400 || hLib->iLibType == kLibTypeACSLS) {
            TLEDebugMsg(__FILE__, __LINE__, "Adding drive sequentially for ACSLS and HARLANK400.");
            // The next address in sequence: with drives from element 500 and two already assigned,
            // this one gets 502. That is right only if drives are assigned in the order of their
            // elements.
            hDrive->iDriveEleAddr = hLib->iFirstDriveEleAddr + hLib->iDrivesInLib;
        } else {
            uint32_t st = P_GetDriveEleAddr(hDrive, hLib);
            if (st == uint32_t(-1)) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: Failed to Get Drive Element Address from Library. Adding drive sequentially.");
                hDrive->iDriveEleAddr = hLib->iFirstDriveEleAddr + hLib->iDrivesInLib;
            } else if (st == TLE_PHYS_NOT_IN_LIB) {
                detach_quietly(hDrive->hAttach);
                return TLE_PHYS_NOT_IN_LIB;
            } else if (st != 0) {
                // The element read failed, which says nothing about where the drive is. It is
                // still added, with address 0.
                hDrive->iDriveEleAddr = 0;
            }
        }
    }
    // The room on the list is checked before the drive enters the library's array, so a full list
    // leaves no entry there.
    if (P_GetNoAllDrives() >= uint32_t(TLE_PHYS_LIST_MAX)) {
        detach_quietly(hDrive->hAttach);
        return TLE_PHYS_NO_MEMORY;
    }
    P_GetDeviceACSL(PDriveVID, &hDrive->uiAdapter, &hDrive->uiChannel, &hDrive->uiSCSIID, &hDrive->uiLUN);
    // Initialised after the last error exit, so none of the exits above has a lock to destroy.
    pthread_mutex_init(&hDrive->Access, nullptr);
    if (hLib) {
        P_LockLibUpdate(hLib);
        // Array entry, both counts and the back pointer change together under the update lock, so
        // a new drive counts as assigned and free at once.
        hLib->pDrives[hLib->iDrivesInLib] = hDrive;
        ++hLib->iDrivesInLib;
        ++hLib->iFreeDrives;
        hDrive->hLib = hLib;
        P_UnlockLibUpdate(hLib);
        // Run after the update lock is released.
        if (hLib->iLibType == kLibTypeK400) P_HARLANK400Inventory(hLib->VID);
    } else {
        hDrive->hLib = nullptr;
    }
    P_LinkDrive(hDrive);  // counts a stand-alone drive too
    return 0;
}

// ---- Inventory and moves ------------------------------------------------------------------------

uint32_t P_Inventory(uint32_t PLibVID) {
    // A drive has no inventory, so its VID gives 0. For a library, the hold keeps the record from
    // being freed while the commands run.
    if (P_LocateDrive(PLibVID)) return 0;
    _LCB *l = P_HoldLib(PLibVID);
    if (!l) return TLE_PHYS_BAD_ARG;
    uint32_t st = inventory_of(l);
    P_ReleaseLib(l);
    return st;
}

// Starts one thread for each library and returns without waiting for them; their results appear
// only in the trace and the event log.
uint32_t StartInventoryOfAllPLibs() {
    std::vector<uint32_t> vids;
    P_ForEachPhysDevice(collect_lib, nullptr, &vids);
    uint32_t n = P_GetNoLibs();
    for (size_t i = 0; i < vids.size() && i < n; ++i) {
        // The hold is taken before the thread starts, so the pointer it receives stays valid. A
        // library removed since the listing is skipped.
        _LCB *l = P_HoldLib(vids[i]);
        if (!l) continue;
        TLEDebugMsg(__FILE__, __LINE__, "Starting thread to inventory plib %d...", int(vids[i]));
        std::string name = "tle_invt" + std::to_string(vids[i]);
        if (CreateTLEThread(inventory_thread, l, name.c_str(), 0) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Inventory thread of plib %d not started", int(vids[i]));
            // No thread took over the hold, so it is given back here; otherwise a later removal
            // would wait for it in vain.
            P_ReleaseLib(l);
        }
    }
    return 0;
}

// Moves a cartridge between two elements given by address, not by slot index. For a SCSI library
// it repeats the command while the library is busy and, on success, updates the slot and drive
// records. The two other library types return before that.
uint32_t P_MoveMedium(_LCB *hLib, uint32_t uiSrcEle, uint32_t uiDestEle, int bLockLib) {
    tle_phys_cmd_note("P_MoveMedium " + (hLib ? std::to_string(hLib->VID) : std::string("null")) + " " +
                      std::to_string(uiSrcEle) + " " + std::to_string(uiDestEle) + " " + std::to_string(bLockLib));
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("P_MoveMedium", &scripted)) return scripted;
    if (!hLib) return TLE_PHYS_BAD_ARG;
    if (hLib->iLibType == kLibTypeK400) return P_HARLANK400MoveMedium(hLib, uiSrcEle, uiDestEle, bLockLib);
    if (hLib->iLibType == kLibTypeACSLS) {
        TLEDebugMsg(__FILE__, __LINE__, "ACSLS: move tape from %d to %d", int(uiSrcEle), int(uiDestEle));
        return 0;
    }
    uint32_t st = 0;
    char text[TLE_SENSE_TEXT_LEN] = {};
    for (int i = 0;; ++i) {
        st = send_move(hLib, uiSrcEle, uiDestEle);
        if (st == 0) break;
        const uint8_t *s = hLib->SenseInfo;
        GetASCASCQText(sense_key(s), sense_ascq(s), text, sizeof text);
        TLEDebugMsg(__FILE__, __LINE__, "MoveMedium Command failed [%s]", text);
        // Two states are worth waiting for: a library becoming ready, and a unit attention of any
        // kind, which the library reports once and then drops. Any other error ends the loop at
        // once.
        bool wait = (sense_key(s) == kKeyNotReady && sense_ascq(s) == kBecomingReady) ||
                    sense_key(s) == kKeyUnitAttention;
        if (!wait || i >= kMoveTries) break;
        TLEDebugMsg(__FILE__, __LINE__, "Waiting for Library %d to be ready..", int(hLib->VID));
        TLE_Sleep(kMoveWaitMs);
    }
    if (st != 0) {
        if (!hLib->bIgnoreError)
            Log('E', 40043, "Phys MoveMedium failed", "$%d$%d$%d$%s", int(hLib->VID), int(uiSrcEle), int(uiDestEle),
                text);
        TLEHexDump("MOVE MEDIUM", hLib->SenseInfo, TLE_PHYS_SENSE_LEN);
        SendTapeLibraryFailureUpCall("MOVE MEDIUM", hLib);
        // The result is the sense code, for example 0x0401, or TLE_PHYS_NO_ASCQ if the device gave
        // none. A failed move thus cannot be mistaken for success.
        uint32_t a = sense_ascq(hLib->SenseInfo);
        return a ? a : TLE_PHYS_NO_ASCQ;
    }
    // Reached only when the command succeeded, so a failed move leaves the slot and drive records
    // as they were.
    move_bookkeeping(hLib, int(uiSrcEle), int(uiDestEle));
    return 0;
}
