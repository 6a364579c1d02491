// What both replication sides share: the SANREP program and its procedures with their argument and
// reply words, the replica states and modes, the status texts of event messages, the digests and
// challenges of validation and microscan, the replica status block kept in the control area, the
// records of the management side's replication program (program 6) and the kernel timers that guard
// every request. The replication server and client are built on it.
//
// Wire words are XDR (RFC 4506, big-endian); the status block and the program-6 records are
// little-endian at their documented offsets.
//
// Threads: the codecs, digests and texts keep no state and may be used from any thread; a challenge
// generator belongs to its run. The settings are atomics written by the control FIFO. The kernel timer
// calls may be made from any thread; a timer's function runs on the upcall thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "crypto.h"
#include "rep_copy.h"
#include "sanrpc.h"
#include "timer_wheel.h"
#include "zv_util.h"

// ---- program and procedures ---------------------------------------------------------------------

inline constexpr uint32_t SANREP_VERSION = 1;

enum : uint32_t {
    SANREP_ROLE_REVERSAL = 10,
    SANREP_GET_REPLICA_STATUS = 11,
    SANREP_START_REPLICATION = 12,
    SANREP_WRITE_REPLICA = 13,
    SANREP_VALIDATE_SECTORS = 14,
    SANREP_SYNC_REPLICA = 15,
    SANREP_READ_MICROSCAN = 16,
    // The data is every sector of the range in order. The replica writes each run of sectors whose
    // map bits are set, a run that begins i sectors into the range taken from byte i x block size of
    // the data, and counts the bytes of the runs written (microscan_curpos).
    SANREP_WRITE_MICROSCAN = 17,
    SANREP_STOP_REPLICATION = 18,
};
inline constexpr uint32_t SANREP_FIRST_PROC = SANREP_ROLE_REVERSAL;
inline constexpr uint32_t SANREP_LAST_PROC = SANREP_STOP_REPLICATION;

// Limits the wire carries.
inline constexpr uint32_t REP_METHOD_MD5 = 1;         // the one validation method served
inline constexpr uint32_t REP_MICROSCAN_MAX = 128;    // sectors of one microscan request
inline constexpr uint32_t REP_ROLE_MAP_SIZE = 65536;  // bytes of a role-reversal map image
inline constexpr uint32_t REP_DIGEST_BYTES = 16;
inline constexpr uint32_t REP_KEY_BYTES = 32;  // session MAC key material: client-to-server, then back

// ---- settings -----------------------------------------------------------------------------------

// Replication tuning (read by the replication, written by the control FIFO).
extern std::atomic<int> replication_cmdsout;      // data blocks in flight, 4
extern std::atomic<int> replication_timeout_val;  // ms, 60000 ("transport-timeout" x 1000); traced only
extern std::atomic<int> replication_microscan;    // 0 or 1, 0
// Kernel ticks of every replication timer; no setting changes it.
inline constexpr uint32_t replication_timeout_val_jiffies = 120;
// Replica status calls to the management side not yet completed (shutdown waits for 0).
extern std::atomic<int> rep_upcall_cmdsout;

// ---- states, modes, status texts ----------------------------------------------------------------

// Replica state: the status block's, the program-6 records' and replies 10 and 11.
enum : int32_t {
    REP_STATE_NEW = -1,       // no status yet
    REP_STATE_NOT_VALID = 0,  // an atomic run is under way or was cut off
    REP_STATE_VALID = 1,      // valid and synchronized
    REP_STATE_STOPPED = 3,    // replication stopped
};
// Replication mode of procedure 12, kept with each run and connection.
enum : uint32_t {
    REP_MODE_NORMAL = 0,
    REP_MODE_SYNC_ONLY = 1,
    REP_MODE_RESCAN = 2,
    REP_MODE_UMAP_EXCHANGE = 3,  // role reversal
};
// Atomic mode of procedure 12.
enum : uint32_t {
    REP_ATOMIC_DELTA = 3,   // the replica is not valid until the run completes
    REP_ATOMIC_RESCAN = 4,  // the replica's state is left alone
};
// The status of a replica that is not valid and synchronized, or whose time stamps differ.
inline constexpr int REP_EREPNOTSYNC = -2049;

// "normal replication", "sync-only", "scanning", "umap exchange", else "unknown mode".
const char *rep_mode_name(uint32_t mode);
// The text of a status in event messages: the Linux errno names ("-EAGAIN"), "-EREPNOTSYNC", the
// SAN RPC layer's names ("EDISCONNECTED"), "ETIMEDOUT" for +110, "ECANCELLED"; any other value in
// decimal. From this module's own table, never from the C library.
std::string rep_status_text(int status);

// ---- arguments ----------------------------------------------------------------------------------

