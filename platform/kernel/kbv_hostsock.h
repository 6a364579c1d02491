// Host channel of the kernel stand-in for processes outside the server (test equipment): the host-side
// API (kbv_host.h) over a Unix stream socket, "/var/run/kbv/host.sock" under the system root (folder
// mode 0700, socket mode 0600). Only peers running as uid 0 or as the server's effective uid are
// served. Each connection is one host initiator.
//
// Frames, both ways: u32 length of what follows (little-endian), u8 op, body. A request is at most
// KBVH_MAX_REQUEST long, an answer at most KBVH_MAX_ANSWER (the largest each can be).
//   1 attach:  u32 vdev, i32 client id, i32 mode              answer: i32 handle or -errno
//   2 command: u8 cdb length (1..16), cdb, u32 data-in room, data-out bytes (the rest)
//              answer: i32 call result, i32 raw status, u8 SCSI status, u32 sense length, sense,
//                      u32 data-in length, data
//   3 detach:  u8 quiet                                        answer: i32 result
//   4 hold:    u8 on, 16-byte GUID of a back-end disk: its I/O is held (on) or released (off), as the
//              path alias manager holds it during a failover   answer: i32 result
// A malformed frame, an unknown op or a command before an attach closes the connection, and so does
// a frame that is not whole within the kernel setting host_frame_timeout_ms (10 s) of its first byte,
// or an answer the peer does not take in that time; between frames a connection may idle as long as
// it likes. An initiator still attached when its connection ends is detached quietly. Every
// connection is served on a thread of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t KBVH_MAX_DATA = (1u << 20) - 64;  // data in or out of one command
// op, cdb length, 16-byte CDB, data-in room, data out.
inline constexpr uint32_t KBVH_MAX_REQUEST = 1 + 1 + 16 + 4 + KBVH_MAX_DATA;
// op, result, raw status, SCSI status, sense length, 252 bytes of sense, data length, data in.
inline constexpr uint32_t KBVH_MAX_ANSWER = 1 + 4 + 4 + 1 + 4 + 252 + 4 + KBVH_MAX_DATA;
// No frame either way is longer.
inline constexpr uint32_t KBVH_MAX_FRAME = KBVH_MAX_ANSWER;

// The socket's path under the current system root.
std::string kbv_hostsock_path();
// Starts the listener once per process; 0 or -errno.
int kbv_hostsock_start();
// Stops accepting and removes the socket (tests); connections being served end on their own.
void kbv_hostsock_stop();
// Connections being served now (tests: wait for 0 before a test clock goes away).
int kbv_hostsock_connections();

// Client side. Each call answers 0 or -errno for the channel itself; the host's answer comes in *result.
struct kbvh_conn {
    int fd = -1;
};
int kbvh_connect(kbvh_conn *c, const std::string &path);
void kbvh_close(kbvh_conn *c);
int kbvh_attach(kbvh_conn *c, uint32_t vdev, int client_id, int mode, int *result);
int kbvh_detach(kbvh_conn *c, bool quiet, int *result);
int kbvh_hold(kbvh_conn *c, const uint8_t *guid, bool on, int *result);
struct kbvh_answer {
    int call_result;   // what kbv_host_exec_sync answered
    int raw_status;
    uint8_t scsi_status;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data_in;
};
int kbvh_exec(kbvh_conn *c, const uint8_t *cdb, uint8_t cdblen, const void *data_out, uint32_t out_len,
              uint32_t in_room, kbvh_answer *ans);
