// The same-disk test and its three experiments.
#include "scsi_samedisk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bv_syslog.h"
#include "bvnmgr_trace.h"
#include "label_util.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// Size in bytes of each work buffer, and also the amount one read of the sector experiment
// transfers through each path.
constexpr uint32_t kWork = 65536;

// One of the two addresses: a handle, or a GUID; txt is what the trace lines show of it ("a c i l"
// or the GUID text).
struct Side {
    bool by_guid = false;
    SCSIAddress addr{};
    // Set by open() in address mode only; GUID mode passes guid to each call instead and leaves
    // this at BV_NO_DEVICE.
    uint32_t handle = BV_NO_DEVICE;
    int lun = 0;
    uint8_t guid[16] = {};
    char txt[48] = "";

    // Must succeed before the other methods are used in address mode, since they pass the handle
    // it stores.
    bool open() {
        if (by_guid) return open_sg_device_guid(guid, nullptr) == 0;
        handle = open_sg_device(&addr, nullptr);
        return handle != BV_NO_DEVICE;
    }
    int inquiry(uint8_t *buf) {
        return by_guid ? perform_inquiry_guid(guid, 0, 0, 0, buf, 128)
                       : perform_inquiry(handle, lun, 0, 0, buf, 128);
    }
    // Returns the sector size and puts the number of sectors in count; same_disk treats a zero in
    // either as failure.
    uint32_t capacity(uint32_t *count) {
        return by_guid ? GetSectorSize_guid(guid, count) : GetSectorSize(handle, count);
    }
    int write_buffer(uint32_t len, const void *buf) {
        return by_guid ? QS_SCSI_Write_Buffer_guid(guid, 0, len, buf)
                       : QS_SCSI_Write_Buffer(handle, lun, len, buf);
    }
    int read_buffer(uint32_t len, void *buf) {
        return by_guid ? QS_SCSI_Read_Buffer_guid(guid, 0, len, buf)
                       : QS_SCSI_Read_Buffer(handle, lun, len, buf);
    }
    int reserve(int flag) {
        return by_guid ? QS_SCSI_Reserve_Ctl_guid(guid, 0, flag) : QS_SCSI_Reserve_Ctl(handle, lun, flag);
    }
    int read_sectors(uint32_t lba, uint32_t size, uint32_t count, void *buf) {
        return by_guid ? QS_SCSI_Read_Sectors_guid(guid, 0, lba, size, count, buf)
                       : QS_SCSI_Read_Sectors(handle, lun, lba, size, count, buf);
    }
};

// The buffers come from malloc, so they must go back through free and not the delete[] that
// unique_ptr would use by default.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Expects w to hold the pattern already written through A. size is one sector, so only that much
// of the 64 KB buffers is transferred and compared.
int buffer_experiment(Side &a, Side &b, uint8_t *w, uint8_t *r, uint32_t size) {
    // Clearing r keeps leftover bytes from passing as data read from B.
    memset(r, 0, kWork);
    if (b.read_buffer(size, r) != 0) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read buffer failed", b.txt);
        return 0;
    }
    // B's buffer may still hold this pattern from an earlier run: this comparison does not decide.
    if (memcmp(w, r, size) == 0)
        BVNMGR_TRACE(1,
                     "INFO: IsSameDisk() read/write buffer confirmed device(%s)(W) and device(%s)(R) are the "
                     "same disk",
                     a.txt, b.txt);
    else
        BVNMGR_TRACE(1, "INFO: IsSameDisk() device(%s)(W) device(%s)(R) read-buffer data mismatched", a.txt,
                     b.txt);
    // Zeros differ from the pattern, so the next read through A tells the cases apart: one shared
    // buffer now returns zeros, while separate units still return A's pattern.
    memset(w, 0, kWork);
    if (b.write_buffer(size, w) != 0) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) write buffer failed", b.txt);
        return 0;
    }
    if (a.read_buffer(size, r) != 0) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read buffer failed", a.txt);
        return 0;
    }
    if (memcmp(w, r, size) != 0) {
        BVNMGR_TRACE(1, "INFO: IsSameDisk() device(%s)(R) device(%s)(W) read-buffer data mismatched", a.txt,
                     b.txt);
        return 0;
    }
    BVNMGR_TRACE(
        1, "INFO: IsSameDisk() read/write buffer confirmed device(%s)(R) and device(%s)(W) are the same disk",
        a.txt, b.txt);
    return 1;
}

