// The pass-through and generic SCSI executors, INQUIRY, and device addressing.
#include "scsi_exec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mntent.h>
#include <scsi/sg.h>
#include <string>
#include <syslog.h>

#include "bv_clock.h"
#include "bv_syslog.h"
#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "label_util.h"

// Sends SCSI commands to devices by two routes and builds INQUIRY and device lookup on top of
// them. The address, GUID and monitor entry points each fill a PtCall and hand it to pt_run, which
// opens the pass-through node, builds the record, issues the ioctl and judges the sense that comes
// back, sending again while the device reports a passing condition. The sg executor does the same
// with a write and a read on a descriptor that the caller opened and still owns. INQUIRY takes the
// pass-through route, and opening by handle or GUID rests on its answer. The code keeps no state
// between calls.
static_assert(sizeof(sg_header) == 36, "the version-2 sg header is 36 bytes");

namespace {

// This is 4194303 bytes and covers the header and the data area together, so the largest transfer
// is smaller by the size of the header.
constexpr uint32_t kMaxRecord = (1u << 22) - 1;  // the request word's 22 bits of record size
// The bound includes the 36-byte header, so a reply can carry at most 32732 data bytes.
constexpr uint32_t kSgMax = 32768;               // the sg driver's request and reply bound
constexpr uint64_t kSecond = 1000000;
// Target statuses as the sg header carries them (the SCSI status shifted right by one).
constexpr unsigned kMaskedGood = 0x00, kMaskedConditionMet = 0x02;

// The buffers come from malloc, so they must be released with free and not with the default
// delete[].
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// The three pass-through variants differ in their texts, their open, their retry limits and whether
// sense reporting an error ends the call.
enum Variant { PT_ADDR, PT_GUID, PT_MONITOR };

// One call's arguments, unchanged across its re-sends. The pointers are borrowed from the caller
// and must stay valid until pt_run returns. Either handle or guid names the device, depending on
// v.
struct PtCall {
    Variant v;
    uint32_t handle;
    const uint8_t *guid;
    int a, c, i, l;  // the monitor's address, for its texts
    uint32_t cdb_len;
    const uint8_t *cdb;
    uint32_t out_len;
    const void *out;
    uint32_t in_len;
    void *in;
    uint32_t sense_cap;
    uint8_t *sense;
    int quiet;
};

// Fills only what the variants have in common. The value initialisation leaves handle, guid and
// the monitor's address zero, so each entry point must set its own addressing fields before
// calling pt_run.
PtCall pt_call(Variant v, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
               uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int quiet) {
    PtCall k{};
    k.v = v;
    k.cdb_len = cdb_len, k.cdb = cdb;
    k.out_len = out_len, k.out = out;
    k.in_len = in_len, k.in = in;
    k.sense_cap = sense_cap, k.sense = sense;
    k.quiet = quiet;
    return k;
}

// The monitor has its own texts and does not come here: pt_run calls this only on its non-monitor
// branches.
const char *who(Variant v) {
    return v == PT_GUID ? "zavivu_scsi_cmd_ex_guid()" : "zavivu_scsi_cmd()";
}

// Opens the node: every failure retried every 50 ms for 30 s, or (the monitor) only EBUSY for 3 s.
int open_node(bool busy_only) {
    uint64_t budget = busy_only ? 3 * kSecond : 30 * kSecond;
    uint64_t start = bv_mono_us();
    for (;;) {
        int fd = bv_open(KQSCSI_DEVICE, O_RDWR);
        if (fd >= 0) return fd;
        if (busy_only && errno != EBUSY) return -1;
        // The time is checked after a failed attempt, so at least one open is made however small
        // the budget.
        if (bv_mono_us() - start >= budget) return -1;
        bv_sleep_ms(50);
    }
}

std::string hex_bytes(const uint8_t *p, uint32_t n) {
    std::string s;
    // Exactly one formatted byte: a blank, two hex digits and the terminating NUL.
    char b[4];
    for (uint32_t k = 0; k < n; ++k) {
        snprintf(b, sizeof b, " %02X", p[k]);
        s += b;
    }
    return s;
}

// Fills the record for one send: zeroed, header, address or GUID, lengths, CDB, data-out bytes.
void build_record(const PtCall &k, uint8_t *rec, uint32_t total, uint32_t header) {
    // Clearing the whole record also provides the zeros that are sent when there is a data-out
    // length but no buffer, and wipes the previous answer before a re-send.
    memset(rec, 0, total);
    if (k.v == PT_GUID) {
        kqscsi_guid_hdr h{};
        h.signature = KQSCSI_GUID_SIGNATURE;
        h.header_size = header;
        memcpy(h.guid, k.guid, 16);
        h.dataout_len = k.out_len;
        h.datain_len = k.in_len;
        h.cdb_len = k.cdb_len;
        memcpy(h.cdb, k.cdb, k.cdb_len);
        memcpy(rec, &h, sizeof h);
    } else {
        kqscsi_addr_hdr h{};
        h.signature = KQSCSI_ADDR_SIGNATURE;
        h.header_size = header;
        h.adapter = uint8_t(k.handle >> 24);
        h.channel = uint8_t(k.handle >> 16);
        h.id = uint8_t(k.handle >> 8);
        h.lun = uint8_t(k.handle);
        h.dataout_len = k.out_len;
        h.datain_len = k.in_len;
        h.cdb_len = k.cdb_len;
        memcpy(h.cdb, k.cdb, k.cdb_len);
        memcpy(rec, &h, sizeof h);
    }
    // Data-out starts right after the header, the same place pt_run later reads data-in from.
    if (k.out && k.out_len) memcpy(rec + header, k.out, k.out_len);
}

// The answer fields both header layouts share, so that pt_run need not know which one was used.
// sense points into the record itself and is valid only until the next build_record; sense_room is
// the size of that header's sense field.
struct PtOutputs {
    int32_t error;
    uint32_t sense_count;
    uint8_t driver, host, target;
    const uint8_t *sense;
    uint32_t sense_room;
};

// The header is copied out to read the scalar fields, but the sense pointer is taken from rec,
// because a pointer into the local copy would dangle after the return.
PtOutputs read_outputs(const PtCall &k, const uint8_t *rec) {
    PtOutputs o{};
    if (k.v == PT_GUID) {
        kqscsi_guid_hdr h;
        memcpy(&h, rec, sizeof h);
        o = {h.error,       h.sense_count,   h.driver_status,
             h.host_status, h.target_status, rec + offsetof(kqscsi_guid_hdr, sense),
             sizeof h.sense};
    } else {
        kqscsi_addr_hdr h;
        memcpy(&h, rec, sizeof h);
        o = {h.error,       h.sense_count,   h.driver_status,
             h.host_status, h.target_status, rec + offsetof(kqscsi_addr_hdr, sense),
             sizeof h.sense};
    }
    return o;
}

// Runs one command to its final result. The early checks return before anything is opened; after
// that each path leaves the loop by break, so that the single bv_close at the end is reached. The
// result starts as -1 for each answer and is replaced by the sense verdict or by the success
// value.
int pt_run(const PtCall &k, int *host_status, int *target_status) {
    // Cleared before the argument checks, so a call refused early does not leave old statuses with
    // the caller.
    if (host_status) *host_status = 0;
    if (target_status) *target_status = 0;
    bool mon = k.v == PT_MONITOR;
    if (k.cdb_len > 16) {
        if (mon) {
            fprintf(stderr, "Exec_brevan_scsi_cmd(): exceed max cdb size(16)\n");
            BVNMGR_TRACE(3, "Exec_brevan_scsi_cmd() %d-%d-%d-%d cdb>16", k.a, k.c, k.i, k.l);
        } else if (!k.quiet) {
            BVNMGR_TRACE(1, "%s: exceed max cdb size(16)", who(k.v));
        }
        return -1;
    }
    if (k.cdb == nullptr || k.cdb_len == 0 || (k.v == PT_GUID && k.guid == nullptr)) return -1;
    uint32_t header = k.v == PT_GUID ? sizeof(kqscsi_guid_hdr) : sizeof(kqscsi_addr_hdr);
    // Data-out and data-in share one area, so the larger length decides: 512 bytes out and 4096 in
    // need 4096, not 4608.
    uint32_t area = std::max(k.out_len, k.in_len);
    // The sum is made in 64 bits because a length near 4 GiB would wrap in 32 bits and pass as a
    // small record.
    if (uint64_t(header) + area > kMaxRecord) {
        if (mon)
            fprintf(stderr, "Exec_brevan_scsi_cmd(): Cannot allocate for SCSI transfer buffer (%u)\n", area);
        else if (!k.quiet)
            BVNMGR_TRACE(1, "%s: Cannot allocate for SCSI transfer buffer (%u)", who(k.v), area);
        return -1;
    }
    uint32_t total = header + area;
    Buffer rec(static_cast<uint8_t *>(malloc(total)));
    if (!rec) {
        if (mon) {
            BVNMGR_TRACE(3, "Exec_brevan_scsi_cmd() %d-%d-%d-%d out-of-memory", k.a, k.c, k.i, k.l);
            fprintf(stderr, "Exec_brevan_scsi_cmd(): Cannot allocate for SCSI transfer buffer (%u)\n", area);
        } else if (!k.quiet) {
            BVNMGR_TRACE(1, "%s: Cannot allocate for SCSI transfer buffer (%u)", who(k.v), area);
        }
        return -1;
    }
    // The node is opened last, so the failures above have no descriptor to close. One descriptor
    // serves all the re-sends.
    int fd = open_node(mon);
    if (fd < 0) {
        if (mon) {
            BVNMGR_TRACE(0, "Exec_brevan_scsi_cmd() %d-%d-%d-%d open failed", k.a, k.c, k.i, k.l);
        } else {
            // quiet silences the trace only; the system log message below is sent regardless.
            if (!k.quiet) BVNMGR_TRACE(0, "cannot open /dev/bvdev/kqscsi");
            // The operator's system log learns of it once per failed call.
            bv_syslog_send(LOG_USER | LOG_NOTICE, "bvpart-scsi-open-timeout");
        }
        return -2;
    }
    int result = -1, retries = 0;
    // Counts re-sends, not commands: with the first send included the limits are 60 commands for
    // the monitor and 100 for the others.
    int busy_limit = mon ? 59 : 99;
    for (;;) {
        // Must be done anew for every send, because the ioctl puts its answer into the same
        // record, over the request fields and the shared data area.
        build_record(k, rec.get(), total, header);
        int rc = bv_ioctl(fd, kqscsi_request(total), rec.get());
        if (rc < 0) {
            // errno is saved before any tracing, which could overwrite it.
            result = -errno;
            if (mon)
                BVNMGR_TRACE(3, "Exec_brevan_scsi_cmd() %d-%d-%d-%d ioctl failed %d", k.a, k.c, k.i, k.l,
                             result);
            else if (!k.quiet)
                BVNMGR_TRACE(0, "error in ioctl call rc = %d", result);
            break;
        }
        // Stands when the node reports an error without sense; the code below replaces it in the
        // other cases.
        result = -1;
        PtOutputs o = read_outputs(k, rec.get());
        if (host_status) *host_status = o.host;
        if (target_status) *target_status = o.target;
        if (mon) {
            BVNMGR_TRACE(3, "Exec_brevan_scsi_cmd() %d-%d-%d-%d scsi error (%x=%x=%x=%x)", k.a, k.c, k.i, k.l,
                         unsigned(o.error), o.host, o.target, o.driver);
            fprintf(stderr, "SCSI call returns err %d host_status %d target_status %d driver_status %d\n",
                    o.error, o.host, o.target, o.driver);
        }
        if (o.sense_count > 0) {
            // The reported count is cut to the header's sense field, so that the dump and the copy
            // stay inside it.
            uint32_t n = std::min(o.sense_count, o.sense_room);
            const uint8_t *s = o.sense;
            if (mon) {
                BVNMGR_TRACE(3, "Exec_brevan_scsi_cmd() %d-%d-%d-%d scsi error (sense key %xH)", k.a, k.c,
                             k.i, k.l, s[2]);
                fprintf(stderr, "Sense Data:%s\n", hex_bytes(s, n).c_str());
            } else {
                BVNMGR_TRACE(2, "Sense Data:%s", hex_bytes(s, n).c_str());
            }
            uint8_t key = s[2] & 0x0F, asc = s[12], ascq = s[13];
            // Sense key 6 is UNIT ATTENTION, which a device reports once for an event such as a
            // reset, so the same command is sent again at once. When the count runs out, control
            // falls through and the sense is judged as an error.
            if (key == 6) {
                if (++retries <= 59) continue;
            } else if (key == 2 && asc == 0x04 && ascq == 0x01) {
                bv_sleep_us(kSecond);
                if (++retries <= busy_limit) continue;
            }
            // Sense that holds no key, no code and no information bytes is not an error. The
            // result is then 0, and it stays 0 without copying data if the error word is nonzero.
            bool clean =
                key == 0 && asc == 0 && ascq == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0 && s[6] == 0;
            result = clean ? 0 : -5;
            // Done before the break below, so the caller gets the sense with a -5 as well.
            if (k.sense) memcpy(k.sense, s, std::min(n, k.sense_cap));
            // The monitor goes on to the error word instead: nonzero keeps the -5, while zero
            // counts as success and overwrites it.
            if (result == -5 && !mon) break;
        }
        if (o.error != 0) break;
        result = 0;
        // Without a buffer the success value stays 0. With one it is the requested length, even if
        // the device sent less.
        if (k.in) {
            memcpy(k.in, rec.get() + header, k.in_len);
            result = int(k.in_len);
        }
        break;
    }
    bv_close(fd);
    return result;
}

// The generic executor's sense line.
void sg_sense_line(const uint8_t *cdb, const sg_header &h, const char *sep) {
    const uint8_t *s = h.sense_buffer;
    BVNMGR_TRACE(2,
                 "scsi_cmd(): (%02x %02x %02x %02x %02x %02x)%s(SenseKey %02xH ASC %02xH ASCQ %02xH Info "
                 "%02x%02x%02x%02xH(%d)) Sense Buffer - ",
                 cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], sep, s[2] & 0x0F, s[12], s[13], s[3], s[4],
                 s[5], s[6], s[0] >> 7);
}

}  // namespace

