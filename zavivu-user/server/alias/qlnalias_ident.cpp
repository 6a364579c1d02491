// Identification of one back-end path and the SCSI helper commands of the alias manager. Every length
// a device answers is bounded by what the command could return and by the destination field.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bv_byteorder.h"
#include "bvlabel.h"
#include "bvntrace.h"
#include "qlnalias.h"
#include "vdisk_signature.h"
#include "zv_util.h"

namespace {

// The device's data starts kHdr bytes into each command buffer, so every `clear` argument counts
// header plus data. The fixed counts further down (240 bytes for a clear of 340, 255 for one of
// 355) hold only while the header is 100 bytes. A change to the struct means changing them too.
constexpr int kHdr = sizeof(ioctl_exec_scsi);

// Runs after failed commands as well as good ones, and each command overwrites the last. The
// record therefore ends with the statuses of the last command sent, which need not be the one that
// decided the result.
void copy_status(storage_attr *a, const ioctl_exec_scsi *r) {
    if (!a) return;
    a->host_status = r->host_status;
    a->target_status = r->target_status;
    a->driver_status = r->driver_status;
    memcpy(a->sense_data, r->sense_data, sizeof a->sense_data);
}

// Reads the key where fixed-format sense keeps it, in the low four bits of byte 2. The upper bits
// of that byte are flags and must not reach the comparisons.
uint8_t sense_key(const ioctl_exec_scsi *r) {
    return r->sense_data[2] & 0x0F;
}

// A helper's command on the record's path; statuses and sense go into the record.
int helper_cmd(storage_attr *a, ioctl_exec_scsi *r, int retry) {
    int rc = mp_helper_cmd(a->host, a->channel, a->id, a->lun, r, retry, a->lun_type);
    copy_status(a, r);
    return rc;
}

// Guards track_slots, where a null entry is a free slot. The table is for debugging only: with all
// 16 slots taken a record is simply not entered, and its later removal finds nothing.
std::mutex track_lock;
const void *track_slots[16];

// Enters (on) or removes the record in the debugging table.
void track_pointer(const void *p, bool on) {
    std::lock_guard<std::mutex> g(track_lock);
    if (on) {
        for (const void *s : track_slots)
            if (s == p) {
                // A record already in the table keeps its single slot, so when two calls overlap
                // on one record the first to finish frees the slot for both.
                tlog_msg(0, "Info: Double Calling");
                return;
            }
        for (const void *&s : track_slots)
            if (!s) {
                s = p;
                return;
            }
    } else {
        for (const void *&s : track_slots)
            if (s == p) s = nullptr;
    }
}

}  // namespace

// `clear` is header plus expected data and `size` the whole buffer, so a clear of kHdr + 8 asks
// for 8 bytes. Only `clear` bytes are zeroed, which lets callers set just the non-zero command
// bytes. `clear` must be at least kHdr, or the unsigned receive length wraps to a huge value. The
// returned pointer is buf itself, so the caller's buffer must outlive it.
ioctl_exec_scsi *mp_build_request(uint8_t *buf, int clear, int size, int cmdlen, uint32_t timeout) {
    memset(buf, 0, size_t(clear));
    auto *r = reinterpret_cast<ioctl_exec_scsi *>(buf);
    r->buflen_recv = uint32_t(clear - kHdr);
    r->buflen_alloc = uint32_t(size);
    r->cmdlen = uint32_t(cmdlen);
    r->timeout = timeout;
    return r;
}

// When its tries run out on a busy or timed-out path zavivu_scsi_cmd returns the result as it stands,
// with nothing in the data area: the helpers count that as a failure, so a zeroed buffer is never read
// as the device's answer (a size of one sector, an all-zero INQUIRY).
int mp_helper_cmd(int host, int channel, int id, int lun, ioctl_exec_scsi *r, int retry, int family) {
    int rc = zavivu_scsi_cmd(host, channel, id, lun, r, retry, family);
    if (rc == 0 && (r->host_status || r->target_status)) rc = -5;
    return rc;
}

// Empties every slot, including those of calls still running; their own removal then finds nothing
// and does no harm.
void track_pointer_reset() {
    std::lock_guard<std::mutex> g(track_lock);
    for (const void *&s : track_slots) s = nullptr;
}

// `text` needs 37 bytes: 32 hex digits, 4 dashes and the NUL. Bytes are printed in stored order
// with no swapping, grouped 8-4-4-4-12.
void expand_guid(const uint8_t *g, char *text) {
    char *p = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        p += sprintf(p, "%02x", g[i]);
    }
    *p = 0;
}