// Releases what the experiment still holds, whichever way it ends.
struct Reservations {
    // References to the caller's sides, which must outlive this object because the destructor
    // sends commands through them.
    Side &a, &b;
    bool held_a = false, held_b = false;
    ~Reservations() {
        if (held_a && a.reserve(0) != 0)
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) scsi-release failed", a.txt);
        if (held_b && b.reserve(0) != 0)
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) scsi-release failed", b.txt);
    }
};

// On one disk the commands run: reserve A, reserve B (conflict), release A, reserve B, reserve A
// (conflict), release B. Testing both directions needs A's release in between, or B could not
// reserve.
int reservation_experiment(Side &a, Side &b) {
    Reservations held{a, b};
    // One direction: reserve through x, y must conflict, release through x.
    auto one_way = [&](Side &x, bool &held_x, Side &y, bool &held_y) {
        if (x.reserve(1) != 0) {
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) scsi-reserve failed", x.txt);
            return false;
        }
        held_x = true;
        int r = y.reserve(1);
        // Both values are cast to unsigned so that a difference in signedness cannot hide a match.
        // Any other answer, success or error, means the conflict was not shown.
        if (uint32_t(r) != uint32_t(BVPART_RESV_CONFLICT)) {
            // If y's reserve succeeded, y now holds a reservation of its own, which the destructor
            // has to release along with x's.
            held_y = r == 0;
            BVNMGR_TRACE(
                0,
                "INFO: IsSameDisk() device reserved by (%s) and also try to reserve on (%s) does not "
                "receive the reserve-conflict status",
                x.txt, y.txt);
            return false;
        }
        // When this release fails, held_x stays true, so the destructor tries once more.
        if (x.reserve(0) != 0) {
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) scsi-release failed", x.txt);
            return false;
        }
        held_x = false;
        return true;
    };
    if (!one_way(a, held.held_a, b, held.held_b) || !one_way(b, held.held_b, a, held.held_a)) return 0;
    BVNMGR_TRACE(1,
                 "INFO: IsSameDisk() reserve/release confirmed device(%s) and device(%s) are the same disk",
                 a.txt, b.txt);
    return 1;
}

int sector_experiment(Side &a, Side &b, uint8_t *w, uint8_t *r, uint32_t size, uint32_t count) {
    // Both are in sectors: 512-byte sectors give chunk 128 and head 2048, 2048-byte sectors give
    // 32 and 512. The 2048 limit in same_disk keeps both well above zero.
    const uint32_t chunk = kWork / size, head = 1048576 / size;
    auto same = [&](uint32_t lba) {
        if (a.read_sectors(lba, size, chunk, w) != 0) {
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read sectors(%d) failed", a.txt, int(lba));
            return false;
        }
        if (b.read_sectors(lba, size, chunk, r) != 0) {
            BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read sectors(%d) failed", b.txt, int(lba));
            return false;
        }
        if (memcmp(w, r, size_t(chunk) * size) != 0) {
            BVNMGR_TRACE(1, "INFO: IsSameDisk() device(%s) device(%s) read sectors data mismatched", a.txt,
                         b.txt);
            return false;
        }
        return true;
    };
    // On a disk shorter than 1 MB, count ends the loop instead of head.
    for (uint32_t lba = 0; lba < std::min(head, count); lba += chunk)
        if (!same(lba)) return 0;
    // The sum is made in 64 bits so it cannot wrap, and the test guarantees that the subtraction
    // below does not go under zero.
    if (uint64_t(head) + chunk < count) {
        // With 8192 sectors of 512 bytes this starts at 8192 - 2048 - 128 - 1 = 6015 and steps
        // down 16 times by 128, the last read being at 4095. The lba > chunk test stops the walk
        // on small disks before the unsigned lba could wrap.
        uint32_t lba = count - head - chunk - 1;
        for (uint32_t k = 0; k < head / chunk && lba > chunk; ++k, lba -= chunk)
            if (!same(lba)) return 0;
    }
    BVNMGR_TRACE(1, "INFO: IsSameDisk() read sectors confirmed device(%s) and device(%s) are the same disk",
                 a.txt, b.txt);
    return 1;
}