// Address 1-0-2-3 becomes 0x01000203. The range check comes first because a negative or larger
// part would spill into its neighbours. 255-255-255-255 packs to the value of BV_NO_DEVICE and so
// counts as no device.
uint32_t scsi_pack_handle(int adapter, int channel, int id, int lun) {
    for (int part : {adapter, channel, id, lun})
        if (part < 0 || part > 255) return BV_NO_DEVICE;
    return uint32_t(adapter) << 24 | uint32_t(channel) << 16 | uint32_t(id) << 8 | uint32_t(lun);
}

int zavivu_scsi_cmd_ex(uint32_t handle, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len,
                       const void *out, uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int,
                       int quiet, int *host_status, int *target_status) {
    PtCall k = pt_call(PT_ADDR, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, quiet);
    k.handle = handle;
    return pt_run(k, host_status, target_status);
}

int zavivu_scsi_cmd(uint32_t handle, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                    uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int reserved, int quiet,
                    int *host_status) {
    return zavivu_scsi_cmd_ex(handle, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, reserved,
                              quiet, host_status, nullptr);
}

int zavivu_scsi_cmd_ex_guid(const uint8_t *guid, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len,
                            const void *out, uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense,
                            int, int quiet, int *host_status, int *target_status) {
    PtCall k = pt_call(PT_GUID, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, quiet);
    k.guid = guid;
    return pt_run(k, host_status, target_status);
}