// Every argument word of every procedure; a procedure uses the fields its description names. The
// data of procedures 10, 13 and 17 is no field: its length follows from the words.
struct rep_args {
    uint32_t vdev;             // 10, 11, 14, 16: the replica's device on its server
    uint32_t map_size;         // 10: bytes of the map image that follows
    uint32_t delta;            // 12: sectors to be sent
    uint32_t atomic_mode;      // 12: REP_ATOMIC_*
    uint32_t tv_sec, tv_usec;  // 12: the time stamp the replica takes on success
    uint32_t mode;             // 12: REP_MODE_*
    uint32_t start, count;     // 13, 14, 16, 17: sector range
    uint32_t compressed_len;   // 13 (0: not compressed), 17 (must be 0)
    uint32_t method;           // 14, 16: REP_METHOD_MD5
    uint8_t opaque[16];        // 14, 16: the challenge; 17: the sector map (bit i of byte i/8, LSB first)
    uint32_t block_size;       // 16: bytes of each digested piece
};

enum rep_item_kind { REP_ITEM_WORD, REP_ITEM_OPAQUE16, REP_ITEM_DATA };

// One argument or reply item: its name (also what a decoder reports missing), kind, place in the
// record (byte offset of the field, unused for data) and, for words, the range a request must keep to
// (a word outside it is refused as garbage arguments).
struct rep_item {
    const char *name;
    rep_item_kind kind;
    uint32_t offset;
    uint32_t min, max;
};

// A procedure: its handler's name, the argument items in wire order (the first `head` of them are
// read before the handler checks anything; the rest, up to any data, are read by the handler later),
// the reply items of the full reply, and the words of the short error reply.
struct rep_proc_desc {
    uint32_t proc;
    const char *name;
    const rep_item *args;
    int nargs;
    int head;
    const rep_item *reply;
    int nreply;
    int short_words;  // 0 (18), 1 (10, 14, 15, 16), 2 (12, 13, 17) or 4 (11)
};

// The description of a procedure, null outside 10 to 18.
const rep_proc_desc *rep_proc(uint32_t proc);

// Writes the arguments of proc in wire order: every word and opaque from a, then, for 10, 13 and 17,
// data_len bytes of data attached by reference (they must stay unchanged until the call has gone).
// 0; -22 for an unknown procedure, data missing, or data_len other than map_size (10) or a non-zero
// compressed_len (13); -12 when an append failed (the stream must then not be sent).
int rep_put_args(XDRPUT *x, uint32_t proc, const rep_args *a, const void *data, uint32_t data_len);
// The same with the data as every segment of a list (a role-reversal map image), by reference.
int rep_put_args_list(XDRPUT *x, uint32_t proc, const rep_args *a, const SIODATALIST *data);

enum rep_args_part {
    REP_ARGS_HEAD,  // the items read before the handler's checks
    REP_ARGS_TAIL,  // what the handler reads after its own work (14: challenge; 16: challenge, block size)
};
// Reads one part of proc's arguments from the stream's cursor into a (the data is left in the stream
// for the handler). 0, or SANRPC_GARBAGE_ARGS (4) with *missing naming the first item that is absent
// or out of range; nothing is read past the record. -22 for an unknown procedure.
int rep_get_args(XDRSIO *xs, uint32_t proc, rep_args *a, rep_args_part part, const char **missing);

// ---- replies ------------------------------------------------------------------------------------

struct rep_reply {
    int32_t status;
    uint32_t state, tv_sec, tv_usec;  // 10 (full form), 11
    uint32_t atomic_mode;             // 12
    uint32_t zero;                    // 13, 17
    uint32_t response_size;           // 14: 16
    uint8_t response[16];             // 14
    // Set by the parser: 1 when the reply went past its status word (10, 14 and 16 may not); for 16
    // the bytes of digests kept.
    int full;
    uint32_t digest_len;
};

// The full reply body of proc: the reply items from r; for 16 with status 0 the digests follow
// (digest_len bytes, copied). 0, -22 for an unknown procedure, -12 when an append failed.
int rep_put_reply(XDRPUT *x, uint32_t proc, const rep_reply *r, const void *digests, uint32_t digest_len);
// The reply of an error found before the request reached its handler's completion: the status alone
// (10, 14, 15, 16), with one zero word (12, 13, 17), with three (11); nothing for 18.
int rep_put_short_reply(XDRPUT *x, uint32_t proc, int32_t status);

// Reads the reply of proc, resumable: INCOMPLETE asks for the next piece with the same arguments; the
// parser's UserState keeps the step (it starts at 0 with each record). A reply of 10, 14 or 16 that ends
// after its status word is the short form (full 0). For 16 the digests go to `digests`, at most digest_cap
// bytes (the rest of the record is left for XDRPARSE_done). ERROR when a word is missing.
XDRPARSE_RESULT rep_parse_reply(XDRPARSER *p, uint32_t proc, rep_reply *r, uint8_t *digests,
                                uint32_t digest_cap);

// ---- digests and challenges ---------------------------------------------------------------------

// The 32 bytes of session MAC key material of a connection: the client-to-server secret, then the
// server-to-client one. 0, or the layer's code (22 while the connection is not keyed, -1007 unknown).
int rep_client_keys(SANRPC_HANDLE handle, uint8_t keys[REP_KEY_BYTES]);
int rep_server_keys(SANRPC_HANDLE hConn, uint8_t keys[REP_KEY_BYTES]);

