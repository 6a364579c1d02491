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
#include <string>

#include "kbv_hostclient.h"

// The socket's path under the current system root.
std::string kbv_hostsock_path();
// Starts the listener once per process; 0 or -errno.
int kbv_hostsock_start();
// Stops accepting and removes the socket (tests); connections being served end on their own.
void kbv_hostsock_stop();
// Connections being served now (tests: wait for 0 before a test clock goes away).
int kbv_hostsock_connections();