int Exec_brevan_scsi_cmd(int adapter, int channel, int id, int lun, uint32_t cdb_len, const uint8_t *cdb,
                         uint32_t out_len, const void *out, uint32_t in_len, void *in, uint32_t sense_cap,
                         uint8_t *sense, int, int, int *host_status) {
    // Cleared here as well, since a bad address returns before pt_run would do it.
    if (host_status) *host_status = 0;
    uint32_t handle = scsi_pack_handle(adapter, channel, id, lun);
    if (handle == BV_NO_DEVICE) return -1;
    PtCall k = pt_call(PT_MONITOR, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, 0);
    k.handle = handle;
    k.a = adapter, k.c = channel, k.i = id, k.l = lun;
    return pt_run(k, host_status, nullptr);
}

// Writes header, CDB and data-out as one packet, then reads one packet back with header and
// data-in. The status outputs are filled only for a failed command; after success, harmless sense
// or a failed write or read they stay 0.
int sg_scsi_cmd_ex(int fd, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                   uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int pack_id, int quiet,
                   int *host_status, int *target_status) {
    if (host_status) *host_status = 0;
    if (target_status) *target_status = 0;
    if (cdb == nullptr || cdb_len == 0 || cdb_len > 16) return -1;
    // A 10-byte CDB with 512 bytes of data-out gives a request of 558. The sums are 64-bit, so
    // huge lengths reach the bound check unwrapped.
    uint64_t req_len = 36 + uint64_t(cdb_len) + out_len, rep_len = 36 + uint64_t(in_len);
    if (req_len > kSgMax || rep_len > kSgMax) {
        if (!quiet) BVNMGR_TRACE(2, "scsi_cmd():  too big a transfer");
        return -1;
    }
    Buffer req(static_cast<uint8_t *>(malloc(size_t(req_len))));
    Buffer rep(static_cast<uint8_t *>(malloc(size_t(rep_len))));
    if (!req || !rep) {
        if (!quiet) BVNMGR_TRACE(2, "scsi_cmd():  can't get memory");
        return -12;
    }
    // A zero-padded copy for the trace line alone; the device gets the caller's bytes.
    uint8_t cdb6[16] = {};
    memcpy(cdb6, cdb, cdb_len);
    int retries = 0;
    for (;;) {
        // The reply overwrites h further down, so the request header is built afresh on each pass.
        sg_header h;
        memset(&h, 0, sizeof h);
        h.reply_len = int(rep_len);
        h.pack_id = pack_id;
        h.pack_len = int(req_len);
        // The version-2 driver works out the CDB length from the opcode, and this flag settles the
        // opcodes for which 12 bytes cannot be told that way.
        h.twelve_byte = cdb_len == 12;
        memcpy(req.get(), &h, sizeof h);
        memcpy(req.get() + 36, cdb, cdb_len);
        if (out_len) {
            if (out)
                memcpy(req.get() + 36 + cdb_len, out, out_len);
            else
                memset(req.get() + 36 + cdb_len, 0, out_len);
        }
        ssize_t w = bv_write(fd, req.get(), size_t(req_len));
        if (w < 0) {
            char text[STRERROR_MT_LEN];
            if (!quiet)
                BVNMGR_TRACE(2, "scsi_cmd():  write returned %s (%d)", strerror_mt(errno, text), int(w));
            return int(w);
        }
        // A short write is only traced; the reply is still read and decides the result.
        if (uint64_t(w) != req_len) {
            BVNMGR_TRACE(2, "scsi_cmd():  Return from write is %d (not %u)", int(w), unsigned(req_len));
            BVNMGR_TRACE(
                2,
                "scsi_cmd(): replylen %d result %d target_status %xH host_status %xH driver_status %xH "
                "other_flags %xH",
                h.reply_len, h.result, unsigned(h.target_status), unsigned(h.host_status),
                unsigned(h.driver_status), unsigned(h.other_flags));
        }
        ssize_t r = bv_read(fd, rep.get(), size_t(rep_len));
        if (r < 0) {
            char text[STRERROR_MT_LEN];
            if (!quiet)
                BVNMGR_TRACE(2, "scsi_cmd():  read returned %s (%d)", strerror_mt(errno, text), int(r));
            return int(r);
        }
        if (r < 36) return -1;  // no whole reply header
        memcpy(&h, rep.get(), sizeof h);
        const uint8_t *s = h.sense_buffer;
        // The target status is shifted right by one: 1 is CHECK CONDITION (02h) and 0x11 is
        // COMMAND TERMINATED (22h). Driver status bit 0x08 says that the driver supplied sense.
        bool sense_reported = h.target_status == 1 || h.target_status == 0x11 || (h.driver_status & 0x08);
        bool harmless = false;
        // The mask drops the valid bit. Only the fixed formats 70h and 71h keep key, ASC and ASCQ
        // at bytes 2, 12 and 13, so other formats are not searched for a reason to re-send.
        uint8_t code = s[0] & 0x7F;
        if (sense_reported && (code == 0x70 || code == 0x71)) {
            uint8_t key = s[2] & 0x0F, asc = s[12], ascq = s[13];
            // Bounded like the pass-through executor's re-sends: a unit stuck there must not hold the caller.
            if (key == 6 && ++retries <= 59) continue;
            // Both conditions count in the same variable, so after 59 unit attentions only 40 of
            // these re-sends remain. Unlike pt_run, there is no pause between them.
            if (key == 2 && asc == 0x04 && ascq == 0x01 && ++retries <= 99) continue;
            if (key == 0 && asc == 0 && ascq == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0 && s[6] == 0) {
                harmless = true;
                sg_sense_line(cdb6, h, " : ");
            }
        }
        // A status other than GOOD or CONDITION MET (BUSY, RESERVATION CONFLICT, TASK SET FULL) comes
        // without sense and with a result word of 0 when the adapter delivered it: still a failure.
        const bool status_good = h.target_status == kMaskedGood || h.target_status == kMaskedConditionMet;
        // Sense byte 0 is tested too, because sense may arrive with a result word of 0. Harmless
        // sense overrides all three signs of failure.
        if ((h.result != 0 || s[0] != 0 || !status_good) && !harmless) {
            if (host_status) *host_status = h.host_status;
            if (target_status) *target_status = h.target_status;
            if (sense) {
                if (sense_reported) {
                    memcpy(sense, s, std::min<uint32_t>(sense_cap, SG_MAX_SENSE));
                } else {
                    // Cleared so that the caller does not take bytes from an earlier command for
                    // this one's sense.
                    memset(sense, 0, sense_cap);
                }
            }
            if (sense_reported) sg_sense_line(cdb6, h, " ");
            return -1;
        }
        // What was read beyond the header is the data actually delivered. It is at most in_len,
        // since the read was bounded by rep_len, and it is answered even when in is null.
        uint32_t n = uint32_t(r - 36);
        if (in) memcpy(in, rep.get() + 36, std::min(in_len, n));
        return int(n);
    }
}