void dump_inquiry_data(const uint8_t *inq) {
    tlog_msg(0, "DeviceTypeQualifier %d , Versions %02x", inq[0], inq[2]);
    // The inquiry strings (vendor 8, product 16, revision 4 bytes) are padded and carry no NUL, so
    // they are copied out and terminated before being logged.
    char id[29];
    memcpy(id, inq + 8, 28);
    id[28] = 0;
    tlog_msg(0, "Identification %s", id);
}

// Sends the request until it gets an answer worth returning. Busy, timed-out and becoming-ready
// answers each use up one of `retry`, while unit attentions draw on a budget of their own. With
// retry 6 a path that stays busy is sent 6 commands. When the tries run out the result may be 0
// with a status still set, so callers need the check in mp_helper_cmd.
int zavivu_scsi_cmd(int host, int channel, int id, int lun, ioctl_exec_scsi *r, int retry, int family) {
    (void)family;
    r->signature = KBV_EXEC_SCSI_SIGNATURE;
    r->struct_size = kHdr;
    r->adapter = uint8_t(host);
    r->channel = uint8_t(channel);
    r->scsi = uint8_t(id);
    r->lun = uint8_t(lun);
    // Without this the loop would be skipped and 0 returned over zeroed statuses, which a caller
    // would read as success.
    if (retry < 1) return -22;  // nothing would be sent
    int result = 0;
    int unit_budget = 10;
    while (retry > 0) {
        // A failure of the call itself ends everything at once; only answers that came back
        // through the record are worth another try. The assignment also drops the retcode of the
        // previous pass.
        result = brevan_exec_scsi(r);
        if (result) return result;
        // Of the return codes only -6 ends the loop here. Any other is kept as the result while
        // the statuses decide about a retry, and is replaced by -5 at the end if a status is still
        // set.
        if (r->retcode) {
            result = r->retcode;
            if (result == -6) return result;
        }
        if (r->host_status == 2 || r->host_status == 3 || r->target_status == 4) {
            if (--retry == 0) return result;
            continue;
        }
        if (r->target_status == 1) {
            uint8_t key = sense_key(r), asc = r->sense_data[12], ascq = r->sense_data[13];
            // A unit attention reports an event, such as a reset, and the device drops it once
            // told, so the command is repeated without costing a retry. The first one passes
            // silently (budget 10 to 9) and logging starts with the second. The budget of ten
            // keeps a unit that reports it endlessly from holding the caller forever; after that
            // it counts as an error.
            if (key == 6 && unit_budget > 0) {
                --unit_budget;
                if (unit_budget < 9)
                    tlog_msg(0,
                             "zavivu_scsi_cmd:%d-%d-%d-%d  host status %d , target status %d sense key %02x "
                             "unit_retry %d command %2x %2x %2x ",
                             host, channel, id, lun, r->host_status, r->target_status, key, unit_budget,
                             r->command[0], r->command[1], r->command[2]);
                brevan_sleep(1);
                continue;
            }
            // Sense 2/04/01 means the unit is becoming ready, so another try makes sense. Other
            // not-ready causes fall through and fail at once.
            if (key == 2 && asc == 0x04 && ascq == 0x01) {
                if (--retry == 0) return result;
                continue;
            }
            // A check condition with no sense at all counts as success. The status has to be
            // cleared in the record too, since both the test below and mp_helper_cmd would
            // otherwise turn it into -5.
            if (key == 0 && asc == 0 && ascq == 0) r->target_status = 0;
        }
        break;
    }
    if (r->host_status || r->target_status) result = -5;
    return result;
}

// Standard inquiry, or the vital product data page `page` when evpd is set. The answer lies at buf
// + kHdr, and the zeroed buffer makes bytes the device did not send read as 0.
int perform_inquiry(storage_attr *a, int evpd, int page, uint8_t *buf, int clear, int size) {
    if (clear < kHdr) return -12;
    ioctl_exec_scsi *r = mp_build_request(buf, clear, size, 6, 10);
    r->command[0] = 0x12;
    if (evpd) {
        r->command[1] = 1;
        r->command[2] = uint8_t(page);
    }
    // The transfer length is rounded down to a multiple of four, replacing what mp_build_request
    // set: 130 bytes of room ask for 128. The length field in the command is a single byte, hence
    // the cap at 255; 256 would be cut to 0.
    uint32_t alloc = uint32_t(clear - kHdr) & ~3u;
    r->buflen_recv = alloc;
    r->command[4] = uint8_t(std::min<uint32_t>(alloc, 255));
    return helper_cmd(a, r, 6);
}

