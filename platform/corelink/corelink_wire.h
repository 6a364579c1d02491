// Internals shared by the client and server halves: frame layout, field lengths, socket I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "corelink.h"
#include "corelink_table.h"

inline constexpr size_t CL_REQ_HEADER = 72;
inline constexpr size_t CL_ANS_HEADER = 24;
inline constexpr size_t CL_SEG_HEAD = 16;
inline constexpr size_t CL_PIPE_NAME = 40;
inline constexpr int CL_MAX_DEPTH = 4;  // nesting of record fields
inline constexpr uint32_t CL_MAX_SEGMENTS = 4096;

// Host-order field access at a byte offset.
inline void cl_put32(uint8_t *p, size_t off, uint32_t v) {
    memcpy(p + off, &v, 4);
}
inline void cl_put64(uint8_t *p, size_t off, uint64_t v) {
    memcpy(p + off, &v, 8);
}
inline uint32_t cl_get32(const uint8_t *p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}
inline uint64_t cl_get64(const uint8_t *p, size_t off) {
    uint64_t v;
    memcpy(&v, p + off, 8);
    return v;
}
inline void *cl_get_ptr(const void *rec, size_t off) {
    void *v;
    memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
    return v;
}
inline void cl_set_ptr(void *rec, size_t off, const void *v) {
    memcpy(static_cast<uint8_t *>(rec) + off, &v, sizeof v);
}

// A field's effective kind and its room in bytes, from the record as sent. 0, or -EMSGSIZE when an
// in/out/inout room passes its cap or the message cap. Record fields are left to the caller.
struct cl_eval {
    corelink_kind kind;
    uint64_t room;
};
int cl_eval_field(const corelink_field &f, const void *rec, cl_eval *ev);
// Bytes of an out buffer or list to carry back: min(count from the returned record, room).
uint64_t cl_count_bytes(const corelink_field &f, const void *rec, uint64_t room);
// The longest request body a code or command with this entry can need: the record's segment and its
// in and inout buffers at their caps. A buffer without a cap, a nested record and a flat code (null)
// count the message cap; the answer never passes cl_max_message().
uint64_t cl_request_bound(const corelink_rec *desc);
// True when the field is a pointer that the record's layout can hold.
bool cl_field_fits(const corelink_field &f, size_t rec_size);

// One segment of a frame being sent: its head is built in place.
struct cl_out_seg {
    uint8_t head[CL_SEG_HEAD];
    const void *data;
    uint64_t len;
};
void cl_seg(std::vector<cl_out_seg> &segs, uint32_t slot, const void *data, uint64_t len);
uint64_t cl_body_length(const std::vector<cl_out_seg> &segs);
// Sends a header and its segments whole. 0 or a negative errno (never raises SIGPIPE).
int cl_send_frame(int fd, const uint8_t *header, size_t header_len, const std::vector<cl_out_seg> &segs);
// Reads exactly n bytes. 0; 1 when the peer closed first; or a negative errno.
int cl_read_full(int fd, void *buf, size_t n);

// The socket's path under the system root.
std::string cl_socket_path();

// The base name of this process's open status FIFO into out[CL_PIPE_NAME], or "" when none.
void cl_status_name(char *out);