int sg_scsi_cmd(int fd, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int pack_id, int quiet,
                int *host_status) {
    return sg_scsi_cmd_ex(fd, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, pack_id, quiet,
                          host_status, nullptr);
}

int run_scsi_cmd(int fd, const uint8_t *cdb, uint32_t cdb_len, const void *out, uint32_t out_len, void *in,
                 uint32_t in_len, uint8_t *sense, uint32_t sense_cap) {
    int r = sg_scsi_cmd(fd, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, 0, 0, nullptr);
    // Folds the byte count into 0, so a caller cannot tell a short reply from a full one.
    return r > 0 ? 0 : r;
}

int ConsoleRunSCSIsmdGUID(const char *guid_text, const uint8_t *cdb, uint32_t cdb_len, const void *out,
                          uint32_t out_len, void *in, uint32_t in_len, uint8_t *sense, uint32_t sense_cap) {
    uint8_t guid[16];
    // The malformed-text value is negative as an int, so a check for results below 0 catches it
    // along with the executor's errors.
    if (!guid_text_to_bytes(guid_text, guid)) return int(0x80000002u);
    BVNMGR_TRACE(2, "INFO: ConsoleRunSCSIsmdGUID() (%p)\n", static_cast<const void *>(guid_text));
    int r = zavivu_scsi_cmd_ex_guid(guid, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, 0, 0,
                                    nullptr, nullptr);
    return r > 0 ? 0 : r;
}

