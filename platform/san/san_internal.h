// Private state of a san_t, shared by the library's own sources.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "san.h"

struct san_blockdev_claim;
struct san_iscsi_session;

struct san_unit_rt {
    int fd = -1;                                // files and block devices
    int dfd = -1;                               // block devices: the same device with O_DIRECT
    std::shared_ptr<san_blockdev_claim> claim;  // block devices: owns fd and dfd
    std::vector<san_iscsi_session *> sessions;  // iSCSI disks: one per path
    const san_family_ops *fam = nullptr;
    void *fam_state = nullptr;
    std::mutex mu;                    // reservations and the write buffer
    int reserved_path = -1;           // RESERVE(6) holder
    std::map<int, uint64_t> pr_keys;  // registrations by path (the I_T nexus)
    int pr_holder = -1;
    int pr_type = 0;
    uint32_t pr_generation = 0;
    std::vector<uint8_t> wbuf = std::vector<uint8_t>(65536);  // READ/WRITE BUFFER mode 2
    std::atomic<uint32_t> identity_gen{0};  // identity changes since open (san_change_identity)
};

struct san_fault_entry {
    int id;
    san_fault f;
};

struct san_t {
    san_desc desc;
    std::vector<std::unique_ptr<san_unit_rt>> rt;
    std::mutex fault_mu;
    std::condition_variable hold_cv;  // a hold fault was cleared
    std::vector<san_fault_entry> faults;
    struct seen_count {
        int unit = -1, seen = 0;
    };
    std::map<int, seen_count> fault_seen;   // by fault id: matching commands seen (san_fault_seen)
    int next_fault_id = 1;
    std::atomic<bool> honour_sync{true};
    std::atomic<bool> log_on{false};
    std::mutex log_mu;
    std::vector<san_log_entry> log;
};

// INQUIRY and REPORT LUNS (and REQUEST SENSE, TEST UNIT READY) as any unit answers them; other
// opcodes 5/20h/00h.
void san_identity_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                       san_status *st);

// Steps the vectors of a partial preadv/pwritev past the r bytes it moved: idx to the first vector
// not yet done, that one's base and length to what is left of it.
inline void san_iov_advance(std::vector<struct iovec> &v, size_t &idx, ssize_t r) {
    while (r > 0 && idx < v.size()) {
        if (size_t(r) >= v[idx].iov_len) {
            r -= ssize_t(v[idx].iov_len);
            ++idx;
        } else {
            v[idx].iov_base = static_cast<uint8_t *>(v[idx].iov_base) + r;
            v[idx].iov_len -= size_t(r);
            r = 0;
        }
    }
}
