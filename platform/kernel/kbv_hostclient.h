// Client side of the host channel (kbv_hostsock.h) and the one owner of its frame format. Needs only
// libc and the header-only byte-order helpers, so that test equipment loaded into other programs (the
// SG_IO bridge) can build it as it stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/un.h>

inline constexpr uint32_t KBVH_MAX_DATA = (1u << 20) - 64;  // data in or out of one command
// op, cdb length, 16-byte CDB, data-in room, data out.
inline constexpr uint32_t KBVH_MAX_REQUEST = 1 + 1 + 16 + 4 + KBVH_MAX_DATA;
// op, result, raw status, SCSI status, sense length, 252 bytes of sense, data length, data in.
inline constexpr uint32_t KBVH_MAX_ANSWER = 1 + 4 + 4 + 1 + 4 + 252 + 4 + KBVH_MAX_DATA;
// No frame either way is longer.
inline constexpr uint32_t KBVH_MAX_FRAME = KBVH_MAX_ANSWER;
// The socket's documented path; the server takes it under the system root.
inline constexpr char KBVH_SOCKET_PATH[] = "/var/run/kbv/host.sock";

// Frames: u32 length of op and body (little-endian), u8 op, body. Writes never raise SIGPIPE; false
// when the peer is gone.
bool kbvh_write_frame(int fd, uint8_t op, const uint8_t *body, size_t len);
// One frame whose body is head followed by tail, from where they are (no copy into one buffer).
bool kbvh_write_frame2(int fd, uint8_t op, const uint8_t *head, size_t head_len, const uint8_t *tail,
                       size_t tail_len);
// Reads one frame whose length is at most max. timeout_ms 0 waits without limit, otherwise the whole
// frame must arrive within it. 0, -ECONNRESET (end of stream or a read error), -EPROTO (length out
// of bounds), -ETIMEDOUT.
int kbvh_read_frame(int fd, uint8_t *op, std::vector<uint8_t> *body, uint32_t max, int timeout_ms);

// A close-on-exec AF_UNIX stream socket and *sa set to path: the descriptor, or -errno
// (-ENAMETOOLONG for a path sun_path cannot hold).
int kbvh_unix_socket(const std::string &path, sockaddr_un *sa);

// Each call answers 0 or -errno for the channel itself; the host's answer comes in *result.
// timeout_ms bounds the wait for each answer (0: none); a call that timed out answers -ETIMEDOUT and
// leaves the connection out of step, to be closed.
struct kbvh_conn {
    int fd = -1;
    int timeout_ms = 0;
};
int kbvh_connect(kbvh_conn *c, const std::string &path);
void kbvh_close(kbvh_conn *c);
int kbvh_attach(kbvh_conn *c, uint32_t vdev, int client_id, int mode, int *result);
int kbvh_detach(kbvh_conn *c, bool quiet, int *result);
int kbvh_hold(kbvh_conn *c, const uint8_t *guid, bool on, int *result);
struct kbvh_answer {
    int call_result;  // what kbv_host_exec_sync answered
    int raw_status;
    uint8_t scsi_status;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data_in;
};
int kbvh_exec(kbvh_conn *c, const uint8_t *cdb, uint8_t cdblen, const void *data_out, uint32_t out_len,
              uint32_t in_room, kbvh_answer *ans);