namespace {

int inquiry_cdb(uint8_t *cdb, int evpd, int page, uint32_t len) {
    memset(cdb, 0, 6);
    cdb[0] = 0x12;
    cdb[1] = evpd ? 1 : 0;
    // The page code is sent only with EVPD; a standard INQUIRY carries 0 here whatever page was
    // passed.
    cdb[2] = evpd ? uint8_t(page) : 0;
    // The allocation length is rounded down to a multiple of 4: 255 asks for 252 and 64 stays 64,
    // while a length below 4 asks for nothing.
    cdb[4] = uint8_t(len & 0xFC);
    return 6;
}

// A result of 0 counts as no answer too: with a data-in buffer the pass-through gives the length
// on success, so 0 means the node reported an error with empty sense.
int inquiry_result(int rc, void *buf, uint32_t len) {
    if (rc > 0) return int(len);
    memset(buf, 0, len);
    return 0;
}

}  // namespace

int perform_inquiry(uint32_t handle, int, int evpd, int page, void *buf, uint32_t len) {
    if (buf == nullptr || len == 0) return 0;
    // The CDB has one byte for the length. Passing -1 takes the ordinary failure path, which
    // clears the buffer, without sending a command.
    if (len > 255) return inquiry_result(-1, buf, len);
    uint8_t cdb[6];
    inquiry_cdb(cdb, evpd, page, len);
    return inquiry_result(
        zavivu_scsi_cmd_ex(handle, 6, cdb, 0, nullptr, len, buf, 0, nullptr, 0, 0, nullptr, nullptr), buf,
        len);
}

