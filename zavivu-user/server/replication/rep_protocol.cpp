// The SANREP wire: one table describes every procedure's argument and reply items, and the writers,
// decoders and the reply parser walk it. Also the status texts, digests, challenges, the status block,
// the program-6 records and the kernel timers.
#include "rep_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "bvntrace.h"
#include "zavivuipc.h"

std::atomic<int> replication_cmdsout{4};
// Loaded anew at each arming and each extension of a timer, so a change reaches the timers set
// after it. The trace prints it in milliseconds, while the request carries the separate tick count
// replication_timeout_val_jiffies.
std::atomic<int> replication_timeout_val{60000};
std::atomic<int> replication_microscan{0};
std::atomic<int> rep_upcall_cmdsout{0};

namespace {

constexpr uint32_t kAny = 0xFFFFFFFFu;

// The offset ties a wire item to its field in rep_args, which must be 32 bits wide because word_at
// reads and writes it as a uint32_t.
#define ARG_WORD(n, f) \
    { n, REP_ITEM_WORD, uint32_t(offsetof(rep_args, f)), 0, kAny }
#define ARG_RANGE(n, f, lo, hi) \
    { n, REP_ITEM_WORD, uint32_t(offsetof(rep_args, f)), lo, hi }
// All opaque items share the one field opaque, so a procedure can have a single such item: the
// challenge in 14 and 16, the sector map in 17.
#define ARG_OPAQUE(n) \
    { n, REP_ITEM_OPAQUE16, uint32_t(offsetof(rep_args, opaque)), 0, 0 }
#define ARG_DATA(n) \
    { n, REP_ITEM_DATA, 0, 0, 0 }
// A reply word whose min equals its max is that constant on the wire.
#define REPLY_WORD(n, f) \
    { n, REP_ITEM_WORD, uint32_t(offsetof(rep_reply, f)), 0, kAny }
#define REPLY_CONST(n, f, v) \
    { n, REP_ITEM_WORD, uint32_t(offsetof(rep_reply, f)), v, v }

const rep_item kArgs10[] = {ARG_WORD("vdev", vdev), ARG_WORD("map size", map_size), ARG_DATA("map image")};
const rep_item kArgs11[] = {ARG_WORD("vdev", vdev)};
const rep_item kArgs12[] = {ARG_WORD("delta", delta), ARG_WORD("atomic mode", atomic_mode),
                            ARG_WORD("tv_sec", tv_sec), ARG_WORD("tv_usec", tv_usec),
                            ARG_WORD("replication mode", mode)};
// A compressed length of 0 leaves the data's length free; any other value has to equal it when the
// request is written.
const rep_item kArgs13[] = {ARG_WORD("start sector", start), ARG_WORD("number of sectors", count),
                            ARG_WORD("compressed length", compressed_len), ARG_DATA("data")};
const rep_item kArgs14[] = {ARG_WORD("vdev", vdev), ARG_WORD("start sector", start),
                            ARG_WORD("number of sectors", count), ARG_WORD("method", method),
                            ARG_OPAQUE("challenge")};
const rep_item kArgs16[] = {ARG_WORD("vdev", vdev),
                            ARG_WORD("start sector", start),
                            ARG_RANGE("number of sectors", count, 0, REP_MICROSCAN_MAX),
                            ARG_WORD("method", method),
                            ARG_OPAQUE("challenge"),
                            ARG_WORD("block size", block_size)};
const rep_item kArgs17[] = {
    ARG_WORD("start sector", start), ARG_RANGE("number of sectors", count, 1, REP_MICROSCAN_MAX),
    ARG_WORD("compressed length", compressed_len), ARG_OPAQUE("sector map"), ARG_DATA("data")};

const rep_item kReplyStatus[] = {REPLY_WORD("status", status)};
const rep_item kReply10[] = {REPLY_WORD("status", status), REPLY_WORD("replica state", state),
                             REPLY_WORD("tv_sec", tv_sec), REPLY_WORD("tv_usec", tv_usec)};
const rep_item kReply12[] = {REPLY_WORD("status", status), REPLY_WORD("atomic mode", atomic_mode)};
const rep_item kReplyZero[] = {REPLY_WORD("status", status), REPLY_CONST("zero", zero, 0)};
const rep_item kReply14[] = {REPLY_WORD("status", status),
                             REPLY_CONST("response size", response_size, REP_DIGEST_BYTES),
                             {"response", REP_ITEM_OPAQUE16, uint32_t(offsetof(rep_reply, response)), 0, 0}};
const rep_item kReply16[] = {REPLY_WORD("status", status), {"digests", REP_ITEM_DATA, 0, 0, 0}};

#define N(a) int(sizeof(a) / sizeof((a)[0]))
// rep_proc indexes this table by procedure number, so the rows must stay in number order without
// gaps. After the argument count comes how many arguments form the head, and the last column is
// the number of words in the short reply. In 14, for example, the head is the four words and the
// challenge is left for the second read.
const rep_proc_desc kProcs[] = {
    {SANREP_ROLE_REVERSAL, "role_reversal", kArgs10, N(kArgs10), 2, kReply10, N(kReply10), 1},
    {SANREP_GET_REPLICA_STATUS, "get_replica_status", kArgs11, N(kArgs11), 1, kReply10, N(kReply10), 4},
    {SANREP_START_REPLICATION, "start_replication", kArgs12, N(kArgs12), 5, kReply12, N(kReply12), 2},
    {SANREP_WRITE_REPLICA, "write_replica", kArgs13, N(kArgs13), 3, kReplyZero, N(kReplyZero), 2},
    {SANREP_VALIDATE_SECTORS, "validate_sectors", kArgs14, N(kArgs14), 4, kReply14, N(kReply14), 1},
    {SANREP_SYNC_REPLICA, "sync_replica", nullptr, 0, 0, kReplyStatus, 1, 1},
    {SANREP_READ_MICROSCAN, "read_microscan", kArgs16, N(kArgs16), 4, kReply16, N(kReply16), 1},
    {SANREP_WRITE_MICROSCAN, "write_microscan", kArgs17, N(kArgs17), 4, kReplyZero, N(kReplyZero), 2},
    {SANREP_STOP_REPLICATION, "SANREP_STOP_REPLICATION", nullptr, 0, 0, nullptr, 0, 0},
};
#undef N

uint32_t *word_at(void *rec, const rep_item &it) {
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(rec) + it.offset);
}
const uint32_t *word_at(const void *rec, const rep_item &it) {
    return reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(rec) + it.offset);
}
uint8_t *bytes_at(void *rec, const rep_item &it) {
    return static_cast<uint8_t *>(rec) + it.offset;
}
const uint8_t *bytes_at(const void *rec, const rep_item &it) {
    return static_cast<const uint8_t *>(rec) + it.offset;
}

