// Test initiator on libiscsi for a tape drive's LUN (a tape loaded; what it writes starts where the
// tape stands, or at its beginning after a REWIND). Usage:
//   iscsi_tape URL-PORTAL TARGET INITIATOR LUN order
//       queues a WRITE(6) of one 1 MiB block and then READ POSITION, with InitialR2T and no immediate
//       data, so that READ POSITION reaches the target before the write's data; READ POSITION must
//       report the block after the write. Prints "position A, after the write B".
//   iscsi_tape URL-PORTAL TARGET INITIATOR LUN short-read
//       REWIND, a block of 1000 bytes, REWIND, READ(6) of 4096: CHECK CONDITION, NO SENSE with ILI
//       and information 3096, the block delivered and an underflow of 3096. Prints "ili 1000 3096".
//   iscsi_tape URL-PORTAL TARGET INITIATOR LUN largest
//       REWIND, WRITE(6) of the most its 24-bit length says (16 MiB less one byte), REWIND, READ(6) of
//       as much, compared. Prints "16777215 bytes read back".
// Exits 0 when the drive answered as described, 1 otherwise (with the reason on standard error).
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_lun;

struct result {
    int status = -1;  // -1: no answer
    std::vector<unsigned char> sense;
    scsi_residual resid_kind = SCSI_RESIDUAL_NO_RESIDUAL;
    size_t resid = 0;
    std::vector<unsigned char> data;  // what a read delivered
};

struct pending {
    scsi_task *task = nullptr;
    result *res = nullptr;
    bool done = false;
};

void take(scsi_task *t, int status, result *r) {
    r->status = status;
    r->resid_kind = t->residual_status;
    r->resid = t->residual;
    // On CHECK CONDITION the task's data-in holds the response's data segment: its length, then the sense.
    if (status == SCSI_STATUS_CHECK_CONDITION && t->datain.size > 2)
        r->sense.assign(t->datain.data + 2, t->datain.data + t->datain.size);
}

void on_done(iscsi_context *, int status, void *command_data, void *user) {
    auto *p = static_cast<pending *>(user);
    if (command_data) take(static_cast<scsi_task *>(command_data), status, p->res);
    p->done = true;
}

// Runs the queued commands until each is answered; false on a broken session or after 60 s.
bool run(iscsi_context *s, std::vector<pending *> q) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (auto *p : q) all &= p->done;
        if (all) return true;
        pollfd pfd{iscsi_get_fd(s), short(iscsi_which_events(s)), 0};
        if (poll(&pfd, 1, 100) < 0 || iscsi_service(s, pfd.revents) < 0) {
            fprintf(stderr, "session: %s\n", iscsi_get_error(s));
            return false;
        }
    }
    fprintf(stderr, "no answer within 60 s\n");
    return false;
}

// One command, queued; data is the write's, or room for a read of in_len bytes.
pending *queue(iscsi_context *s, std::vector<unsigned char> cdb, std::vector<unsigned char> *data,
               uint32_t in_len, result *r) {
    int dir = data && !data->empty() ? SCSI_XFER_WRITE : in_len ? SCSI_XFER_READ : SCSI_XFER_NONE;
    auto *p = new pending;
    p->res = r;
    p->task = scsi_create_task(int(cdb.size()), cdb.data(), dir,
                               dir == SCSI_XFER_WRITE ? int(data->size()) : int(in_len));
    if (in_len) {
        r->data.assign(in_len, 0);
        scsi_task_add_data_in_buffer(p->task, int(in_len), r->data.data());
    }
    iscsi_data d{dir == SCSI_XFER_WRITE ? data->size() : 0, dir == SCSI_XFER_WRITE ? data->data() : nullptr};
    if (iscsi_scsi_command_async(s, g_lun, p->task, on_done, dir == SCSI_XFER_WRITE ? &d : nullptr, p) != 0) {
        fprintf(stderr, "queueing 0x%02x: %s\n", cdb[0], iscsi_get_error(s));
        p->done = true;
    }
    return p;
}

void finish(pending *p) {
    if (p->task) scsi_free_scsi_task(p->task);
    delete p;
}

// One command, waited for.
result command(iscsi_context *s, std::vector<unsigned char> cdb, std::vector<unsigned char> *data = nullptr,
               uint32_t in_len = 0) {
    result r;
    pending *p = queue(s, std::move(cdb), data, in_len, &r);
    run(s, {p});
    finish(p);
    return r;
}

std::vector<unsigned char> cdb6(unsigned char op, uint32_t n) {
    return {op, 0, (unsigned char)(n >> 16), (unsigned char)(n >> 8), (unsigned char)n, 0};
}
const std::vector<unsigned char> kRewind = {0x01, 0, 0, 0, 0, 0};
const std::vector<unsigned char> kReadPosition = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)(i * 7 + seed + i / 4096);
    return d;
}

bool good(const result &r, const char *what) {
    if (r.status == SCSI_STATUS_GOOD) return true;
    fprintf(stderr, "%s: status %d", what, r.status);
    if (r.sense.size() >= 14)
        fprintf(stderr, ", sense %x/%02x/%02x", r.sense[2] & 0x0F, r.sense[12], r.sense[13]);
    fprintf(stderr, "\n");
    return false;
}