int perform_inquiry_guid(const uint8_t *guid, int, int evpd, int page, void *buf, uint32_t len) {
    if (buf == nullptr || len == 0) return 0;
    if (len > 255 || guid == nullptr) return inquiry_result(-1, buf, len);
    uint8_t cdb[6];
    inquiry_cdb(cdb, evpd, page, len);
    return inquiry_result(
        zavivu_scsi_cmd_ex_guid(guid, 6, cdb, 0, nullptr, len, buf, 0, nullptr, 0, 0, nullptr, nullptr), buf,
        len);
}

uint32_t open_sg_device(const SCSIAddress *addr, char *name) {
    if (addr == nullptr) return BV_NO_DEVICE;
    // Written before the address is checked or the device asked, so name holds the address text
    // even when the call fails.
    if (name) format_acsl_str(addr, name);
    uint32_t handle = scsi_pack_handle(addr->adapter, addr->channel, addr->id, addr->lun);
    if (handle == BV_NO_DEVICE) return BV_NO_DEVICE;
    uint8_t inq[64];
    return perform_inquiry(handle, addr->lun, 0, 0, inq, sizeof inq) > 0 ? handle : BV_NO_DEVICE;
}

uint32_t open_sg_deviceX(int adapter, int channel, int id, int lun, char *name) {
    SCSIAddress a{adapter, channel, id, lun};
    return open_sg_device(&a, name);
}

