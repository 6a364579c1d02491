// Emulation control commands (tlectl.h).
#include "tlectl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "qlnxml_lookup.h"
#include "tally.h"
#include "tle_mgt_records.h"
#include "tleioctl.h"
#include "tleobj.h"

namespace {

// Trigger and reclamation option bits of the caching policy.
enum : uint32_t {
    // The values are separate bits that are ORed into one word: schedule, run time and day give
    // 0x02 + 0x40 + 0x80 = 0xC2.
    TRIGGER_AGE = 0x01,
    TRIGGER_SCHEDULE = 0x02,
    TRIGGER_FLAG3 = 0x10,
    TRIGGER_FLAG1 = 0x20,
    TRIGGER_RUN_TIME = 0x40,
    TRIGGER_DAY = 0x80,
    TRIGGER_FLAG2 = 0x100,
};
// These are alternatives and not bits: 3 means retention, not flag 1 together with flag 2.
enum : uint32_t { RECLAIM_FLAG1 = 1, RECLAIM_FLAG2 = 2, RECLAIM_RETENTION = 3 };

constexpr int kDaysPerWeek = 7;
constexpr int kLocationDrive = 2;
constexpr int kLocationVault = 3;
constexpr int kLocationSlot = 1;

// Folds every non-zero result into -1. It reads errno for the trace, so it has to be called
// directly on the command's result.
int zero_or_fail(int ret, const char *what) {
    if (ret == 0) return 0;
    RESGATE_TRACE(0, "MGT_ERROR: %s ioctl failed. ret = %d, errno=%d", what, ret, errno);
    return -1;
}

char *barcode_copy(const char *src) {
    char buf[TLE_BARCODE_LEN] = {};
    // Stops at the terminator or one byte before the field's end, so a record whose barcode fills
    // the whole field still gives a terminated string, short of its last character.
    size_t n = strnlen(src, TLE_BARCODE_LEN - 1);
    memcpy(buf, src, n);
    return strdup(buf);
}

// The status of one tape from the emulation's record, location as the caller gives it.
void store_status(const char *server, int vid, const VTAPE_INFO &info, int location_vid, int slot) {
    DITLEStatus st{};
    // Reads the stored entry first so that the fields not set below keep their values; a tape the
    // lite table does not have is skipped.
    if (get_dxml_tape_lite(server, vid, &st) != 0) return;
    // The entry read came with its own barcode string, which is released before the pointer is
    // replaced.
    free(st.barcode);
    st.status = int(info.uiTapeStatus);
    st.locationVID = location_vid;
    st.slot = slot;
    st.barcode = barcode_copy(info.sBarCode);
    st.parentLibVID = int(info.ParentLibVID);
    st.modifiedTime = int(info.ulTapeDataModifiedTime);
    st.migratedTime = int(info.ulTapeMigrationTime);
    RESGATE_TRACE(3, "Status %d %d %s", vid, st.locationVID, st.barcode ? st.barcode : "");
    tape_lite_set_tle_status(server, vid, &st);
    free(st.barcode);
}

}  // namespace

int tle_reset_phy_lib(int plib_vid, int fd) {
    S_PHYS_RESETLIB rec{};
    rec.PLibVID = uint32_t(plib_vid);
    return zero_or_fail(tleioctl(TLE_PHYS_RESETLIB, &rec, fd), "TLE_PHYS_RESETLIB");
}

int tle_set_time_zone(int minutes, int fd) {
    S_SET_TIMEZONE rec{};
    // The offset is signed: zones can be sent as negative minutes, such as -300.
    rec.uiTimeZone = minutes;
    RESGATE_TRACE(0, "TLE_INFO: time zone = %d", minutes);
    return zero_or_fail(tleioctl(TLE_SET_TIMEZONE, &rec, fd), "TLE_SET_TIMEZONE");
}

int tle_reclaim_vtape(int tape_vid, int fd) {
    S_RECLAIM_VIRTUAL_TAPE rec{};
    rec.TapeVID = uint32_t(tape_vid);
    int ret = tleioctl(TLE_RECLAIM_VIRTUAL_TAPE, &rec, fd);
    // Unlike its neighbours this command hands the raw result to the caller, hence the hexadecimal
    // trace.
    if (ret != 0) RESGATE_TRACE(0, "MGT_ERROR: TLE_RECLAIM_VIRTUAL_TAPE ioctl failed. ret = %x, errno=%d", ret, errno);
    return ret;
}

