// Throughput of an iSCSI LUN through libiscsi: READ(10)s or WRITE(10)s of a fixed size kept in flight
// for a fixed time, one after the other (wrapping at the end of the LUN) or at random places (aligned
// to the request size, the same sequence each run). Prints the MB/s on one line.
//   iscsi_seqperf read|write|randread ISCSI-URL INITIATOR BLOCKS_PER_REQUEST IN_FLIGHT SECONDS
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Shared by main and the completion callback without locks: done runs on main's thread, from
// inside iscsi_service.
struct run {
    iscsi_context *s = nullptr;
    int lun = 0;
    uint32_t block = 512, per = 0;
    uint64_t blocks = 0, next = 0, bytes = 0;
    int in_flight = 0, errors = 0;
    bool stop = false, write = false, random = false;
    std::mt19937_64 rng{20240101};
    // One buffer serves every write in flight, so it must keep its size and place until the last
    // one completes.
    std::vector<unsigned char> data;
};

void issue(run *r);

// Each good completion issues its own successor, which holds the depth main started with. After
// stop or a first error nothing is reissued, so in_flight drains to 0 and main's loop ends.
void done(iscsi_context *, int status, void *command_data, void *user) {
    auto *r = static_cast<run *>(user);
    auto *t = static_cast<scsi_task *>(command_data);
    r->in_flight--;
    if (status == SCSI_STATUS_GOOD)
        r->bytes += uint64_t(r->per) * r->block;
    else
        r->errors++;
    if (t) scsi_free_scsi_task(t);
    if (!r->stop && r->errors == 0) issue(r);
}

void issue(run *r) {
    // Picks one of the whole slots: with 1000 blocks and 128 per request there are 7, so starts
    // run from 0 to 768.
    if (r->random) r->next = r->rng() % (r->blocks / r->per) * r->per;
    // In the same example a sequential run wraps after the request at 768, since 896 + 128 exceeds
    // 1000; the last 104 blocks are not touched.
    if (r->next + r->per > r->blocks) r->next = 0;
    uint32_t len = r->per * r->block;
    scsi_task *t = r->write ? iscsi_write10_task(r->s, r->lun, uint32_t(r->next), r->data.data(), len,
                                                 int(r->block), 0, 0, 0, 0, 0, done, r)
                            : iscsi_read10_task(r->s, r->lun, uint32_t(r->next), len, int(r->block), 0, 0, 0,
                                                0, 0, done, r);
    // Nothing was queued, so done will not run for this request and in_flight must not grow.
    if (!t) {
        r->errors++;
        return;
    }
    r->next += r->per;
    r->in_flight++;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7)
        return fprintf(stderr, "usage: iscsi_seqperf read|write|randread URL INITIATOR BLOCKS IN_FLIGHT SECONDS\n"), 2;
    run r;
    r.write = std::string(argv[1]) == "write";
    r.random = std::string(argv[1]) == "randread";
    // From here argv[1] is the URL, argv[2] the initiator and argv[3] to argv[5] the numbers.
    ++argv;
    r.s = iscsi_create_context(argv[2]);
    iscsi_url *url = r.s ? iscsi_parse_full_url(r.s, argv[1]) : nullptr;
    if (!url) return fprintf(stderr, "bad URL %s\n", argv[1]), 1;
    iscsi_set_targetname(r.s, url->target);
    iscsi_set_session_type(r.s, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(r.s, ISCSI_HEADER_DIGEST_NONE);
    r.lun = url->lun;
    if (iscsi_full_connect_sync(r.s, url->portal, url->lun) != 0)
        return fprintf(stderr, "login: %s\n", iscsi_get_error(r.s)), 1;
    iscsi_destroy_url(url);
    scsi_task *t = iscsi_readcapacity10_sync(r.s, r.lun, 0, 0);
    if (t && t->status == SCSI_STATUS_GOOD) {  // a unit attention first
        auto *rc = static_cast<scsi_readcapacity10 *>(scsi_datain_unmarshall(t));
        r.block = rc->block_size;
        // The target reports the address of its last block, so the count is one more.
        r.blocks = uint64_t(rc->lba) + 1;
    } else {
        if (t) scsi_free_scsi_task(t);
        t = iscsi_readcapacity10_sync(r.s, r.lun, 0, 0);
        if (!t || t->status != SCSI_STATUS_GOOD) return fprintf(stderr, "READ CAPACITY(10) failed\n"), 1;
        auto *rc = static_cast<scsi_readcapacity10 *>(scsi_datain_unmarshall(t));
        r.block = rc->block_size;
        r.blocks = uint64_t(rc->lba) + 1;
    }
    // The unmarshalled capacity belongs to the task, so its fields are copied out before this.
    scsi_free_scsi_task(t);
    r.per = uint32_t(atoi(argv[3]));
    int depth = atoi(argv[4]);
    double secs = atof(argv[5]);
    r.data.assign(size_t(r.per) * r.block, 0x5A);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < depth; ++i) issue(&r);
    while (r.in_flight > 0) {
        pollfd p{iscsi_get_fd(r.s), short(iscsi_which_events(r.s)), 0};
        // Ten seconds without an event ends the run as a failure, as does a poll error.
        if (poll(&p, 1, 10000) <= 0 || iscsi_service(r.s, p.revents) < 0) {
            fprintf(stderr, "service: %s\n", iscsi_get_error(r.s));
            return 1;
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= secs)
            r.stop = true;
    }
    // Taken after the drain, so the bytes of the last requests and the time they needed both
    // count.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    iscsi_logout_sync(r.s);
    iscsi_destroy_context(r.s);
    if (r.errors) return fprintf(stderr, "%d commands failed\n", r.errors), 1;
    printf("%.1f\n", double(r.bytes) / took / 1e6);
    return 0;
}