int open_sg_device_guid(const uint8_t *guid, char *name) {
    // A GUID gives no address to print, so name is emptied whatever the outcome.
    if (name) name[0] = '\0';
    uint8_t inq[64];
    return perform_inquiry_guid(guid, 0, 0, 0, inq, sizeof inq) > 0 ? 0 : -1;
}

int IsDeviceMount(const char *path) {
    if (path == nullptr) return 0;
    // If the table cannot be opened, the answer is 0, the same as for a device that is not
    // mounted.
    FILE *f = setmntent(bv_path("/etc/mtab").c_str(), "r");
    if (f == nullptr) return 0;
    int found = 0;
    struct mntent ent;
    char text[4096];
    // The entry and its text live in local buffers, which keeps this re-entrant where plain
    // getmntent would use static storage. The comparison is exact: a mounted /dev/sda1 does not
    // match /dev/sda.
    while (!found && getmntent_r(f, &ent, text, sizeof text) != nullptr)
        found = strcmp(ent.mnt_fsname, path) == 0;
    endmntent(f);
    return found;
}

// Tries the node names in order until one reports the wanted address. name is filled only on
// success, and the descriptor opened for each candidate is closed on every path.
int open_sd_device(const SCSIAddress *addr, char *name) {
    if (name) name[0] = '\0';
    if (addr == nullptr || name == nullptr) return 0;
    // Index 25 is sdz, 26 is sdaa (26 / 26 = 1 gives a, remainder 0 gives a) and 127 is sddx
    // (quotient 4 gives d, remainder 23 gives x).
    for (int i = 0; i < 128; ++i) {
        char cand[16];
        if (i <= 25)
            snprintf(cand, sizeof cand, "/dev/sd%c", 'a' + i);
        else
            snprintf(cand, sizeof cand, "/dev/sd%c%c", 0x60 + i / 26, 0x61 + i % 26);
        // Checked before the open, so a mounted device is not opened for reading and writing. The
        // search goes on and ends with 0 if no other node has the address.
        if (IsDeviceMount(cand)) continue;
        int fd = bv_open(cand, O_RDWR);
        if (fd < 0) continue;
        int h, c, t, l;
        // A node whose address cannot be read is no match, whatever its zeroed outputs say.
        if (retrieve_ACSL(fd, 0, &h, &c, &t, &l) != 0 || h != addr->adapter || c != addr->channel ||
            l != addr->lun || t != addr->id) {
            bv_close(fd);
            continue;
        }
        // The address has matched, so a reserved disk ends the search at once, with name still
        // empty.
        if (Reserved_Disk(scsi_pack_handle(h, c, t, l))) {
            bv_close(fd);
            return 0;
        }
        bv_close(fd);
        memcpy(name, cand, strlen(cand) + 1);  // at most "/dev/sddx"
        return 1;
    }
    return 0;
}