// The first block location of READ POSITION's short form; -1 when not answered or unknown.
long long position(const result &r) {
    if (!good(r, "READ POSITION") || r.data.size() < 20 || (r.data[0] & 0x04)) return -1;
    return (long long)r.data[4] << 24 | r.data[5] << 16 | r.data[6] << 8 | r.data[7];
}

int do_order(iscsi_context *s) {
    result r0 = command(s, kReadPosition, nullptr, 20);
    long long before = position(r0);
    if (before < 0) return 1;
    std::vector<unsigned char> block = pattern(1 << 20, 1);
    result w, rp;
    pending *pw = queue(s, cdb6(0x0A, 1 << 20), &block, 0, &w);
    pending *prp = queue(s, kReadPosition, nullptr, 20, &rp);
    bool ok = run(s, {pw, prp});
    finish(pw);
    finish(prp);
    if (!ok || !good(w, "WRITE(6)")) return 1;
    long long after = position(rp);
    printf("position %lld, after the write %lld\n", before, after);
    if (after != before + 1) {
        fprintf(stderr, "READ POSITION was not answered after the write\n");
        return 1;
    }
    return 0;
}

int do_short_read(iscsi_context *s) {
    std::vector<unsigned char> block = pattern(1000, 2);
    if (!good(command(s, kRewind), "REWIND") || !good(command(s, cdb6(0x0A, 1000), &block), "WRITE(6)") ||
        !good(command(s, kRewind), "REWIND"))
        return 1;
    result r = command(s, cdb6(0x08, 4096), nullptr, 4096);
    const std::vector<unsigned char> &k = r.sense;
    if (r.status != SCSI_STATUS_CHECK_CONDITION || k.size() < 14) {
        fprintf(stderr, "READ(6) of a shorter block: status %d with %zu sense bytes\n", r.status, k.size());
        return 1;
    }
    bool ili = (k[0] & 0x7F) == 0x70 && (k[2] & 0x2F) == 0x20, valid = k[0] & 0x80;
    long info = long(k[3]) << 24 | k[4] << 16 | k[5] << 8 | k[6];
    size_t delivered = r.resid_kind == SCSI_RESIDUAL_UNDERFLOW ? 4096 - r.resid : 4096;
    printf("%s %zu %zu\n", ili ? "ili" : "no-ili", delivered, r.resid);
    if (!ili || !valid || info != 3096 || r.resid_kind != SCSI_RESIDUAL_UNDERFLOW || r.resid != 3096 ||
        memcmp(r.data.data(), block.data(), 1000) != 0) {
        fprintf(stderr,
                "want NO SENSE with ILI, information 3096, the block and an underflow of 3096 "
                "(sense %02x %02x, information %ld, residual kind %d)\n",
                k[0], k[2], info, int(r.resid_kind));
        return 1;
    }
    return 0;
}

int do_largest(iscsi_context *s) {
    const uint32_t n = 0xFFFFFF;
    std::vector<unsigned char> block = pattern(n, 3);
    if (!good(command(s, kRewind), "REWIND") || !good(command(s, cdb6(0x0A, n), &block), "WRITE(6)") ||
        !good(command(s, kRewind), "REWIND"))
        return 1;
    result r = command(s, cdb6(0x08, n), nullptr, n);
    if (!good(r, "READ(6)")) return 1;
    if (r.resid_kind != SCSI_RESIDUAL_NO_RESIDUAL || r.data != block) {
        fprintf(stderr, "READ(6) of %u bytes: residual kind %d of %zu, data %s\n", n, int(r.resid_kind),
                r.resid, r.data == block ? "the same" : "differs");
        return 1;
    }
    printf("%u bytes read back\n", n);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: iscsi_tape URL-PORTAL TARGET INITIATOR LUN order|short-read|largest\n");
        return 2;
    }
    g_lun = atoi(argv[4]);
    std::string mode = argv[5];
    iscsi_context *s = iscsi_create_context(argv[3]);
    if (!s) return 1;
    iscsi_set_targetname(s, argv[2]);
    iscsi_set_session_type(s, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(s, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_initial_r2t(s, ISCSI_INITIAL_R2T_YES);  // every byte of a write waits for an R2T
    iscsi_set_immediate_data(s, ISCSI_IMMEDIATE_DATA_NO);
    if (iscsi_full_connect_sync(s, argv[1], g_lun) != 0) {
        fprintf(stderr, "login: %s\n", iscsi_get_error(s));
        iscsi_destroy_context(s);
        return 1;
    }
    int rc = mode == "order"        ? do_order(s)
             : mode == "short-read" ? do_short_read(s)
             : mode == "largest"    ? do_largest(s)
                                    : 2;
    if (rc == 2) fprintf(stderr, "unknown mode %s\n", mode.c_str());
    iscsi_logout_sync(s);
    iscsi_destroy_context(s);
    return rc;
}
