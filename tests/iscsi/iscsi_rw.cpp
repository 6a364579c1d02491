// Test initiator on libiscsi: writes a file to a LUN in pieces of a chosen size and reads it back,
// or checks the status a write gets. Usage:
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN write LBA FILE PIECE_BLOCKS [r2t]
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN read LBA NBLOCKS PIECE_BLOCKS OUTFILE
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN write-status LBA      (prints "status key asc")
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN reserve-conflict OTHER_INITIATOR
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN readcapacity16               (prints "status key asc")
//   iscsi_rw URL-PORTAL TARGET INITIATOR LUN tmf     (prints the responses to ABORT TASK of a running
//                                                    READ(10), LOGICAL UNIT RESET, TARGET WARM RESET)
// "r2t" asks for InitialR2T=Yes and no immediate data, so every byte is solicited. In the environment,
// ISCSI_RW_USER and ISCSI_RW_SECRET log in with CHAP, ISCSI_RW_DIGEST=crc32c asks for header digests.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *g_portal, *g_target;
int g_lun;

iscsi_context *open_session(const char *initiator, bool r2t) {
    iscsi_context *s = iscsi_create_context(initiator);
    if (!s) return nullptr;
    iscsi_set_targetname(s, g_target);
    iscsi_set_session_type(s, ISCSI_SESSION_NORMAL);
    const char *digest = getenv("ISCSI_RW_DIGEST");
    iscsi_set_header_digest(s, digest && !strcmp(digest, "crc32c") ? ISCSI_HEADER_DIGEST_CRC32C
                                                                   : ISCSI_HEADER_DIGEST_NONE_CRC32C);
    const char *user = getenv("ISCSI_RW_USER"), *secret = getenv("ISCSI_RW_SECRET");
    if (user && secret) iscsi_set_initiator_username_pwd(s, user, secret);
    if (r2t) {
        iscsi_set_initial_r2t(s, ISCSI_INITIAL_R2T_YES);
        iscsi_set_immediate_data(s, ISCSI_IMMEDIATE_DATA_NO);
    }
    if (iscsi_full_connect_sync(s, g_portal, g_lun) != 0) {
        fprintf(stderr, "login as %s: %s\n", initiator, iscsi_get_error(s));
        iscsi_destroy_context(s);
        return nullptr;
    }
    return s;
}

void close_session(iscsi_context *s) {
    iscsi_logout_sync(s);
    iscsi_destroy_context(s);
}

// Status of the task and frees it; -1 when the command did not complete at all.
int status_of(iscsi_context *s, scsi_task *t, const char *what) {
    if (!t) {
        fprintf(stderr, "%s: %s\n", what, iscsi_get_error(s));
        return -1;
    }
    int st = t->status;
    if (st != SCSI_STATUS_GOOD)
        fprintf(stderr, "%s: status 0x%x key 0x%x ascq 0x%04x\n", what, st, t->sense.key, t->sense.ascq);
    return st;
}

int block_size(iscsi_context *s) {
    scsi_task *t = iscsi_readcapacity10_sync(s, g_lun, 0, 0);
    if (status_of(s, t, "READ CAPACITY(10)") != 0) return t ? scsi_free_scsi_task(t), -1 : -1;
    auto *rc = static_cast<scsi_readcapacity10 *>(scsi_datain_unmarshall(t));
    int bs = rc ? int(rc->block_size) : -1;
    scsi_free_scsi_task(t);
    return bs;
}

int do_write(iscsi_context *s, uint32_t lba, const char *file, uint32_t piece) {
    FILE *f = fopen(file, "rb");
    if (!f) return perror(file), 1;
    std::vector<unsigned char> d;
    unsigned char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) d.insert(d.end(), b, b + n);
    fclose(f);
    int bs = block_size(s);
    if (bs <= 0 || d.size() % bs) return fprintf(stderr, "file is not whole blocks of %d\n", bs), 1;
    uint32_t blocks = uint32_t(d.size() / bs);
    for (uint32_t at = 0; at < blocks; at += piece) {
        uint32_t k = std::min(piece, blocks - at);
        scsi_task *t =
            iscsi_write10_sync(s, g_lun, lba + at, d.data() + size_t(at) * bs, k * bs, bs, 0, 0, 0, 0, 0);
        int st = status_of(s, t, "WRITE(10)");
        if (t) scsi_free_scsi_task(t);
        if (st != 0) return 1;
    }
    return 0;
}