// Block descriptors are not disabled, so with the usual single descriptor the page starts at data
// byte 12: 4 bytes of header plus 8 of descriptor. The fixed offsets in is_vantrix and is_lsi rest
// on that.
int perform_modesense(storage_attr *a, int page, uint8_t *buf, int clear, int size) {
    if (clear < kHdr) return -12;
    ioctl_exec_scsi *r = mp_build_request(buf, clear, size, 6, 10);
    r->command[0] = 0x1A;
    r->command[2] = uint8_t(page & 0x3F);
    r->command[4] = uint8_t(std::min(clear - kHdr, 255));
    return helper_cmd(a, r, 6);
}

// The ten-byte form has a 16-bit length and a subpage, but its header is 8 bytes, so with one
// block descriptor the page starts at byte 16 rather than 12.
int perform_modesense10(storage_attr *a, int page, int subpage, uint8_t *buf, int clear, int size) {
    if (clear < kHdr) return -12;
    ioctl_exec_scsi *r = mp_build_request(buf, clear, size, 10, 10);
    r->command[0] = 0x5A;
    r->command[2] = uint8_t(page & 0x3F);
    r->command[3] = uint8_t(subpage);
    store_be16(r->command + 7, uint16_t(clear - kHdr));
    return helper_cmd(a, r, 10);
}

int perform_readcap(storage_attr *a) {
    // Cleared first, so after any failure, the too-large case included, both sizes are 0 and not
    // left from an earlier identification.
    a->totalsectors = a->sector_size = 0;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, 128));
    if (!buf) {
        tlog_msg(0, "perform_readcap, failed to get memory");
        return -12;
    }
    ioctl_exec_scsi *r = mp_build_request(buf, kHdr + 8, 128, 10, 10);
    r->command[0] = 0x25;
    int rc = helper_cmd(a, r, 6);
    if (rc == 0 && load_be32(buf + kHdr) == 0xFFFFFFFFu) {
        // 2^32 blocks or more: READ CAPACITY(10) cannot tell the size, and neither the size here nor
        // the kernel's segment records can hold it.
        tlog_msg(0, "perform_readcap(): %d:%d:%d:%d has 2^32 blocks or more, not usable", a->host, a->channel,
                 a->id, a->lun);
        rc = READCAP_TOO_LARGE;
    } else if (rc == 0) {
        // The device answers with the address of its last block, hence the +1. The largest value
        // that gets here, 0xFFFFFFFE, gives 0xFFFFFFFF blocks; one more would wrap to 0, which is
        // why that case is split off above.
        a->totalsectors = load_be32(buf + kHdr) + 1;
        a->sector_size = load_be32(buf + kHdr + 4);
    }
    tlog_msg(1, "perform_readcap(): %d:%d:%d:%d return %d, totalsectors=%d, sector_size=%d", a->host,
             a->channel, a->id, a->lun, rc, a->totalsectors, a->sector_size);
    free(buf);
    return rc;
}

// Reads one block into `out`, which must hold 512 bytes and is all zeros after a failure. Returns
// 0, -12 without memory, and -1 for every command failure, whatever its cause.
int Read_Sector(int host, int channel, int id, int lun, uint32_t sector, uint8_t *out, int family) {
    memset(out, 0, 512);
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, 1024));
    if (!buf) {
        tlog_msg(0, "Read_Sector, failed to get memory");
        return -12;
    }
    ioctl_exec_scsi *r = mp_build_request(buf, kHdr + 512, 1024, 10, 10);
    r->command[0] = 0x28;
    store_be32(r->command + 2, sector);
    r->command[8] = 1;
    int rc = mp_helper_cmd(host, channel, id, lun, r, 10, family);
    if (rc == 0) {
        memcpy(out, buf + kHdr, 512);
    } else {
        tlog_msg(0, "INFO: ReadSector(%d) fail (%02x %02x %02x)", sector, sense_key(r), r->sense_data[12],
                 r->sense_data[13]);
        rc = -1;
    }
    free(buf);
    return rc;
}