// A digest of procedures 14 and 16: MD5 of the key material, the challenge and the data. The
// state form lets a caller add the data piece by piece (brevan_md5) and finish it.
void rep_digest_begin(md5_state *st, const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16]);
void rep_digest(const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16], const void *data,
                uint32_t len, uint8_t out[16]);
// Over len bytes of a list from byte `offset` on; -22 when the list holds fewer, else 0.
int rep_digest_list(const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16], const SIODATALIST *list,
                    uint32_t offset, uint32_t len, uint8_t out[16]);

// The client's challenge stream: RC4 keyed with the 32 key bytes at the start of every run, one output
// byte per challenge byte.
struct rep_challenge {
    qlnrpc::CIPHERSTATE rc4;
};
void rep_challenge_init(rep_challenge *g, const uint8_t keys[REP_KEY_BYTES]);
void rep_challenge_next(rep_challenge *g, uint8_t challenge[16]);

// ---- the replica status block -------------------------------------------------------------------

inline constexpr uint32_t REP_STATUS_SIG = 0x85F0105F;
inline constexpr uint32_t REP_STATUS_AREA_OFFSET = 2048;  // bytes into the control area

struct rep_status_block {
    int32_t state;
    uint32_t tv_sec, tv_usec;
};
enum { REP_BLOCK_NONE = 0, REP_BLOCK_LSB = 1, REP_BLOCK_MSB = 2 };

// One block of size bytes (at least 16): signature, state, tv_sec, tv_usec little-endian, the rest zero.
void rep_status_block_put(uint8_t *block, uint32_t size, const rep_status_block &b);
// The block read in the order its signature gives: REP_BLOCK_LSB or REP_BLOCK_MSB with *b filled, or
// REP_BLOCK_NONE (no such block; *b untouched).
int rep_status_block_get(const uint8_t *block, uint32_t size, rep_status_block *b);

// ---- program 6 (the management side's replication records) --------------------------------------

// Set-mask bits of function 1.
enum : uint32_t {
    REP_SET_STATE = 0x01,
    REP_SET_TIME = 0x02,
    REP_SET_DELTA = 0x04,  // delta and delta sent
    REP_SET_START = 0x08,
    REP_SET_MODE = 0x10,
    REP_SET_ALL = 0x1F,
};

// The status record of functions 0 and 1 (32 bytes on the wire).
struct rep_status_rec {
    uint32_t vdev;
    int32_t state;
    uint32_t delta, deltaSent, mode, startTime, tv_sec, tv_usec;
};

inline constexpr int REP_GET_REQ_SIZE = 4;
inline constexpr int REP_GET_ANSWER_SIZE = 36;
inline constexpr int REP_SET_REQ_SIZE = 36;
inline constexpr int REP_SET_ANSWER_SIZE = 4;
inline constexpr int REP_DONE_SIZE = 12;
inline constexpr int REP_LOG_SIZE = 24;
inline constexpr uint32_t REP_LOG_EVENT_ID = 17021;
inline constexpr int REP_STATUS_CALL_SECONDS = 30;  // functions 0 and 1 wait this long for the answer

void rep_put_get_request(uint8_t out[REP_GET_REQ_SIZE], uint32_t vdev);
// {retcode, record}: what the management side answers to function 0.
void rep_put_get_answer(uint8_t out[REP_GET_ANSWER_SIZE], int32_t retcode, const rep_status_rec &r);
void rep_get_get_answer(const uint8_t in[REP_GET_ANSWER_SIZE], int32_t *retcode, rep_status_rec *r);
void rep_put_set_request(uint8_t out[REP_SET_REQ_SIZE], uint32_t mask, const rep_status_rec &r);
void rep_put_done(uint8_t out[REP_DONE_SIZE], int32_t status, uint32_t mode, uint32_t vdev);
void rep_put_log(uint8_t out[REP_LOG_SIZE], uint32_t vdev, int32_t kbytes, int32_t seconds, int32_t end_time);
// Functions 2 and 3, not awaited. 0, or -12 when the request could not be made.
int rep_send_done(int32_t status, uint32_t mode, uint32_t vdev);
int rep_send_log(uint32_t vdev, int32_t kbytes, int32_t seconds, int32_t end_time);

// ---- kernel timers ------------------------------------------------------------------------------

// The timer record rep_ktimer: rep_copy.h.

// Arms the timer for replication_timeout_val_jiffies ticks; fn(data) then runs once on the upcall
// thread. 0, or the request's negative result (traced "... Timer not started"; the caller goes on
// unguarded).
int rep_timer_add(rep_ktimer *t, void (*fn)(unsigned long), unsigned long data);
// Re-arms an armed or fired timer for another 120 ticks from now. 0, or the negative result (traced).
int rep_timer_mod(rep_ktimer *t);
// Frees the kernel's timer: 1 when it was still pending and is now cancelled (its function never
// runs), 0 when it had fired or was never armed, or the negative result (traced). The handle is
// cleared either way.
int rep_timer_del(rep_ktimer *t);