int do_read(iscsi_context *s, uint32_t lba, uint32_t blocks, uint32_t piece, const char *out) {
    int bs = block_size(s);
    if (bs <= 0) return 1;
    FILE *f = fopen(out, "wb");
    if (!f) return perror(out), 1;
    int rc = 0;
    for (uint32_t at = 0; at < blocks && !rc; at += piece) {
        uint32_t k = std::min(piece, blocks - at);
        scsi_task *t = iscsi_read10_sync(s, g_lun, lba + at, k * bs, bs, 0, 0, 0, 0, 0);
        if (status_of(s, t, "READ(10)") != 0 || t->datain.size != int(k * bs)) {
            if (t) fprintf(stderr, "READ(10) at %u: %d bytes\n", lba + at, t->datain.size);
            rc = 1;
        } else if (fwrite(t->datain.data, 1, t->datain.size, f) != size_t(t->datain.size)) {
            rc = 1;
        }
        if (t) scsi_free_scsi_task(t);
    }
    fclose(f);
    return rc;
}

int print_status(scsi_task *t) {
    printf("0x%x 0x%x 0x%02x\n", t->status, t->sense.key, (t->sense.ascq >> 8) & 0xFF);
    scsi_free_scsi_task(t);
    return 0;
}

int do_readcapacity16(iscsi_context *s) {
    scsi_task *t = iscsi_readcapacity16_sync(s, g_lun);
    if (!t) return fprintf(stderr, "READ CAPACITY(16): %s\n", iscsi_get_error(s)), 1;
    return print_status(t);
}

int do_write_status(iscsi_context *s, uint32_t lba) {
    int bs = block_size(s);
    if (bs <= 0) return 1;
    std::vector<unsigned char> d(bs, 0xA5);
    scsi_task *t = iscsi_write10_sync(s, g_lun, lba, d.data(), bs, bs, 0, 0, 0, 0, 0);
    if (!t) return fprintf(stderr, "WRITE(10): %s\n", iscsi_get_error(s)), 1;
    return print_status(t);
}

// This session reserves the LUN; the other initiator's READ(10) then meets a conflict.
int do_reserve_conflict(iscsi_context *s, const char *other) {
    scsi_task *t = iscsi_reserve6_sync(s, g_lun);
    int st = status_of(s, t, "RESERVE(6)");
    if (t) scsi_free_scsi_task(t);
    if (st != 0) return 1;
    iscsi_context *o = open_session(other, false);
    if (!o) return 1;
    t = iscsi_read10_sync(o, g_lun, 0, 512, 512, 0, 0, 0, 0, 0);
    st = t ? t->status : -1;
    if (t) scsi_free_scsi_task(t);
    int rc = st == SCSI_STATUS_RESERVATION_CONFLICT ? 0 : 1;
    if (rc) fprintf(stderr, "the other initiator's READ(10) got status 0x%x\n", st);
    t = iscsi_release6_sync(s, g_lun);
    if (status_of(s, t, "RELEASE(6)") != 0) rc = 1;
    if (t) scsi_free_scsi_task(t);
    t = iscsi_read10_sync(o, g_lun, 0, 512, 512, 0, 0, 0, 0, 0);
    if (status_of(o, t, "READ(10) after RELEASE(6)") != 0) rc = 1;
    if (t) scsi_free_scsi_task(t);
    close_session(o);
    return rc;
}

struct tmf_wait {
    bool done = false;
    int status = -1;
    uint32_t response = 0xFF;
};

void tmf_done(iscsi_context *, int status, void *command_data, void *user) {
    auto *w = static_cast<tmf_wait *>(user);
    w->done = true;
    w->status = status;
    if (status == SCSI_STATUS_GOOD && command_data) w->response = *static_cast<uint32_t *>(command_data);
}