// The checks run from A to B, and each failure returns 0 at once. The pattern goes out through A
// before B is even opened, so a run that ends at a missing or different B has already changed A's
// data buffer.
int same_disk(Side &a, Side &b, bool a_known, bool b_known, int method) {
    Buffer w(static_cast<uint8_t *>(malloc(kWork))), r(static_cast<uint8_t *>(malloc(kWork)));
    if (!w || !r) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() out-of-memory");
        return 0;
    }
    // The known flag is tested first, so an address that was null or a GUID text that did not
    // parse is never opened and is traced as not found.
    if (!a_known || !a.open()) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) not found", a.txt);
        return 0;
    }
    uint8_t inq_a[128], inq_b[128];
    a.inquiry(inq_a);
    uint32_t count_a = 0, size_a = a.capacity(&count_a);
    if (size_a == 0 || count_a == 0) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read capacity failed (%d %d)", a.txt, int(size_a),
                     int(count_a));
        return 0;
    }
    // Refused before anything is written to the device.
    if (size_a > 2048) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) sector size > 2048", a.txt);
        return 0;
    }
    memset(w.get(), 0, kWork);
    // The byte value wraps every 256 positions; the six letters then mark the start, so the
    // pattern differs from a plain counting sequence.
    for (uint32_t k = 0; k < size_a; ++k) w[k] = uint8_t(k);
    memcpy(w.get(), "bReVan", 6);
    // A refused write is not an error here; it only rules out the buffer experiment and leads to
    // one of the others.
    bool pattern_written = a.write_buffer(size_a, w.get()) == 0;
    if (!b_known || !b.open()) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) not found", b.txt);
        return 0;
    }
    b.inquiry(inq_b);
    if (memcmp(inq_a, inq_b, sizeof inq_a) != 0) {
        BVNMGR_TRACE(1, "INFO: IsSameDisk() device(%s) device(%s) standard inquiry does not match", a.txt,
                     b.txt);
        return 0;
    }
    uint32_t count_b = 0, size_b = b.capacity(&count_b);
    if (size_b == 0 || count_b == 0) {
        BVNMGR_TRACE(0, "INFO: IsSameDisk() device (%s) read capacity failed (%d %d)", b.txt, int(size_b),
                     int(count_b));
        return 0;
    }
    if (size_a != size_b || count_a != count_b) {
        BVNMGR_TRACE(
            1, "INFO: IsSameDisk() device(%s) (bsize=%d) (sectors=%d) device(%s) (bsize=%d) (sectors=%d)",
            a.txt, int(size_a), int(count_a), b.txt, int(size_b), int(count_b));
        return 0;
    }
    // Method 1 also writes the pattern above but does not use it. Once the buffer experiment is
    // chosen its answer is final: a failure inside it does not fall back to another experiment.
    if (pattern_written && (method == 0 || method == 2))
        return buffer_experiment(a, b, w.get(), r.get(), size_a);
    // Reached with method 2 only when the pattern could not be written. "2.4.20" matches the
    // prefix, "2.6.32" does not and goes on to the sectors.
    if (method == 2 && bv_kernel_release().rfind("2.4.", 0) == 0) return reservation_experiment(a, b);
    return sector_experiment(a, b, w.get(), r.get(), size_a, count_a);
}

// A null address leaves txt empty and known false, which same_disk turns into the answer 0. The
// LUN is copied out because the handle calls take it as a separate argument.
Side by_address(const SCSIAddress *addr, bool *known) {
    Side s;
    *known = addr != nullptr;
    if (addr) {
        snprintf(s.txt, sizeof s.txt, "%d %d %d %d", addr->adapter, addr->channel, addr->id, addr->lun);
        s.addr = *addr;
        s.lun = addr->lun;
    }
    return s;
}

// snprintf cuts a text longer than 47 characters, which affects only the trace lines; the full
// text is what gets converted to bytes.
Side by_guid_text(const char *text, bool *known) {
    Side s;
    s.by_guid = true;
    snprintf(s.txt, sizeof s.txt, "%s", text ? text : "");
    *known = guid_text_to_bytes(text, s.guid);
    return s;
}

}  // namespace

// Both sides are converted before the test starts, but a bad b is noticed only after A has been
// opened and checked.
int IsSameDisk(const SCSIAddress *a, const SCSIAddress *b, int method) {
    bool ka = false, kb = false;
    Side sa = by_address(a, &ka), sb = by_address(b, &kb);
    return same_disk(sa, sb, ka, kb, method);
}

// Differs from IsSameDisk only in how the sides are built; the by_guid flag then steers each
// device call to its GUID variant.
int IsSameDisk_guid(const char *a, const char *b, int method) {
    bool ka = false, kb = false;
    Side sa = by_guid_text(a, &ka), sb = by_guid_text(b, &kb);
    return same_disk(sa, sb, ka, kb, method);
}