int tle_set_storage_usage(int tape_vid, uint32_t total_mb, uint32_t available_mb, int fd) {
    S_VTL_CAPACITY_USAGE rec{};
    rec.TapeVID = uint32_t(tape_vid);
    rec.ulTotalCapacityInMB = total_mb;
    rec.ulAvalableCapacityInMB = available_mb;
    return zero_or_fail(tleioctl(TLE_REPORT_VTL_SERVER_CAPACITY_USAGE, &rec, fd),
                        "TLE_REPORT_VTL_SERVER_CAPACITY_USAGE");
}

int tle_set_lib_tape_caching_policy(const VirtualDev *vlib, int min_free_percent, int enable, int fd) {
    if (!vlib || !XMLIsVirtualTapeLibrary(vlib->type) || !vlib->libraryProperties ||
        !vlib->libraryProperties->tapeCachingPolicy)
        return 0;
    const TapeCachingPolicy &p = *vlib->libraryProperties->tapeCachingPolicy;
    S_SET_LIB_TAPE_CACHING_POLICY rec{};
    rec.VLibVID = uint32_t(vlib->id);
    rec.uiMinDiskSpaceReqInPercent = uint32_t(min_free_percent);
    rec.uiTriggerOrAnd = uint32_t(p.triggerOrAnd);
    uint32_t trigger = 0;
    // Flag 2 counts only together with flag 1: both give 0x20 + 0x100 = 0x120, flag 2 alone gives
    // nothing.
    if (p.policyFlag1) trigger |= TRIGGER_FLAG1 | (p.policyFlag2 ? uint32_t(TRIGGER_FLAG2) : 0u);
    if (p.policyFlag3) trigger |= TRIGGER_FLAG3;
    if (p.ageDays > 0) {
        trigger |= TRIGGER_AGE;
        rec.uiAgeBasedInDays = uint32_t(p.ageDays);
    }
    // The schedule is the fallback when neither age nor flag 1 or 3 is set. It is settled before
    // the run time is added, so a run time does not switch it off.
    const bool schedule = (trigger & (TRIGGER_AGE | TRIGGER_FLAG3 | TRIGGER_FLAG1)) == 0;
    if (schedule) trigger |= TRIGGER_SCHEDULE;
    // 0 is a valid run time and a negative value means none, whereas for the age above 0 already
    // means none.
    if (p.runTime >= 0) {
        trigger |= TRIGGER_RUN_TIME;
        rec.ulPolicyRunTime = uint32_t(p.runTime);
        // The range test also guards the array index; a day outside 0 to 6 is ignored.
        if (schedule && p.dayOfWeek >= 0 && p.dayOfWeek < kDaysPerWeek) {
            trigger |= TRIGGER_DAY;
            rec.uiDayOfWeek[p.dayOfWeek] = 1;
        }
    }
    uint32_t reclaim = 0;
    // Later tests overwrite earlier ones, so a retention period wins over flag 2, and flag 2 over
    // flag 1.
    if (p.reclaimFlag1) reclaim = RECLAIM_FLAG1;
    if (p.reclaimFlag2) reclaim = RECLAIM_FLAG2;
    if (p.retentionPeriod > 0) {
        reclaim = RECLAIM_RETENTION;
        rec.uiRetentionPeriod = uint32_t(p.retentionPeriod);
    }
    // Disabling clears only the two option words; the day, run time, age and retention fields are
    // sent as filled in.
    rec.uiTriggerOption = enable ? trigger : 0;
    rec.uiReclamationOption = enable ? reclaim : 0;
    return zero_or_fail(tleioctl(TLE_SET_TAPE_CACHING_POLICY, &rec, fd), "TLE_SET_TAPE_CACHING_POLICY");
}