// Runs the session's events until *done (or 10 s of silence).
bool service_until(iscsi_context *s, const bool *done) {
    while (!*done) {
        pollfd p{iscsi_get_fd(s), short(iscsi_which_events(s)), 0};
        if (poll(&p, 1, 10000) <= 0 || iscsi_service(s, p.revents) < 0) return false;
    }
    return true;
}

struct read_wait {
    int answers = 0;
    int status = -1;
};
void read_done(iscsi_context *, int status, void *command_data, void *user) {
    auto *w = static_cast<read_wait *>(user);
    w->answers++;
    w->status = status;
    if (command_data) scsi_free_scsi_task(static_cast<scsi_task *>(command_data));
}

// ABORT TASK of a READ(10) on its way (function complete, or no such task when it had finished),
// then the two resets; the session must go on afterwards.
int do_tmf(iscsi_context *s) {
    read_wait rd;
    scsi_task *t = iscsi_read10_task(s, g_lun, 0, 8u << 20, 512, 0, 0, 0, 0, 0, read_done, &rd);
    if (!t) return fprintf(stderr, "READ(10): %s\n", iscsi_get_error(s)), 1;
    while (iscsi_out_queue_length(s) > 0) {  // the command is on the wire
        pollfd p{iscsi_get_fd(s), short(iscsi_which_events(s)), 0};
        if (poll(&p, 1, 10000) <= 0 || iscsi_service(s, p.revents) < 0) return 1;
    }
    tmf_wait w[3];
    if (iscsi_task_mgmt_abort_task_async(s, t, tmf_done, &w[0]) != 0 || !service_until(s, &w[0].done))
        return 1;
    if (iscsi_task_mgmt_lun_reset_async(s, uint32_t(g_lun), tmf_done, &w[1]) != 0 ||
        !service_until(s, &w[1].done))
        return 1;
    if (iscsi_task_mgmt_target_warm_reset_async(s, tmf_done, &w[2]) != 0 || !service_until(s, &w[2].done))
        return 1;
    if (rd.answers != 1)
        return fprintf(stderr, "the aborted READ(10) was answered %d times\n", rd.answers), 1;
    // The resets' unit attention, then a read that works.
    scsi_task *u = iscsi_testunitready_sync(s, g_lun);
    if (u) scsi_free_scsi_task(u);
    u = iscsi_read10_sync(s, g_lun, 0, 4096, 512, 0, 0, 0, 0, 0);
    int st = status_of(s, u, "READ(10) after the resets");
    if (u) scsi_free_scsi_task(u);
    printf("%u %u %u\n", w[0].response, w[1].response, w[2].response);
    return st == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) return fprintf(stderr, "usage: see the source\n"), 2;
    g_portal = argv[1];
    g_target = argv[2];
    g_lun = atoi(argv[4]);
    std::string mode = argv[5];
    bool r2t = mode == "write" && argc > 9 && std::string(argv[9]) == "r2t";
    iscsi_context *s = open_session(argv[3], r2t);
    if (!s) return 1;
    int rc = 2;
    if (mode == "write" && argc >= 9)
        rc = do_write(s, uint32_t(strtoul(argv[6], nullptr, 0)), argv[7],
                      uint32_t(strtoul(argv[8], nullptr, 0)));
    else if (mode == "read" && argc >= 10)
        rc = do_read(s, uint32_t(strtoul(argv[6], nullptr, 0)), uint32_t(strtoul(argv[7], nullptr, 0)),
                     uint32_t(strtoul(argv[8], nullptr, 0)), argv[9]);
    else if (mode == "write-status" && argc >= 7)
        rc = do_write_status(s, uint32_t(strtoul(argv[6], nullptr, 0)));
    else if (mode == "readcapacity16")
        rc = do_readcapacity16(s);
    else if (mode == "tmf")
        rc = do_tmf(s);
    else if (mode == "reserve-conflict" && argc >= 7)
        rc = do_reserve_conflict(s, argv[6]);
    close_session(s);
    return rc;
}
