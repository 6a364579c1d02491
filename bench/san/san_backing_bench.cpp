// Sequential 256 KiB writes and reads through san_exec on a disk of real storage, against an anchor on
// the same storage in the same run, alternated:
//   - a tgtd LUN on 127.0.0.1: the anchor is a libiscsi loop of the same WRITE(16) and READ(16)
//     commands on its own session (target: the stand-in at >= 0.8x);
//   - a loop device: the anchor is dd with oflag=direct / iflag=direct on the same device (target:
//     >= 0.9x). The stand-in's write stream ends with SYNCHRONIZE CACHE; the device's buffer cache is
//     dropped (BLKFLSBUF) before each read.
// Needs root (losetup, tgtd). Not run by CI.
//   san_backing_bench [MiB per pass, default 256] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvtest_util.h"
#include "san.h"
#include "san_rig.h"

namespace {

// Times matched sequential streams on the same storage from two sides and prints the best rate of
// each with their ratio. main makes a private root folder, then for a loop device and after it for
// a tgtd LUN has open_san write and open a description, runs the passes of both sides round by
// round, and hands the collected rates to report. A pass yields MB/s, or 0 once a command fails,
// so a failed pass cannot win the maximum.
const uint32_t kChunk = 256 * 1024;
const uint32_t kBlock = 512;

// The steady clock does not jump when the wall clock is set, so differences of two readings are
// usable as durations.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds a 16-byte READ or WRITE command: big-endian block address in bytes 2 to 9, block count in
// bytes 10 to 13, and zero flags and control. For lba 512 and 512 blocks both fields end in 02 00.
std::vector<uint8_t> rw16(uint8_t op, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> c(16, 0);
    c[0] = op;
    store_be64(&c[2], lba);
    store_be32(&c[10], blocks);
    return c;
}

// MB/s of one pass of the stand-in over the disk; 0 on a failed command.
double standin_pass(san_t *san, bool write, uint64_t bytes, bool sync_at_end) {
    // Page-aligned, as the I/O core's buffers are.
    std::unique_ptr<uint8_t, decltype(&free)> mem(static_cast<uint8_t *>(aligned_alloc(4096, kChunk)), free);
    uint8_t *buf = mem.get();
    // The pattern is filled in before the clock starts, so only the commands are timed.
    for (size_t i = 0; i < kChunk; ++i) buf[i] = uint8_t(i * 31 + 7);
    double t0 = now_s();
    for (uint64_t off = 0; off < bytes; off += kChunk) {
        // Addresses and counts are in 512-byte blocks: the second chunk, at offset 262144, starts
        // at block 512 and is 512 blocks long. A pass of 256 MiB is 1024 such commands, one
        // outstanding at a time.
        std::vector<uint8_t> cdb = rw16(write ? 0x8A : 0x88, off / kBlock, kChunk / kBlock);
        struct iovec v = {buf, kChunk};
        san_io io;
        io.dir = write ? SAN_DIR_OUT : SAN_DIR_IN;
        io.iov = &v;
        io.iovcnt = 1;
        san_status st;
        san_exec(san, 0, 0, cdb.data(), 16, io, &st);
        // Either no answer at all or any status other than good ends the pass, as a partial stream
        // has no meaningful rate.
        if (st.no_result || st.scsi_status) return 0;
    }
    if (sync_at_end) {
        // Zero address and count cover the whole medium, and the immediate bit is clear, so the
        // status comes back after the flush and its time counts in the rate.
        uint8_t sync[10] = {0x35};
        san_io io;
        san_status st;
        san_exec(san, 0, 0, sync, 10, io, &st);
        if (st.no_result || st.scsi_status) return 0;
    }
    return double(bytes) / (now_s() - t0) / 1e6;
}

// The anchor keeps to the same chunk size, block addresses and single outstanding command as
// standin_pass, so that the ratio compares the two paths and not two workloads.
double libiscsi_pass(iscsi_context *ctx, bool write, uint64_t bytes) {
    std::vector<uint8_t> buf(kChunk, 0x5A);
    double t0 = now_s();
    for (uint64_t off = 0; off < bytes; off += kChunk) {
        // The task is null when the command could not be carried out, and otherwise must be freed
        // whatever its status; for a read it also owns the data received.
        scsi_task *t = write ? iscsi_write16_sync(ctx, 1, off / kBlock, buf.data(), kChunk, kBlock, 0, 0, 0, 0, 0)
                             : iscsi_read16_sync(ctx, 1, off / kBlock, kChunk, kBlock, 0, 0, 0, 0, 0);
        bool ok = t && t->status == SCSI_STATUS_GOOD;
        if (t) scsi_free_scsi_task(t);
        if (!ok) return 0;
    }
    return double(bytes) / (now_s() - t0) / 1e6;
}

double dd_pass(const std::string &dev, bool write, uint64_t bytes) {
    std::string n = std::to_string(bytes / kChunk);
    std::string cmd = write ? "dd if=/dev/zero of=" + dev + " bs=256K count=" + n + " oflag=direct conv=fdatasync status=none"
                            : "dd if=" + dev + " of=/dev/null bs=256K count=" + n + " iflag=direct status=none";
    double t0 = now_s();
    // Starts as a failure, so the pass counts only if the command's exit status is reported as 0.
    int rc = -1;
    bvtest_output(cmd, &rc);
    return rc == 0 ? double(bytes) / (now_s() - t0) / 1e6 : 0;
}

// Runs ahead of both sides' reads, so neither is served from pages that the other one left in
// memory.
void drop_cache(const std::string &dev) {
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, BLKFLSBUF, 0);
        close(fd);
    }
}