// Returns 1 for a disk, 0 for another device type, -1 when the inquiry fails and -12 without
// memory, so a caller must compare with 1 and not just test for non-zero. Statuses go to a local
// record and are dropped.
int is_valid_device(int host, int channel, int id, int lun) {
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, 512));
    if (!buf) {
        tlog_msg(0, "is_valid_device, failed to get memory");
        return -12;
    }
    storage_attr a{};
    a.host = uint8_t(host), a.channel = uint8_t(channel), a.id = uint8_t(id), a.lun = uint8_t(lun);
    int rc = perform_inquiry(&a, 0, 0, buf, 228, 512);
    int out;
    if (rc) {
        tlog_msg(0, "Inquiry failed ,Can't tell device type ");
        out = -1;
    } else if ((buf[kHdr] & 0x1F) != 0) {
        tlog_msg(0, "Device type(%d) is not disk ", buf[kHdr] & 0x1F);
        out = 0;
    } else {
        out = 1;
    }
    free(buf);
    return out;
}

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The product's disk label by the shared recognition (either layout, data partition 88h or 89h, places
// inside the disk): the header sector's LBA, or 0 when sector 0 holds no label that fits.
uint32_t is_brevan_partition(const uint8_t *s0, const storage_attr *a) {
    // The label code gets its size in 512-byte sectors: 1000 blocks of 4096 bytes become 8000. The
    // product is formed in 64 bits because it can exceed 32, and an unknown sector size counts as
    // 512.
    uint64_t sectors = uint64_t(a->totalsectors) * (a->sector_size ? a->sector_size : 512) / 512;
    BvLabelPlace place{};
    return bvlabel_recognise(s0, sectors, &place) == BVLABEL_FOUND ? place.header_lba : 0;
}

// The GUID of the product's disk label: exactly 32 hex digits between the quotes after " guid=" in
// the header sector's text (bytes 0-510 up to its NUL), dashes only where a pair would start. 0, or -1
// with no GUID.
int retrieve_brevan_guid(const storage_attr *a, uint8_t *guid) {
    uint8_t s[512];
    uint32_t header = 0;
    // The order matters, as one buffer serves both reads: the header's address is taken from
    // sector 0 before the header sector replaces it.
    if (Read_Sector(a->host, a->channel, a->id, a->lun, 0, s, a->lun_type) ||
        (header = is_brevan_partition(s, a)) == 0 ||
        Read_Sector(a->host, a->channel, a->id, a->lun, header, s, a->lun_type)) {
        tlog_msg(0, "retrieveBrevanGUID:read_sector failed");
        return -1;
    }
    const char *t = reinterpret_cast<const char *>(s);
    const char *end = t + bvlabel_text_len(s);
    static const char key[] = " guid=";
    // The key is matched without its NUL, and its leading space keeps a longer word ending in
    // "guid=" from matching. All searches stop at `end`, since the sector text need not be
    // terminated.
    const char *k = std::search(t, end, key, key + 6);
    if (k == end) {
        tlog_msg(0, "retrieveBrevanGUID:no guid string");
        return -1;
    }
    const char *q1 = std::find(k + 6, end, '"');
    if (q1 == end) {
        tlog_msg(0, "retrieveBrevanGUID:no start quota");
        return -1;
    }
    const char *q2 = std::find(q1 + 1, end, '"');
    if (q2 == end) {
        tlog_msg(0, "retrieveBrevanGUID:no end quota");
        return -1;
    }
    int n = 0;
    // Takes digits in pairs, so "0a-1b" gives bytes 0a and 1b while "0-a1b" fails, its dash
    // splitting a pair. A failure may leave some bytes already written to guid, so the caller
    // clears it.
    for (const char *p = q1 + 1; p < q2;) {
        if (*p == '-') {
            ++p;
            continue;
        }
        int hi = hexval(p[0]), lo = p + 1 < q2 ? hexval(p[1]) : -1;
        // The n == 16 test stops a seventeenth pair before it is written past the end of guid.
        if (hi < 0 || lo < 0 || n == 16) {
            tlog_msg(0, "retrieveBrevanGUID:bad guid string");
            return -1;
        }
        guid[n++] = uint8_t(hi << 4 | lo);
        p += 2;
    }
    if (n != 16) {
        tlog_msg(0, "retrieveBrevanGUID:bad guid string");
        return -1;
    }
    return 0;
}

// NEC logical-disk number: the text parsed from its last character backwards.
int nec_ld(const char *text) {
    // Going backwards, each character is worth ten times the one before: "0012" gives 2 + 10 + 0 +
    // 0 = 12. A sign ends the scan.
    int sum = 0, place = 1;
    for (int i = int(strlen(text)) - 1; i >= 0; --i) {
        char c = text[i];
        if (c == '+') break;
        if (c == '-') {
            sum = -sum;
            break;
        }
        sum += (c - '0') * place;
        place *= 10;
    }
    return sum;
}

// Compares the first four characters only, as v is not terminated. An empty text means the model
// is not listed, and path_attr then treats the unit like any other vendor's.
const char *hitachi_model(const uint8_t *v) {
    static const struct {
        const char *code, *text;
    } t[] = {{"0350", "7700E model"}, {"0400", "9900 model"},  {"0401", "9900 model"},
             {"0450", "9900V model"}, {"D500", "9200 model"},  {"D50L", "9200 model"},
             {"D600", "DF600 model"}, {"D60J", "DF600S model"}};
    for (auto &e : t)
        if (!memcmp(v, e.code, 4)) return e.text;
    return "";
}

