/*
 * Changes a library's barcode range, capacity settings and slot count while it stays in place. The
 * request is applied to the record in memory under the library's CmdActive and then stored through
 * the repository; if a check or the store fails, the saved properties are put back. Slots can be
 * added but not removed. A larger slot table is built aside and replaces the old one only after
 * the repository has accepted the new count, so a failure leaves the old table in use.
 */
#include <cstdlib>
#include <cstring>

#include "tle_dev_cmds.h"
#include "tle_devrec.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_rebuild.h"
#include "tle_repository.h"
#include "tle_status.h"

namespace {

// The properties the command sets, saved to put back when the record cannot be stored.
struct Props {
    // A property that the command starts to set has to be added here, to the constructor and to
    // put(), or a failed command would leave it changed.
    BARCODE_RANGE range;
    uint8_t bTapeOnDemand;
    uint64_t ullMaxCapacityB, ullInitAllocB;
    uint32_t ulIncrementsMB;

    explicit Props(const VIRTUAL_LIBRARY *l)
        : range(l->BarcodeRange), bTapeOnDemand(l->bTapeOnDemand), ullMaxCapacityB(l->ullMaxCapacityB),
          ullInitAllocB(l->ullInitAllocB), ulIncrementsMB(l->ulIncrementsMB) {}
    // Must run under the same hold of CmdActive as the changes it takes back.
    void put(VIRTUAL_LIBRARY *l) const {
        l->BarcodeRange = range;
        l->bTapeOnDemand = bTapeOnDemand;
        l->ullMaxCapacityB = ullMaxCapacityB;
        l->ullInitAllocB = ullInitAllocB;
        l->ulIncrementsMB = ulIncrementsMB;
    }
};

// Reads 12 bytes whatever src holds and supplies the terminating zero itself, so src need not be
// terminated. An equal barcode is not written again.
void copy_barcode(char *dst, const char *src) {
    char bc[TLE_BARCODE_LEN] = {};
    memcpy(bc, src, TLE_BARCODE_LEN - 1);
    if (strncmp(dst, bc, TLE_BARCODE_LEN) != 0) memcpy(dst, bc, TLE_BARCODE_LEN);
}

// Whether the element ranges [a, a + n) and [b, b + m) share an address.
bool overlaps(int32_t a, int32_t n, int32_t b, int32_t m) {
    // The sums are made in 64 bits so that addresses near the limit cannot overflow, and an empty
    // range overlaps nothing. Slots at 1000 and drives at 1040: 40 slots end at 1039 and pass, 41
    // slots reach 1040 and overlap.
    return n > 0 && m > 0 && int64_t(a) < int64_t(b) + m && int64_t(b) < int64_t(a) + n;
}

}  // namespace

uint32_t M_SetVLibProperty(S_SET_VLIBRARY_PROPERTY *p) {
    S_SET_VLIBRARY_PROPERTY r;  // a local copy: the record's 64-bit fields are only 4-aligned
    memcpy(&r, p, sizeof r);
    PVIRTUAL_LIBRARY lib = V_LocateLib(r.VLibVID);
    if (!lib) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(lib->VID);
    if (!rep) return 108;

    TLELockCmdActive(lib);
    const int32_t old = lib->iNoSlots;
    // Refused before anything is changed, so there is nothing to put back, only the lock to
    // release.
    if (r.iNoSlots < old) {
        TLEUnlockCmdActive(lib);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetVLibProperty: Cannot decrease no of slots from %d to %d",
                    old, r.iNoSlots);
        return TLE_ST_INVALID;
    }
    const Props before(lib);
    copy_barcode(lib->BarcodeRange.sStartBarCode, r.BarcodeRange.sStartBarCode);
    copy_barcode(lib->BarcodeRange.sEndBarCode, r.BarcodeRange.sEndBarCode);
    lib->bTapeOnDemand = r.bTapeOnDemand;
    lib->ullMaxCapacityB = r.ullMaxCapacityB;
    lib->ullInitAllocB = r.ullInitAllocB;
    lib->ulIncrementsMB = r.ulIncrementsMB;

    uint32_t st = 0;
    // With the slot count unchanged, the properties only need storing and the checks on addresses
    // and space are skipped.
    if (r.iNoSlots == old) {
        st = Rep_UpdateLibInfo(lib);
    } else if (uint64_t(r.iNoSlots) + 2 > TLE_DEV_BITMAP_BITS) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!! Critical Error!!!! Not enough space in repository");
        st = 118;
    } else if (!TLEElementRangeFits(lib->iFirstSlotEleAddr, r.iNoSlots)) {
        // The next attach would refuse the library, and detach the whole repository with it.
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: SetVLibProperty %d: %d slots from element %d pass the last element address",
                    int(lib->VID), r.iNoSlots, lib->iFirstSlotEleAddr);
        st = TLE_ST_INVALID;
    } else if (overlaps(lib->iFirstSlotEleAddr, r.iNoSlots, lib->iFirstDriveEleAddr, lib->iDrivesInLib) ||
               overlaps(lib->iFirstSlotEleAddr, r.iNoSlots, lib->iFirstIEEleAddr, lib->iNoIESlots)) {
        // Two elements at one address: a move or a report would take one for the other.
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: SetVLibProperty %d: %d slots from element %d reach the drive or IE elements",
                    int(lib->VID), r.iNoSlots, lib->iFirstSlotEleAddr);
        st = TLE_ST_INVALID;
    } else {
        // Zeroed memory, so the fields of new slots that the loop does not set start as zero or
        // null.
        auto *slots = static_cast<SLOT *>(calloc(size_t(r.iNoSlots), sizeof(SLOT)));
        if (!slots) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetVLibProperty %d: Not enough memory to increase no slots",
                        int(lib->VID));
            st = TLE_ST_NO_MEMORY;
        } else {
            // Growing from 40 to 60 copies slots 0 to 39 with their tape pointers and marks 40 to
            // 59 as empty. The tape records themselves are shared, not copied.
            for (int32_t k = 0; k < r.iNoSlots; ++k) {
                if (k < old) {
                    slots[k] = lib->pSlots[k];
                } else {
                    slots[k].iSlotStatus = 0;
                    slots[k].VID = TLE_NO_VID;
                }
                slots[k].iSlotNumber = k;
            }
            // Runs while the library still has its old table and count. On failure only the new
            // array is freed, and the tapes it points to stay with the old one.
            st = Rep_GrowVLib(rep, lib, r.iNoSlots);
            if (st) {
                free(slots);
            } else {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SetVLibProperty %d: Changing No of Slots from %d to %d",
                            int(lib->VID), old, r.iNoSlots);
                // The new table is in place before the old one is freed. Pointers to single slots
                // kept from before are invalid from here on.
                SLOT *prev = lib->pSlots;
                lib->pSlots = slots;
                lib->iNoSlots = r.iNoSlots;
                free(prev);
            }
        }
    }
    // Covers every failure after the snapshot. The slot table and count need no undoing, as they
    // change only on success.
    if (st) before.put(lib);
    TLEUnlockCmdActive(lib);
    return st;
}