// Writes the description, loads it back and opens it; returns null after printing the reason if
// loading or opening fails. The caller owns the result and ends it with san_close.
san_t *open_san(const std::string &root, const std::string &disk) {
    // The disk text must itself close the opening tag: the loop case passes an attribute followed
    // by >, the iSCSI case begins with >.
    std::string xml = "<san><disk name=\"d0\" " + disk + "</disk></san>";
    bvtest_write_file(root + "/etc/san.xml", xml);
    san_desc d;
    std::string err;
    if (san_desc_load(root + "/etc/san.xml", &d, &err) != 0) {
        fprintf(stderr, "description: %s\n", err.c_str());
        return nullptr;
    }
    san_t *san = san_open(d, &err);
    if (!san) fprintf(stderr, "open: %s\n", err.c_str());
    return san;
}

// A new session may answer its first commands with a unit attention. standin_pass gives up on any
// such status, so up to three TEST UNIT READY commands use it up beforehand.
void settle(san_t *san) {
    uint8_t tur[6] = {0};
    san_io io;
    san_status st;
    for (int i = 0; i < 3; ++i) {
        san_exec(san, 0, 0, tur, 6, io, &st);
        if (!st.no_result && !st.scsi_status) break;
    }
}

void report(const char *what, const std::vector<double> &ours, const std::vector<double> &anchor, const char *name,
            double target) {
    // Compares the best round of each side, which leaves out rounds slowed by other load. Rates of
    // 450 and 500 give a ratio of 0.90; an anchor of 0 gives ratio 0 and MISSED.
    double o = *std::max_element(ours.begin(), ours.end()), a = *std::max_element(anchor.begin(), anchor.end());
    printf("%-12s stand-in %8.1f MB/s   %-8s %8.1f MB/s   ratio %.2f (target >= %.1f) %s\n", what, o, name, a,
           a > 0 ? o / a : 0, target, a > 0 && o / a >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    // Whole MiB keep the size a multiple of the 256 KiB chunk, so no pass ends in a partial
    // command.
    uint64_t bytes = mib << 20;
    std::string why;
    if (!san_rig_privileged(&why)) {
        fprintf(stderr, "san_backing_bench: %s\n", why.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/san-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string root = tmpl;
    setenv("BVROOT", root.c_str(), 1);
    bv_mkdirs(root + "/etc");
    bv_mkdirs(root + "/dev");
    printf("sequential %u KiB commands, %llu MiB a pass, best of %d alternated rounds\n", kChunk / 1024,
           (unsigned long long)mib, rounds);
    // Becomes 1 when a rig cannot be set up; a missed target is only printed.
    int status = 0;
    {
        SanRigLoop loop(root + "/loop.img", bytes);
        if (!loop.ok()) {
            fprintf(stderr, "loop: %s\n", loop.why().c_str());
            status = 1;
        } else {
            // The link sits under the private root, while the description names it as
            // /dev/benchloop without that root.
            symlink(loop.dev().c_str(), (root + "/dev/benchloop").c_str());
            san_t *san = open_san(root, "backing=\"/dev/benchloop\">"
                                        "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>");
            std::vector<double> ow, orr, dw, dr;
            // Each round alternates which side goes first.
            for (int r = 0; san && r < rounds; ++r) {
                for (int side = 0; side < 2; ++side) {
                    if ((side + r) % 2 == 0) ow.push_back(standin_pass(san, true, bytes, true));
                    else dw.push_back(dd_pass(loop.dev(), true, bytes));
                }
                for (int side = 0; side < 2; ++side) {
                    drop_cache(loop.dev());
                    if ((side + r) % 2 == 0) orr.push_back(standin_pass(san, false, bytes, false));
                    else dr.push_back(dd_pass(loop.dev(), false, bytes));
                }
            }
            if (san) {
                report("loop write", ow, dw, "dd", 0.9);
                report("loop read", orr, dr, "dd", 0.9);
            }
            // Closed while the loop device still exists, since loop leaves scope only afterwards.
            san_close(san);
        }
    }
    {
        SanRigTgtd tgt(root + "/lun.img", bytes);
        if (!tgt.ok()) {
            fprintf(stderr, "tgtd: %s\n", tgt.why().c_str());
            status = 1;
        } else {
            // Names the same LUN 1 that libiscsi_pass addresses, under an initiator name different
            // from the anchor's, so the two sides hold separate sessions.
            std::string lun = "<iscsi portal=\"" + tgt.portal() + "\" target=\"" + tgt.iqn() +
                              "\" lun=\"1\" initiator=\"iqn.2026-01.test.san:bench\"/>";
            san_t *san = open_san(root, ">" + lun + "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>");
            iscsi_context *ctx = iscsi_create_context("iqn.2026-01.test.san:anchor");
            iscsi_set_targetname(ctx, tgt.iqn().c_str());
            iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
            // Offers both header digest settings with none preferred; this has to be set before
            // the log-in that negotiates it.
            iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
            bool anchor = iscsi_full_connect_sync(ctx, tgt.portal().c_str(), 1) == 0;
            if (!anchor) fprintf(stderr, "anchor log-in: %s\n", iscsi_get_error(ctx));
            if (san) settle(san);
            std::vector<double> ow, orr, aw, ar;
            for (int r = 0; san && anchor && r < rounds; ++r) {
                for (int side = 0; side < 2; ++side) {
                    // No cache sync here, because libiscsi_pass sends none either.
                    if ((side + r) % 2 == 0) ow.push_back(standin_pass(san, true, bytes, false));
                    else aw.push_back(libiscsi_pass(ctx, true, bytes));
                }
                for (int side = 0; side < 2; ++side) {
                    if ((side + r) % 2 == 0) orr.push_back(standin_pass(san, false, bytes, false));
                    else ar.push_back(libiscsi_pass(ctx, false, bytes));
                }
            }
            if (san && anchor) {
                report("iscsi write", ow, aw, "libiscsi", 0.8);
                report("iscsi read", orr, ar, "libiscsi", 0.8);
            }
            if (anchor) iscsi_logout_sync(ctx);
            iscsi_destroy_context(ctx);
            san_close(san);
        }
    }
    bvtest_output("rm -rf " + root);
    return status;
}