// What path_attr gathers for the QSID. method 0 means no identifier yet; any other value also
// becomes QSID byte 2, so equal bytes from different sources give different QSIDs. Only the first
// idlen bytes of id are set. lun_override -1 means the path's own LUN is used.
struct ident {
    int method = 0;
    uint8_t id[256];
    int idlen = 0;
    int lun_override = -1;
};

// The type is set only when the page header and the two bytes after it match; otherwise lun_type
// stays as it was. Byte 12 is where the page starts behind the mode header and one block
// descriptor.
void is_vantrix(storage_attr *a, uint8_t *w) {
    int rc = perform_modesense(a, 0x22, w, 132, 256);
    const uint8_t *d = w + kHdr;
    if (rc) {
        tlog_msg(1, "IsVantrixType(): %d:%d:%d:%d failed mode sense page 22H", a->host, a->channel, a->id,
                 a->lun);
    } else if (d[12] == 0x22 && d[13] == 0x02 && d[14] == 0xFF && d[15] == 0xFF) {
        a->lun_type = LUN_VANTRIX;
        tlog_msg(1, "IsVantrixType(): %d:%d:%d:%d support mode page 22H", a->host, a->channel, a->id, a->lun);
    } else {
        tlog_msg(
            1,
            "IsVantrixType(): %d:%d:%d:%d support mode page 22H, but in unknown format (%02x %02x %02x %02x)",
            a->host, a->channel, a->id, a->lun, d[12], d[13], d[14], d[15]);
    }
}

// Tries subpage 1 of page 2Ch with the ten-byte command, then the plain page with the six-byte
// one. A match replaces a type set earlier from the inquiry strings.
void is_lsi(storage_attr *a, uint8_t *w) {
    static const uint8_t dual[4] = {1, 2, 1, 2};
    lsi_attr &l = a->lun_attr.lsi;
    const uint8_t *d = w + kHdr;
    if (perform_modesense10(a, 0x2C, 0x01, w, 420, 512) == 0) {
        // The top bit is masked off as it is no part of the page code; 6Ch is page 2Ch with the
        // subpage bit 40h. Fields sit 6 bytes later than in the plain page below: 4 for the longer
        // mode header and 2 for the longer page header, so the serial is at 20 instead of 14.
        if ((d[16] & 0x7F) == 0x6C && !memcmp(d + 52, dual, 4)) {
            a->lun_type = LUN_LSI;
            memcpy(l.ctrl_serial, d + 20, 16);
            memcpy(l.alt_ctrl_serial, d + 36, 16);
            l.qtimeout = d[56];
            l.rdac_option = d[57];
            memcpy(l.lun_table, d + 58, 256);
            tlog_msg(1, "IsLSI(): %d:%d:%d:%d support mode page 2CH(1)", a->host, a->channel, a->id, a->lun);
        } else {
            tlog_msg(1, "IsLSI(): %d:%d:%d:%d mode page 2CH(1) %02x %02x %02x %02x %02x", a->host, a->channel,
                     a->id, a->lun, d[16], d[52], d[53], d[54], d[55]);
        }
        // Once the device has answered the subpage, a mismatch is final; the plain page is tried
        // only if this command failed.
        return;
    }
    if (perform_modesense(a, 0x2C, w, 228, 256)) {
        tlog_msg(1, "IsLSI(): %d:%d:%d:%d failed mode sense page 2CH", a->host, a->channel, a->id, a->lun);
        return;
    }
    if ((d[12] & 0x7F) == 0x2C && !memcmp(d + 46, dual, 4)) {
        a->lun_type = LUN_LSI;
        memcpy(l.ctrl_serial, d + 14, 16);
        memcpy(l.alt_ctrl_serial, d + 30, 16);
        l.qtimeout = d[50];
        l.rdac_option = d[51];
        memcpy(l.lun_table, d + 52, 64);
        tlog_msg(1, "IsLSI(): %d:%d:%d:%d support mode page 2CH (Dual Active Mode)", a->host, a->channel,
                 a->id, a->lun);
    }
}