int put_done(const XDRPUT *x) {
    return x->bError ? -12 : 0;
}

// The words and opaques of the arguments; the data item goes through put_data.
template <class PutData>
int put_args(XDRPUT *x, uint32_t proc, const rep_args *a, PutData put_data) {
    const rep_proc_desc *d = rep_proc(proc);
    if (!d || !a) return -22;
    for (int i = 0; i < d->nargs; ++i) {
        const rep_item &it = d->args[i];
        int ok = 1;
        switch (it.kind) {
            case REP_ITEM_WORD:
                ok = XDR_putlong(x, *word_at(a, it));
                break;
            case REP_ITEM_OPAQUE16:
                ok = XDR_putbytes(x, 16, bytes_at(a, it));
                break;
            case REP_ITEM_DATA: {
                // Passed on unchanged, so absent data (-22) stays distinct from a put that failed
                // (-12).
                int rc = put_data();
                if (rc) return rc;
                break;
            }
        }
        if (!ok) return -12;
    }
    return put_done(x);
}

// The data length the words announce where they fix it (10 and compressed 13); 0 means any.
bool data_len_ok(uint32_t proc, const rep_args *a, uint32_t len) {
    // For 10 the map size word must match, so 4096 announced with 4095 bytes of data is refused
    // before the first word is written.
    if (proc == SANREP_ROLE_REVERSAL) return len == a->map_size;
    if (proc == SANREP_WRITE_REPLICA && a->compressed_len) return len == a->compressed_len;
    return true;
}

}  // namespace

