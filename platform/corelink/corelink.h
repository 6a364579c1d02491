// Command IPC between the management programs and tapecore.
//
// A management program calls exec_mgtcmd(code, record, length); tapecore, which called init_mgtcmd
// with its two handlers, runs processZAVIVUCmd on an ioctllib_msg holding a copy of the record and
// the memory its pointer fields name; the handler's status comes back as exec_mgtcmd's result and
// the results land in the caller's own record, buffers and lists. Which fields of a record are
// pointers, and how long their buffers are, is said by the marshalling table (corelink_table.h);
// a code without an entry travels as its flat `length` bytes, both ways.
//
// Transport: one Unix stream socket, "/var/run/corelink/mgtcmd.sock" under the system root (folder
// mode 0700, socket mode 0600), one connection per call. Only peers running as uid 0 or as the
// server's effective uid are served; others get -EACCES and their connection is closed.
//
// Threads and ownership
// - Server: init_mgtcmd starts one accept thread. Each connection is served on a thread of its own
//   (at most CL_MAX_CONNECTIONS at once, and at most half the process's descriptor limit; further
//   ones wait in the listen queue), which reads and checks the request, rebuilds the record and its
//   buffers in server memory and calls one handler. Handlers therefore run concurrently and an idle
//   or slow caller holds up nobody else; the library serialises nothing. The ioctllib_msg, the record and
//   every buffer belong to the library and are freed after the answer is sent: a handler must not
//   keep pointers into them past its return. A handler may store the address of a malloc'ed array
//   in a `list` field (corelink_table.h); when it answers 0 the library carries the entries back
//   and then free()s that array (for a `list pair`, the pair too). After a non-zero answer the
//   field is neither read nor freed.
// - Client: every call opens its own connection, so any thread may call exec_mgtcmd at any time
//   and calls never wait on each other. The caller's record and buffers must stay valid and
//   untouched for the call's duration. A list whose pointer was null is answered into a new
//   malloc'ed array that the caller then owns and frees.
// - Time-outs: the whole request must arrive within the frame time-out from the accept
//   (BVMGTCMD_TIMEOUT_MS in the server's environment at init_mgtcmd, 1 to 3600000 ms, default
//   10 s), or the connection is closed unanswered; an answer the client does not take within that
//   time is dropped. A request body longer than its code's or command's entry allows
//   (cl_request_bound in corelink_wire.h) is refused from its header, before the body is read. The
//   handler itself and the client's wait for the answer have no time-out: a handler may
//   legitimately run for minutes; a server that dies closes the socket and the client sees it at
//   once (-ECONNRESET).
//
// Results: exec_mgtcmd returns the handler's value unchanged and, when it is negative, leaves its
// negation in errno. Failures of the library itself use the same convention: -EINVAL (-22) a bad
// argument, a wrong length for a record with pointers, or a command without a table entry;
// -EMSGSIZE (-90) a record, buffer or whole message over its cap; -ECONNREFUSED (-111) no server;
// -ECONNRESET (-104) the server or the connection went away during the call; -EACCES (-13) this
// peer is not allowed; -EPROTO (-71) a malformed answer. On any library failure the caller's
// memory is left as it was.
//
// Wire format. Both ends run on one machine: integers are native sizes in the host's byte order.
//   Request = header (72 bytes), then segments.
//     0 u32 magic CL_REQ_MAGIC      4 u32 version CL_WIRE_VERSION
//     8 u32 target: 0 processZAVIVUCmd (exec_mgtcmd), 1 processTLECmd (exec_tlecmd)
//    12 i32 function code          16 u32 segment count        20 u32 reserved, 0
//    24 u64 body length: bytes after the header, segment heads included, at most cl_max_message()
//    32 char[40] base name of the client's status FIFO, NUL-terminated, no '/'; empty when none
//   Answer = header (24 bytes), then segments.
//     0 u32 magic CL_ANS_MAGIC      4 u32 version               8 i32 result
//    12 u32 segment count          16 u64 body length
//     A peer refusal carries no segments; every other answer carries at least the record.
//   Segment = head (16 bytes: u32 slot, u32 reserved 0, u64 length), then `length` bytes.
//     Slot 0 is the record (for exec_tlecmd the command's record); slot n is the n-th pointer
//     field met in a pre-order walk: the record's fields in table order, and right after a
//     `record` field the fields of the record it names. Segments appear in slot order.
//   In a request the record's pointer fields hold tags, not addresses: 0 null (always 0 for
//   `list` and `opaque` fields); 1 a buffer that travels (`in`, `inout`, `record`: a segment of
//   exactly its room follows) or that the server allocates zeroed (`out`); CL_PTR_INREC | offset,
//   a buffer inside the record itself at that offset, which travels with the record.
//   In an answer the pointer fields are 0 and the segments are: the record; every `inout` and
//   `record` buffer (exactly its room); every `out` buffer outside the record (min(count, room)
//   bytes); every `list` the handler filled (only after result 0, min(count, room) entries).
//   Lengths (room, count) are computed from the record by the table's rules; the server computes
//   them again from the record it received and closes, without calling anything, a connection
//   whose frame disagrees, is malformed or is over a cap.
#pragma once