// Page 83h: the designators of association 0 give the identifier; T300 port data on the way.
void walk_page83(storage_attr *a, const uint8_t *d, uint32_t got, ident &id) {
    // Bounded by both the page length and the bytes received: with got 240 at most 236 bytes are
    // walked, whatever the device claims. `left` and `off` later move by the same amount, so off +
    // left stays within the data.
    uint32_t left = std::min<uint32_t>(d[3], got >= 4 ? got - 4 : 0);
    uint32_t off = 4;
    if (!d[3] || left < 4 || d[off + 3] + 4u > left) return;
    while (left > 3) {
        const uint8_t *p = d + off;
        uint32_t len = p[3];
        // A designator that claims more than is left ends the walk; what was found before it stays
        // in use.
        if (len + 4 > left) return;
        int type = p[1] & 0x0F, assoc = (p[1] >> 4) & 3;
        const uint8_t *v = p + 4;
        if (assoc == 0 && type > 1) {
            // An EUI-64 (type 2) is taken only while nothing better is held, whereas an NAA name
            // (type 3) replaces whatever is there. The result is thus NAA if the page has a usable
            // one, in whichever order they come, and the last of several.
            if (type == 2 && len == 8 && !(id.method >= 1 && id.method <= 3)) {
                id.method = 2, id.idlen = 8;
                memcpy(id.id, v, 8);
            } else if (type == 3 && (v[0] >> 4) == 5 && len == 8) {
                id.method = 3, id.idlen = 8;
                memcpy(id.id, v, 8);
            } else if (type == 3 && (v[0] >> 4) == 6 && len == 16) {
                id.method = 3, id.idlen = 16;
                memcpy(id.id, v, 16);
                if (a->lun_type >= 2 && a->lun_type <= 5) memcpy(a->lun_attr.vantrix.ieee_ext_id, v, 16);
            } else if (type == 4 && a->lun_type == LUN_T300 && len >= 4) {
                a->lun_attr.T300.relative_port_id = load_be32(v);
            } else if (type == 15 && a->lun_type == LUN_T300 && len >= 2) {
                a->lun_attr.T300.port_failover_mode = v[0];
                a->lun_attr.T300.port_state = v[1] & 3;
            }
        }
        left -= len + 4;
        off += len + 4;
    }
    if (left) tlog_msg(1, "mp_get_path_attr():  extra left-over(%d) in page 83h", left);
}

// Mode page 20h carrying the product's own marker.
bool is_quelan_disk(storage_attr *a, uint8_t *w) {
    if (perform_modesense(a, 0x3F, w, 355, 1024)) return false;
    const uint8_t *d = w + kHdr;
    const int got = 255;
    int start = 4 + d[3];
    // The length byte d[0] does not count itself, so the pages end at d[0] + 1. With d[0] = 43 and
    // d[3] = 8, start is 12 and end is 12 + 43 - 8 - 3 = 44. The cap at `got` keeps a longer claim
    // inside the received data.
    int end = std::min(got, start + int(d[0]) - int(d[3]) - 3);
    for (int off = start; off + 2 <= end;) {
        const uint8_t *p = d + off;
        // Pages in subpage format have a four-byte header with a 16-bit length; stepping over them
        // as short pages would lose the position of all that follow.
        if (p[0] & 0x40) {
            if (off + 4 > end) break;
            off += 4 + load_be16(p + 2);
            continue;
        }
        // The first page 20h decides, with no search for another. The marker must lie wholly
        // inside the received bytes before it is compared.
        if ((p[0] & 0x3F) == 0x20)
            return off + 2 + BREVAN_DISK_SIGNATURE_LEN <= got &&
                   !memcmp(p + 2, brevan_disk_signature, BREVAN_DISK_SIGNATURE_LEN);
        off += 2 + p[1];
    }
    return false;
}

// A unit whose size cannot be held is not identified, so it is never used.
int too_large(storage_attr *a, int lvl) {
    memset(a->qsid, 0, 16);
    tlog_msg(lvl, "get attributes failed (unit of 2^32 blocks or more)");
    return -5;
}