const rep_proc_desc *rep_proc(uint32_t proc) {
    if (proc < SANREP_FIRST_PROC || proc > SANREP_LAST_PROC) return nullptr;
    // Only the bounds check above guards the index; callers take null as an unknown procedure and
    // refuse it.
    return &kProcs[proc - SANREP_FIRST_PROC];
}

const char *rep_mode_name(uint32_t mode) {
    switch (mode) {
        case REP_MODE_NORMAL:
            return "normal replication";
        case REP_MODE_SYNC_ONLY:
            return "sync-only";
        case REP_MODE_RESCAN:
            return "scanning";
        case REP_MODE_UMAP_EXCHANGE:
            return "umap exchange";
        default:
            return "unknown mode";
    }
}

std::string rep_status_text(int status) {
    // Linux errno names 1 to 57 (41 and 58 are unused there); the kernel's own spelling.
    static const char *const kErrno[58] = {
        nullptr,        "EPERM",  "ENOENT",  "ESRCH",     "EINTR",   "EIO",    "ENXIO",   "E2BIG",  "ENOEXEC",
        "EBADF",        "ECHILD", "EAGAIN",  "ENOMEM",    "EACCES",  "EFAULT", "ENOTBLK", "EBUSY",  "EEXIST",
        "EXDEV",        "ENODEV", "ENOTDIR", "EISDIR",    "EINVAL",  "ENFILE", "EMFILE",  "ENOTTY", "ETXTBSY",
        "EFBIG",        "ENOSPC", "ESPIPE",  "EROFS",     "EMLINK",  "EPIPE",  "EDOM",    "ERANGE", "EDEADLK",
        "ENAMETOOLONG", "ENOLCK", "ENOSYS",  "ENOTEMPTY", "ELOOP",   nullptr,  "ENOMSG",  "EIDRM",  "ECHRNG",
        "EL2NSYNC",     "EL3HLT", "EL3RST",  "ELNRNG",    "EUNATCH", "ENOCSI", "EL2HLT",  "EBADE",  "EBADR",
        "EXFULL",       "ENOANO", "EBADRQC", "EBADSLT",
    };
    // The SAN RPC layer's codes -1000 to -1015.
    static const char *const kSanrpc[16] = {
        "ENOTINIT",          "EEXISTED",         "ENOCHANNEL",    "EDISCONNECTED",
        "EALREADYLISTENING", "EWRONGSERVERTYPE", "ENOLISTENER",   "EBADHANDLE",
        "ENOTCONNECTING",    "ENOMORESEND",      "ENOTCONNECTED", "ENETWORKDOWN",
        "ENETWORKRST",       "EPENDING",         "ENOMEMORY",     "EAPISHUTDOWN",
    };
    // The two gaps hold null and fall through, so -22 gives -EINVAL while -41 is left to the tests
    // below.
    if (status < 0 && status >= -57 && kErrno[-status]) return std::string("-") + kErrno[-status];
    if (status == REP_EREPNOTSYNC) return "-EREPNOTSYNC";
    // The index counts down from -1000: -1003 gives element 3, EDISCONNECTED. These names carry no
    // minus sign.
    if (status <= -1000 && status >= -1015) return kSanrpc[-1000 - status];
    if (status == 110) return "ETIMEDOUT";
    if (status == -1017) return "ECANCELLED";
    return std::to_string(status);
}

// ---- arguments ----------------------------------------------------------------------------------

