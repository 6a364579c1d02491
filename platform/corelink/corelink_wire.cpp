/*
 * Turns the table's rules into byte lengths and moves framed bytes over the socket. The length
 * functions multiply a rule's element count by the element size and hold the result within a
 * limit. A sender gathers segments with cl_seg, totals them with cl_body_length and passes them to
 * cl_send_frame; segments only point at their data, which must stay in place until that call
 * returns.
 */
#include "corelink_wire.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "bv_sysroot.h"

namespace {

// Element count of a rule, negative counts taken as 0; a missing rule counts one element.
int64_t rule_count(corelink_rule rule, const void *rec) {
    if (rule == nullptr) return 1;
    int64_t n = rule(rec);
    return n < 0 ? 0 : n;
}

}  // namespace

int cl_eval_field(const corelink_field &f, const void *rec, cl_eval *ev) {
    // Fields built by cl_data are stored as CL_OUT, so only kind_of tells whether this record
    // sends data in.
    ev->kind = f.kind_of ? f.kind_of(rec) : f.kind;
    ev->room = 0;
    if (ev->kind == CL_OPAQUE || ev->kind == CL_RECORD) return 0;
    int64_t n = rule_count(f.room, rec);
    uint64_t elem = f.elem_size ? f.elem_size : 1;
    if (ev->kind == CL_LIST || ev->kind == CL_LIST_PAIR) {
        // A list's room only bounds what comes back; the array itself is the handler's.
        if (f.max > 0 && n > f.max) n = f.max;
        // Dividing first keeps n * elem from overflowing: 16-byte elements allow 2^36 entries.
        uint64_t limit = (1ull << 40) / elem;
        if (static_cast<uint64_t>(n) > limit) n = static_cast<int64_t>(limit);
    } else {
        if (f.max > 0 && n > f.max) return -EMSGSIZE;
        if (static_cast<uint64_t>(n) > cl_max_message() / elem) return -EMSGSIZE;
    }
    ev->room = static_cast<uint64_t>(n) * elem;
    return 0;
}

uint64_t cl_count_bytes(const corelink_field &f, const void *rec, uint64_t room) {
    if (f.count == nullptr) return room;
    int64_t n = f.count(rec);
    if (n <= 0) return 0;
    uint64_t elem = f.elem_size ? f.elem_size : 1;
    // With room 96 and 16-byte elements, a returned count of 7 exceeds 6 and gives 96 bytes, while
    // 5 gives 80.
    if (static_cast<uint64_t>(n) > room / elem) return room;
    return static_cast<uint64_t>(n) * elem;
}

uint64_t cl_request_bound(const corelink_rec *desc) {
    if (desc == nullptr) return cl_max_message();
    // A 32-byte record with one in buffer of at most 20 single bytes needs 16 + 32 + 16 + 20 = 84.
    uint64_t n = CL_SEG_HEAD + desc->size;
    for (const corelink_field &f : desc->fields) {
        // A field whose record chooses its direction may carry data in.
        bool carried = f.kind == CL_IN || f.kind == CL_INOUT || f.kind_of != nullptr;
        if (f.kind == CL_RECORD) return cl_max_message();
        if (!carried) continue;
        uint64_t elem = f.elem_size ? f.elem_size : 1;
        if (f.max <= 0 || static_cast<uint64_t>(f.max) > cl_max_message() / elem) return cl_max_message();
        n += CL_SEG_HEAD + static_cast<uint64_t>(f.max) * elem;
        if (n >= cl_max_message()) return cl_max_message();
    }
    return n;
}

bool cl_field_fits(const corelink_field &f, size_t rec_size) {
    // The size is tested first because the unsigned subtraction would wrap for a record shorter
    // than a pointer.
    return rec_size >= sizeof(void *) && f.offset <= rec_size - sizeof(void *);
}

void cl_seg(std::vector<cl_out_seg> &segs, uint32_t slot, const void *data, uint64_t len) {
    cl_out_seg s{};
    cl_put32(s.head, 0, slot);
    cl_put32(s.head, 4, 0);
    cl_put64(s.head, 8, len);
    s.data = data;
    s.len = len;
    segs.push_back(s);
}

uint64_t cl_body_length(const std::vector<cl_out_seg> &segs) {
    uint64_t n = 0;
    for (const auto &s : segs) n += CL_SEG_HEAD + s.len;
    return n;
}

int cl_send_frame(int fd, const uint8_t *header, size_t header_len, const std::vector<cl_out_seg> &segs) {
    std::vector<iovec> iov;
    iov.reserve(1 + 2 * segs.size());
    iov.push_back({const_cast<uint8_t *>(header), header_len});
    for (const auto &s : segs) {
        iov.push_back({const_cast<uint8_t *>(s.head), CL_SEG_HEAD});
        if (s.len) iov.push_back({const_cast<void *>(s.data), s.len});
    }
    size_t at = 0;
    while (at < iov.size()) {
        msghdr mh{};
        mh.msg_iov = &iov[at];
        // Long frames go out in batches of at most 512 pieces, since sendmsg limits the vector's
        // length.
        mh.msg_iovlen = std::min<size_t>(iov.size() - at, 512);
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // A send may stop inside a piece. If 80 bytes go out of a 72-byte header and a 16-byte
        // head, the header is skipped and the head resumes at byte 8.
        size_t left = static_cast<size_t>(n);
        while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (left) {
            iov[at].iov_base = static_cast<uint8_t *>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return 0;
}

int cl_read_full(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t got = read(fd, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // End of stream gives 1 even when some bytes had already arrived, so buf may be partly
        // filled.
        if (got == 0) return 1;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

std::string cl_socket_path() {
    return bv_path(CL_SOCKET_PATH);
}