int path_attr(storage_attr *a, int quiet) {
    const int lvl = quiet ? 1 : 0;
    // One buffer holds several answers: the standard inquiry at 0, vendor mode pages at 512, and
    // at 1024 first the page list and later the mode pages. The inquiry must survive to the end of
    // the vendor checks, so nothing else may be read into the first part.
    std::vector<uint8_t> w(4096);
    uint8_t *inqbuf = w.data();
    a->lun_type = 0;
    memset(&a->lun_attr, 0, sizeof a->lun_attr);
    ident id;
    if (perform_inquiry(a, 0, 0, inqbuf, 340, 4096)) {
        memset(a->qsid, 0, 16);
        tlog_msg(lvl, "get attributes failed (get inquiry failed )  ");
        return -5;
    }
    const uint8_t *inq = inqbuf + kHdr;
    int ptype = inq[0] & 0x1F, qual = inq[0] >> 5;
    // Disk, tape, write-once, CD and changer types are accepted. All others get a cleared QSID and
    // -124, distinct from the -5 of a failed inquiry.
    if (!(ptype == 0 || ptype == 1 || ptype == 4 || ptype == 5 || ptype == 8)) {
        tlog_msg(lvl, "Device type(%d) not support", ptype);
        memset(a->qsid, 0, 16);
        return -124;
    }
    if ((inq[2] & 7) == 0) {
        tlog_msg(1, "Warning: SCSI versions is %02x", inq[2]);
        dump_inquiry_data(inq);
    }
    memcpy(a->inq, inq, 240);
    uint8_t prefix[24];
    memcpy(prefix, inq + 8, 24);

    bool hitachi = false;
    if (!memcmp(inq + 8, "MYLEX   ", 8)) a->lun_type = LUN_MYLEX;
    if (!memcmp(inq + 8, "NEC     iStorage 2000   ", 24)) {
        char rev[5] = {}, ld[5] = {};
        memcpy(rev, inq + 32, 4);
        if (strcmp(rev, "W269") >= 0) {
            memcpy(ld, inq + 36, 4);
            // Cutting the number to one byte fits it to QSID byte 3 and keeps it from ever being
            // -1, which would mean no override.
            id.lun_override = nec_ld(ld) & 0xFF;
            tlog_msg(1, "mp_get_path_attr() found iStorage on %d:%d:%d:%d Revision Level %s LD %s", a->host,
                     a->channel, a->id, a->lun, rev, ld);
        }
    }
    if (!memcmp(inq + 8, "COMPAQ  MSA1000", 15)) a->lun_type = LUN_MSA1000;
    if (!memcmp(inq + 16, "HSG80           ", 16)) a->lun_type = LUN_HSG80;
    if (!memcmp(inq + 8, "HITACHI ", 8) && *hitachi_model(inq + 36)) {
        hitachi = true;
        uint8_t hid[12];
        memcpy(hid, inq + 36, 12);
        // For models whose code does not start with D, inquiry byte 44 is overwritten before
        // hashing, so paths that differ only in that byte get the same QSID.
        if (inq[36] != 'D') hid[44 - 36] = '0';
        memcpy(id.id, hid, 12);
        id.idlen = 12, id.method = 1, id.lun_override = 0;
        // Only a connected disk is asked for its size, and only the too-large answer ends
        // identification. Any other failure leaves the sizes 0 and goes on.
        if (ptype == 0 && qual == 0 && perform_readcap(a) == READCAP_TOO_LARGE) return too_large(a, lvl);
    }
    if (!hitachi) {
        if (!memcmp(inq + 8, "SUN     T300            ", 24)) a->lun_type = LUN_T300;
        if (!memcmp(inq + 8, "VTX     ", 8)) is_vantrix(a, w.data() + 512);
        // Both pages are presumed present until the page list says otherwise, so a device that
        // refuses the list is still asked for each.
        bool has80 = true, has83 = true;
        uint8_t *vb = w.data() + 1024;
        if (perform_inquiry(a, 1, 0, vb, 340, 512) == 0) {
            const uint8_t *d = vb + kHdr;
            has80 = has83 = false;
            for (int i = 0; i < std::min<int>(d[3], 236); ++i) {
                if (d[4 + i] == 0x80) has80 = true;
                if (d[4 + i] == 0x83) has83 = true;
            }
        }
        is_lsi(a, w.data() + 512);
        if (ptype == 0 && qual == 0 && perform_readcap(a) == READCAP_TOO_LARGE) return too_large(a, lvl);
        if (has83 && a->lun_type != LUN_MYLEX && ptype != 1 && ptype != 8) {
            std::vector<uint8_t> b(2560);
            if (perform_inquiry(a, 1, 0x83, b.data(), 340, 2560) == 0)
                walk_page83(a, b.data() + kHdr, 240, id);
        }
        // The serial number page is the fallback, used when page 83h was skipped or gave no usable
        // designator.
        if (!id.method && has80) {
            std::vector<uint8_t> b(3072);
            if (perform_inquiry(a, 1, 0x80, b.data(), 340, 3072) == 0) {
                const uint8_t *d = b.data() + kHdr;
                id.idlen = std::min<int>(d[3], 240 - 4);
                memcpy(id.id, d + 4, size_t(id.idlen));
                id.method = 1;
            }
        }
    }
    if (is_quelan_disk(a, w.data() + 1024)) {
        // Changes only the method: identifier bytes found earlier stay in the hash. It also keeps
        // a marked disk with no other identifier out of the path-based QSID below.
        id.method = 5;
        tlog_msg(1, "mp_get_path_attr() %d:%d:%d:%d is quelanix Disk , set  id as 5", a->host, a->channel,
                 a->id, a->lun);
    }
    char text[37];
    if (!id.method) {
        tlog_msg(1, "mp_get_path_attr() %d:%d:%d:%d could not create QSID", a->host, a->channel, a->id,
                 a->lun);
        memset(a->guid, 0, 16);
        if (!a->no_force && retrieve_brevan_guid(a, a->guid)) memset(a->guid, 0, 16);
        // This QSID names the path, not the unit: 2:0:3:1 becomes
        // fa1cfe00-0000-0000-0002-000000030001. The label's GUID read above is therefore what
        // is_same_device compares for such paths. With no_force set the label is not read and the
        // GUID stays zero.
        const uint8_t fake[16] = {0xFA, 0x1C,    0xFE, 0,          0, 0,     0, 0,
                                  0,    a->host, 0,    a->channel, 0, a->id, 0, a->lun};
        memcpy(a->qsid, fake, 16);
        tlog_msg(1, "get attributes (create fake qsid)");
        return 0;
    }
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    brevan_md5(&st, prefix, 24);
    // A zero-length call starts the hash when given null and otherwise finishes it into the
    // buffer, as the calls around this one do, so an empty identifier must be skipped.
    if (id.idlen) brevan_md5(&st, id.id, size_t(id.idlen));
    uint8_t dg[16];
    brevan_md5(&st, dg, 0);
    uint8_t *q = a->qsid;
    q[0] = 0xFA, q[1] = 0x1C, q[2] = uint8_t(id.method);
    // Tapes and changers put their device type here instead of a LUN. Disks use the override if
    // there is one, so paths that reach a unit under different LUNs can still agree.
    q[3] = (ptype == 1 || ptype == 8) ? uint8_t(ptype)
           : id.lun_override >= 0     ? uint8_t(id.lun_override)
                                      : a->lun;
    memcpy(q + 4, dg, 12);
    // Only 12 digest bytes fit behind the four fixed ones; the last four are folded in, in reverse
    // order, so the whole digest counts. The QSIDs depend on this exact order, and a change would
    // make known units look new.
    q[15] ^= dg[12], q[14] ^= dg[13], q[13] ^= dg[14], q[12] ^= dg[15];
    memset(a->guid, 0, 16);
    expand_guid(q, text);
    tlog_msg(1, "qlnalias: %d:%d:%d:%d: qsid:%s", a->host, a->channel, a->id, a->lun, text);
    return 0;
}

}  // namespace