int rep_put_args(XDRPUT *x, uint32_t proc, const rep_args *a, const void *data, uint32_t data_len) {
    // Runs before anything is put, so a length mismatch leaves the writer untouched. A null record
    // skips it and is refused by put_args.
    if (a && !data_len_ok(proc, a, data_len)) return -22;
    return put_args(x, proc, a, [&]() -> int {
        // Comes before the null check, so a caller without data may pass null with length 0. For a
        // procedure without a data item this function never runs and the data is ignored.
        if (data_len == 0) return 0;
        if (!data) return -22;
        return XDR_putmembuf(x, data_len, data) ? 0 : -12;
    });
}

int rep_put_args_list(XDRPUT *x, uint32_t proc, const rep_args *a, const SIODATALIST *data) {
    if (!a || !data || !data_len_ok(proc, a, data->nTotSize)) return -22;
    return put_args(x, proc, a, [&]() -> int {
        for (const SIODATALISTELEMENT *e = data->Head; e; e = e->Next)
            if (e->nSize && !XDR_putmembuf(x, e->nSize, e->pSegment)) return -12;
        return 0;
    });
}

int rep_get_args(XDRSIO *xs, uint32_t proc, rep_args *a, rep_args_part part, const char **missing) {
    const rep_proc_desc *d = rep_proc(proc);
    if (!d || !a) return -22;
    // The head must be read before the rest, since both calls read on from where the stream
    // stands. For 14 the first call takes items 0 to 3 and the second takes item 4, the challenge.
    // For 13 the second call finds only data and returns 0 having read nothing.
    const int from = part == REP_ARGS_HEAD ? 0 : d->head;
    const int to = part == REP_ARGS_HEAD ? d->head : d->nargs;
    for (int i = from; i < to; ++i) {
        const rep_item &it = d->args[i];
        // Data is the last item in each table that has it, so no word or opaque is skipped by
        // leaving the loop.
        if (it.kind == REP_ITEM_DATA) break;  // the handler reads the data itself
        int ok;
        if (it.kind == REP_ITEM_WORD) {
            uint32_t *w = word_at(a, it);
            ok = XDR_getlong(xs, w) && *w >= it.min && *w <= it.max;
        } else {
            ok = XDR_getbytes(xs, 16, bytes_at(a, it));
        }
        if (!ok) {
            if (missing) *missing = it.name;
            tlog_msg(2, "%s, argument %s is missing or out of range", d->name, it.name);
            return SANRPC_GARBAGE_ARGS;
        }
    }
    return 0;
}

// ---- replies ------------------------------------------------------------------------------------

int rep_put_reply(XDRPUT *x, uint32_t proc, const rep_reply *r, const void *digests, uint32_t digest_len) {
    // Writes the full form whatever the status is; rep_put_short_reply makes the short one.
    // Digests go out only with status 0 and a length other than 0.
    const rep_proc_desc *d = rep_proc(proc);
    if (!d || !r) return -22;
    for (int i = 0; i < d->nreply; ++i) {
        const rep_item &it = d->reply[i];
        int ok = 1;
        if (it.kind == REP_ITEM_WORD)
            ok = XDR_putlong(x, it.min == it.max ? it.min : *word_at(r, it));
        else if (it.kind == REP_ITEM_OPAQUE16)
            ok = XDR_putbytes(x, 16, bytes_at(r, it));
        else if (r->status == 0 && digest_len)
            ok = digests ? XDR_putbytes(x, digest_len, digests) : 0;
        // A null digest pointer sets ok to 0 without touching the writer, so bError tells a failed
        // put (-12) from a bad argument (-22).
        if (!ok) return x->bError ? -12 : -22;
    }
    return put_done(x);
}

int rep_put_short_reply(XDRPUT *x, uint32_t proc, int32_t status) {
    const rep_proc_desc *d = rep_proc(proc);
    if (!d) return -22;
    // Words after the status are zeros: 11 sends the status and three zeros, 13 the status and
    // one, 14 the status alone. The stop procedure has no reply words, so nothing is written for
    // it.
    for (int i = 0; i < d->short_words; ++i)
        if (!XDR_putlong(x, i == 0 ? uint32_t(status) : 0)) return -12;
    return put_done(x);
}