uint32_t *tle_get_reclaim_tape_list(int *count, int fd) {
    if (!count) return nullptr;
    *count = 0;
    auto *window = static_cast<RECLAIM_TAPE_INFO *>(malloc(sizeof(RECLAIM_TAPE_INFO) * TLE_RECLAIM_WINDOW));
    if (!window) {
        *count = -1;
        return nullptr;
    }
    uint32_t *out = nullptr;
    int n = 0;
    // Asks for windows 0 to 4096, 4096 to 8192 and so on until one comes back short.
    for (int start = 0;; start += TLE_RECLAIM_WINDOW) {
        memset(window, 0, sizeof(RECLAIM_TAPE_INFO) * TLE_RECLAIM_WINDOW);
        S_GETRECLAIM_TAPE_LIST rec{};
        rec.iStartTapeNo = start;
        rec.iEndTapeNo = start + TLE_RECLAIM_WINDOW;
        rec.pTapeInfo = window;
        int ret = tleioctl(TLE_GET_RECLAMATION_TAPE_LIST, &rec, fd);
        if (ret != 0) {
            RESGATE_TRACE(0, "MGT_ERROR: TLE ioctl TLE_GET_RECLAMATION_TAPE_LIST failed, ret=%d, err=%d, start=%d, end=%d",
                          ret, errno, start, rec.iEndTapeNo);
            free(window);
            free(out);
            *count = 0;
            return nullptr;
        }
        // The command overwrites iEndTapeNo with the end it reached: a window begun at 4096 that
        // answers 4098 holds 2 tapes.
        int got = rec.iEndTapeNo - start;
        // An end before the start counts as an empty window.
        if (got < 0) got = 0;
        if (got > TLE_RECLAIM_WINDOW) {
            RESGATE_TRACE(0, "MGT_WARNING: reclamation list window at %d answered %d tapes, %d kept", start, got,
                          TLE_RECLAIM_WINDOW);
            // Keeps the copy inside the buffer. The window then counts as full, so the next
            // request still goes out.
            got = TLE_RECLAIM_WINDOW;
        }
        if (got > 0) {
            // On failure realloc leaves the old block alive, so out is replaced only after the
            // test and is freed on the error path.
            auto *grown = static_cast<uint32_t *>(realloc(out, sizeof(uint32_t) * size_t(n + got)));
            if (!grown) {
                free(window);
                free(out);
                *count = -1;
                return nullptr;
            }
            out = grown;
            for (int i = 0; i < got; ++i) out[n + i] = window[i].TapeVID;
            n += got;
        }
        // A list that ends exactly on a window boundary costs one more request, which comes back
        // empty.
        if (got < TLE_RECLAIM_WINDOW) break;
    }
    free(window);
    *count = n;
    // An empty list is null with count 0, the same as a failed request. Otherwise the caller frees
    // the array.
    return out;
}

// Works in two passes: first each tape of the lite table is asked for by VID, then each library
// for its tapes. The second pass overwrites the location and slot of tapes in library slots and
// drives, and can fill in a tape that the first could not locate.
int refresh_tle_status(Tessel *tessel, int fd) {
    if (!tessel || !tessel->tleRepository || tessel->tleRepository->id <= 0 || !tessel->name) return 0;
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    const int rep = tessel->tleRepository->id;
    int cursor = 0, vid = 0, type = 0;
    while (tape_lite_enum(&cursor, tessel->name, rep, &vid, &type) == 1) {
        if (type != TLE_VDEV_TAPE && type != TLE_VDEV_TAPE_SAN) continue;
        int status = 0;
        VTAPE_INFO *info = tleNewVTapeInfo(vid, &status, dev.get());
        if (!info) {
            RESGATE_TRACE(3, "Cannot locate tape %d", vid);
            continue;
        }
        DITLEStatus held{};
        if (get_dxml_tape_lite(tessel->name, vid, &held) == 0) {
            // The stored location is the default, kept when the emulation reports neither vault
            // nor drive; a tape in a slot gets its library in the second pass.
            int location = held.locationVID, slot = held.slot;
            if (info->uiTapeLocation == kLocationVault) {
                location = rep;
                // The vault has no slots, so -1 is stored, with the repository as the location.
                slot = -1;
            } else if (info->uiTapeLocation == kLocationDrive) {
                location = int(info->TapeDriveVID);
                slot = int(info->uiSlotNo);
            }
            free(held.barcode);
            store_status(tessel->name, vid, *info, location, slot);
        }
        free(info);
    }
    if (XMLVDevIterator *libs = XMLGetVDevIterator(tessel, XML_MASK_LIBRARIES)) {
        for (int i = 0; i < libs->count; ++i) {
            int count = 0, status = 0;
            VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(rep, libs->entries[i]->id, &count, &status, dev.get());
            // A failed request gives a null list, which skips the loop; the free below accepts
            // null.
            for (int k = 0; tapes && k < count; ++k) {
                const VTAPE_INFO &t = tapes[k];
                // Other locations are left alone, so what the first pass stored for them stands.
                if (t.uiTapeLocation == kLocationSlot)
                    store_status(tessel->name, int(t.VID), t, libs->entries[i]->id, int(t.uiSlotNo));
                else if (t.uiTapeLocation == kLocationDrive)
                    store_status(tessel->name, int(t.VID), t, int(t.TapeDriveVID), int(t.uiSlotNo));
            }
            free(tapes);
        }
        free(libs);
    }
    // Reached even when single tapes or libraries could not be read.
    reset_tape_counter(tessel->name);
    return 0;
}