// Identifies the path named in the record and leaves the return code in a->result too. The record
// stays in the debugging table while its commands run. `quiet` only moves the main failure
// messages from log level 0 to 1.
int mp_get_path_attr(storage_attr *a, int quiet) {
    track_pointer(a, true);
    int rc = path_attr(a, quiet);
    track_pointer(a, false);
    a->result = rc;
    return rc;
}

// Returns 1 if a fresh identification `a` still describes the unit known as `p`. The type is
// compared first, because a changed family counts as another device even under an equal QSID.
int is_same_device(const storage_path *p, const storage_attr *a) {
    char t1[37], t2[37];
    if (p->lun_type != a->lun_type) {
        tlog_msg(0, "is_same_device: device %d:%d:%d:%d changed from lun type from %d to %d", p->host,
                 p->channel, p->id, p->lun, p->lun_type, a->lun_type);
        return 0;
    }
    static const uint8_t fake[8] = {0xFA, 0x1C, 0xFE, 0, 0, 0, 0, 0};
    const uint8_t *q = p->qsid;
    // Recognises the path-based QSID by its constant bytes and ignores the address bytes between
    // them. Hashed QSIDs cannot match, since their byte 2 holds a method of 1, 2, 3 or 5 and not
    // FEh.
    if (!memcmp(q, fake, 8) && !q[8] && !q[10] && !q[12] && !q[14]) {
        if (!memcmp(p->guid, a->guid, 16)) return 1;
        expand_guid(p->guid, t1), expand_guid(a->guid, t2);
        tlog_msg(0, "is_same_device: device %d:%d:%d:%d guid changed from %s to %s", p->host, p->channel,
                 p->id, p->lun, t1, t2);
        return 0;
    }
    if (!memcmp(q, a->qsid, 16)) return 1;
    expand_guid(q, t1), expand_guid(a->qsid, t2);
    tlog_msg(0, "is_same_device: device %d:%d:%d:%d qsid changed from %s to %s", p->host, p->channel, p->id,
             p->lun, t1, t2);
    return 0;
}