XDRPARSE_RESULT rep_parse_reply(XDRPARSER *p, uint32_t proc, rep_reply *r, uint8_t *digests,
                                uint32_t digest_cap) {
    const rep_proc_desc *d = rep_proc(proc);
    if (!d || !r) return XDRPARSE_ERROR;
    // UserState is the index of the item in progress and lives in the parser, so when bytes run
    // out the function returns and a later call with the same record and buffer resumes there. It
    // has to be 0 when a reply starts.
    while (p->UserState < uint32_t(d->nreply)) {
        const rep_item &it = d->reply[p->UserState];
        // Tested between the status word and the second item, where an exhausted fragment means
        // that the sender stopped after the status.
        if (p->UserState == 1 && d->short_words == 1 && p->cbFragRemain == 0) {
            r->full = 0;  // the short form of 10, 14 and 16: the status word alone
            return XDRPARSE_COMPLETE;
        }
        XDRPARSE_RESULT res;
        if (it.kind == REP_ITEM_WORD) {
            res = XDRPARSE_getlong(p, word_at(r, it));
        } else if (it.kind == REP_ITEM_OPAQUE16) {
            res = XDRPARSE_getbytes(p, bytes_at(r, it), 16);
        } else {
            // Fixed at the item's first piece: what is left of the record, as far as the room goes.
            if (p->ParsingState == XDRPARSING_NONE)
                r->digest_len = digests ? std::min(p->cbFragRemain, digest_cap) & ~3u : 0;
            res = XDRPARSE_getbytes(p, digests, r->digest_len);
        }
        if (res != XDRPARSE_COMPLETE) return res;
        if (p->UserState >= 1) r->full = 1;
        ++p->UserState;
    }
    return XDRPARSE_COMPLETE;
}

// ---- digests and challenges ---------------------------------------------------------------------

int rep_client_keys(SANRPC_HANDLE handle, uint8_t keys[REP_KEY_BYTES]) {
    // One key goes to the start of the array and the other 16 bytes further on. rep_digest_begin
    // hashes the array as a whole, so their order is part of the digest.
    return SANRPCClientGetMacKeys(handle, keys, keys + 16);
}

int rep_server_keys(SANRPC_HANDLE hConn, uint8_t keys[REP_KEY_BYTES]) {
    return SANRPCServerGetMacKeys(hConn, keys, keys + 16);
}

// The order keys, challenge, data is what both ends must share. Starting both digest functions
// here makes a list and a flat buffer with the same bytes give the same result.
void rep_digest_begin(md5_state *st, const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16]) {
    brevan_md5(st, nullptr, 0);
    brevan_md5(st, const_cast<uint8_t *>(keys), REP_KEY_BYTES);
    brevan_md5(st, const_cast<uint8_t *>(challenge), 16);
}

void rep_digest(const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16], const void *data,
                uint32_t len, uint8_t out[16]) {
    md5_state st;
    rep_digest_begin(&st, keys, challenge);
    if (len) brevan_md5(&st, const_cast<void *>(data), len);
    brevan_md5(&st, out, 0);
}

int rep_digest_list(const uint8_t keys[REP_KEY_BYTES], const uint8_t challenge[16], const SIODATALIST *list,
                    uint32_t offset, uint32_t len, uint8_t out[16]) {
    // Widened to 64 bits because a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would come out as 0x10
    // and pass.
    if (!list || uint64_t(offset) + len > list->nTotSize) return -22;
    md5_state st;
    rep_digest_begin(&st, keys, challenge);
    SIODATAPTR ptr;
    SIODATALIST_InitPointer(const_cast<SIODATALIST *>(list), &ptr);
    SIODATALIST_AdvancePointer(&ptr, offset);
    while (len) {
        uint32_t n = 0;
        void *seg = SIODATALIST_GetPointer(&ptr, &n);
        // An empty piece would leave len unchanged and loop for ever, so it ends the call with out
        // unwritten.
        if (!seg || n == 0) return -22;
        // The last piece may reach past the range. With 1024-byte segments, offset 1000 and length
        // 600 hash 24 bytes and then 576.
        n = std::min(n, len);
        brevan_md5(&st, seg, n);
        SIODATALIST_AdvancePointer(&ptr, n);
        len -= n;
    }
    brevan_md5(&st, out, 0);
    return 0;
}