#include <cstdint>
#include <string>

// The record in which one management command is delivered to a handler.
struct ioctllib_msg {
    void *statusSem;        // null here
    int function_code;      // the code (processZAVIVUCmd) or the emulation command (processTLECmd)
    void *buffer;           // the server's copy of the record; null when buffer_length is 0
    int buffer_length;      // the record's length in bytes
    char pipe_name[40];     // base name of the sender's status FIFO, or empty
    void *lockpipe;         // null here
    void *active_pthreads;  // null here
};

typedef int (*mgtcmd_handler)(ioctllib_msg *cmd);

// Server. Creates the socket and starts accepting; 0, or -1 with errno: EINVAL (null handler),
// EADDRINUSE (a live server owns the socket, or this process already serves), EEXIST (something
// other than a socket is at the path), or the error of the system call that failed. A socket left
// behind by a dead server is removed.
int init_mgtcmd(mgtcmd_handler processZAVIVUCmd, mgtcmd_handler processTLECmd);
// Stops accepting, drops connections still being read, waits for running handlers to return and
// their answers to be sent, then closes and removes the socket. For tests and a clean stop.
void shutdown_mgtcmd();

// Client. Sends management code `code` with its record; always reaches processZAVIVUCmd.
int exec_mgtcmd(int code, void *record, int length);
// Sends emulation command `code` (0 to 224) with its S_ record straight to processTLECmd; the
// record's length must be the size its table entry gives.
int exec_tlecmd(int code, void *record, int length);
// After a call on this thread: the errno of its connection when the call reached no server (ENOENT
// no socket, ECONNREFUSED nobody listening, EACCES...), 0 when it did. For a caller's message.
int corelink_connect_error();
// The command socket's path under the system root.
std::string corelink_socket_path();

// Status FIFO "/tmp/.bv/<name>" (under the system root): creates "/tmp/.bv" mode 0700 when missing
// (an existing one must be a real directory owned by the caller), makes the FIFO mode 0600 (the
// caller's own existing FIFO is reused; anything else is refused with EEXIST) and opens it
// read-write, non-blocking and close-on-exec. 0, or -1 with errno. While it is open its base name
// travels with every request of this process.
int init_mgtstatus(const char *path);
// Closes the FIFO when this process opened it and removes the path when it is a FIFO owned by the
// caller. 0 (also for a missing path), or -1 with errno (EEXIST: something else is there, left).
int cleanup_mgtstatus(const char *path);

// The longest body a frame may have, either way: the largest record of the marshalling table with
// every buffer it carries at its cap (code 100 carrying the largest emulation record), computed from
// the table once. A flat record longer than that is refused too.
uint64_t cl_max_message();

// Wire constants (see above).
inline constexpr uint32_t CL_REQ_MAGIC = 0x434C5251u;  // "CLRQ"
inline constexpr uint32_t CL_ANS_MAGIC = 0x434C414Eu;  // "CLAN"
inline constexpr uint32_t CL_WIRE_VERSION = 1;
inline constexpr uint32_t CL_TARGET_ZAVIVU = 0;
inline constexpr uint32_t CL_TARGET_TLE = 1;
inline constexpr uint64_t CL_PTR_NULL = 0;
inline constexpr uint64_t CL_PTR_CARRIED = 1;
inline constexpr uint64_t CL_PTR_INREC = 1ull << 63;
inline constexpr int CL_MAX_CONNECTIONS = 1024;
inline constexpr uint32_t CL_DEFAULT_TIMEOUT_MS = 10000;
inline constexpr uint32_t CL_MAX_TIMEOUT_MS = 3600000;
inline constexpr const char *CL_SOCKET_PATH = "/var/run/corelink/mgtcmd.sock";