void rep_challenge_init(rep_challenge *g, const uint8_t keys[REP_KEY_BYTES]) {
    qlnrpc::permutation_cipher_init(&g->rc4, int(REP_KEY_BYTES), keys);
}

void rep_challenge_next(rep_challenge *g, uint8_t challenge[16]) {
    // Each call takes the next 16 bytes of the generator, so a challenge depends on how many were
    // drawn before. Nothing here locks the state, so callers sharing one must take turns.
    for (int i = 0; i < 16; ++i) challenge[i] = qlnrpc::permutation_cipher_next(&g->rc4);
}

// ---- the replica status block -------------------------------------------------------------------

void rep_status_block_put(uint8_t *block, uint32_t size, const rep_status_block &b) {
    // The block must have at least 16 bytes, because four words are stored after the clearing
    // without a look at size. They are little-endian on any host, and the rest of the block stays
    // zero.
    memset(block, 0, size);
    store_le32(block, REP_STATUS_SIG);
    store_le32(block + 4, uint32_t(b.state));
    store_le32(block + 8, b.tv_sec);
    store_le32(block + 12, b.tv_usec);
}

int rep_status_block_get(const uint8_t *block, uint32_t size, rep_status_block *b) {
    if (!block || size < 16) return REP_BLOCK_NONE;
    // The signature shows the byte order the block was written in, and the same loader then reads
    // the other words. Blocks from rep_status_block_put come back as REP_BLOCK_LSB. Without a
    // signature in either order, b is left untouched.
    uint32_t (*load)(const void *) = nullptr;
    int kind = REP_BLOCK_NONE;
    if (load_le32(block) == REP_STATUS_SIG) {
        load = load_le32;
        kind = REP_BLOCK_LSB;
    } else if (load_be32(block) == REP_STATUS_SIG) {
        load = load_be32;
        kind = REP_BLOCK_MSB;
    } else {
        return REP_BLOCK_NONE;
    }
    b->state = int32_t(load(block + 4));
    b->tv_sec = load(block + 8);
    b->tv_usec = load(block + 12);
    return kind;
}

// ---- program 6 ----------------------------------------------------------------------------------

namespace {

void put_rec(uint8_t *p, const rep_status_rec &r) {
    // This order is the record's layout on the wire and must match the offsets in
    // rep_get_get_answer: state at 4, mode at 16, tv_usec at 28.
    const uint32_t w[8] = {r.vdev, uint32_t(r.state), r.delta,  r.deltaSent,
                           r.mode, r.startTime,       r.tv_sec, r.tv_usec};
    for (int i = 0; i < 8; ++i) store_le32(p + 4 * i, w[i]);
}

}  // namespace

void rep_put_get_request(uint8_t out[REP_GET_REQ_SIZE], uint32_t vdev) {
    store_le32(out, vdev);
}

void rep_put_get_answer(uint8_t out[REP_GET_ANSWER_SIZE], int32_t retcode, const rep_status_rec &r) {
    store_le32(out, uint32_t(retcode));
    put_rec(out + 4, r);
}

void rep_get_get_answer(const uint8_t in[REP_GET_ANSWER_SIZE], int32_t *retcode, rep_status_rec *r) {
    *retcode = int32_t(load_le32(in));
    const uint8_t *p = in + 4;
    r->vdev = load_le32(p);
    r->state = int32_t(load_le32(p + 4));
    r->delta = load_le32(p + 8);
    r->deltaSent = load_le32(p + 12);
    r->mode = load_le32(p + 16);
    r->startTime = load_le32(p + 20);
    r->tv_sec = load_le32(p + 24);
    r->tv_usec = load_le32(p + 28);
}

void rep_put_set_request(uint8_t out[REP_SET_REQ_SIZE], uint32_t mask, const rep_status_rec &r) {
    store_le32(out, mask);
    put_rec(out + 4, r);
}

void rep_put_done(uint8_t out[REP_DONE_SIZE], int32_t status, uint32_t mode, uint32_t vdev) {
    store_le32(out, uint32_t(status));
    store_le32(out + 4, mode);
    store_le32(out + 8, vdev);
}

void rep_put_log(uint8_t out[REP_LOG_SIZE], uint32_t vdev, int32_t kbytes, int32_t seconds,
                 int32_t end_time) {
    // The third word is always 0. Negative values keep their bits through the cast, so a reader
    // gets them back as int32_t.
    const uint32_t w[6] = {
        vdev, REP_LOG_EVENT_ID, 0, uint32_t(kbytes), uint32_t(seconds), uint32_t(end_time)};
    for (int i = 0; i < 6; ++i) store_le32(out + 4 * i, w[i]);
}

int rep_send_done(int32_t status, uint32_t mode, uint32_t vdev) {
    uint8_t rec[REP_DONE_SIZE];
    rep_put_done(rec, status, mode, vdev);
    // A nonzero return counts as success. Each failure becomes -12, so a caller cannot tell one
    // cause from another.
    return zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_DONE, rec, REP_DONE_SIZE, nullptr,
                                     nullptr, 0, REP_STATUS_CALL_SECONDS)
               ? 0
               : -12;
}

int rep_send_log(uint32_t vdev, int32_t kbytes, int32_t seconds, int32_t end_time) {
    uint8_t rec[REP_LOG_SIZE];
    rep_put_log(rec, vdev, kbytes, seconds, end_time);
    return zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_LOG_SETSTATUS, rec, REP_LOG_SIZE,
                                     nullptr, nullptr, 0, REP_STATUS_CALL_SECONDS)
               ? 0
               : -12;
}

// ---- kernel timers ------------------------------------------------------------------------------

int rep_timer_add(rep_ktimer *t, void (*fn)(unsigned long), unsigned long data) {
    t->timer.function = fn;
    t->timer.data = data;
    t->timer.expires = uint32_t(replication_timeout_val.load());
    brevan_add_timer_req r{nullptr, &t->timer, replication_timeout_val_jiffies};
    int rc = ioctl_add_timer(&r);
    if (rc < 0) {
        // With a null handle rep_timer_mod answers -EINVAL and rep_timer_del returns 0 without a
        // call, so both may still be used after a failed start.
        t->handle = nullptr;
        tlog_msg(0, "BREVAN_INIT_ADD_TIMER failed iRet=%d. Err=%s, Timer not started", rc, strerror(-rc));
        return rc;
    }
    t->handle = r.handle;
    tlog_msg(3, "replication timer %p armed for %u ticks (timeout %d ms)", t->handle,
             replication_timeout_val_jiffies, replication_timeout_val.load());
    return 0;
}

int rep_timer_mod(rep_ktimer *t) {
    t->timer.expires = uint32_t(replication_timeout_val.load());
    // Only the time is renewed; the function and data set by rep_timer_add stay. A failure keeps
    // the handle, so the timer can still be deleted.
    brevan_mod_timer_req r{t->handle, replication_timeout_val_jiffies};
    int rc = t->handle ? ioctl_mod_timer(&r) : -EINVAL;
    if (rc < 0) tlog_msg(0, "BREVAN_MOD_TIMER failed iRet=%d. Err=%s, Timer not modified", rc, strerror(-rc));
    return rc < 0 ? rc : 0;
}

int rep_timer_del(rep_ktimer *t) {
    if (!t->handle) return 0;
    brevan_del_timer_req r{t->handle, 0};
    // Cleared after the request has copied it and before the call, so a second delete returns 0
    // without reaching the kernel, even when this one fails.
    t->handle = nullptr;
    int rc = ioctl_del_timer(&r);
    if (rc < 0) {
        tlog_msg(0, "BREVAN_DEL_TIMER failed iRet=%d. Err=%s, Timer not deleted", rc, strerror(-rc));
        return rc;
    }
    return r.status ? 1 : 0;
}
