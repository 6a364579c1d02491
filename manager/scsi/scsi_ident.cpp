// Device identity: page list, peripheral type, QSID, WWID, LUN map.
#include "scsi_ident.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <syslog.h>
#include <uuid/uuid.h>

#include "bv_byteorder.h"
#include "bv_syslog.h"
#include "bvnmgr_trace.h"
#include "label_util.h"
#include "scsi_exec.h"

namespace {

// The device an identity call names: by handle, or by GUID when guid is set.
struct Who {
    // The accessors take one byte each from the top down: 01000305h gives 1, 0, 3 and 5, which the
    // traces print as A, C, S and L.
    uint32_t handle;
    // Borrowed, so the bytes must outlive the call. A non-null pointer selects the GUID functions,
    // and handle is then not looked at.
    const uint8_t *guid;
    int a() const { return int(handle >> 24); }
    int c() const { return int(handle >> 16 & 0xFF); }
    int i() const { return int(handle >> 8 & 0xFF); }
    int l() const { return int(handle & 0xFF); }
};

// Single entry to both INQUIRY families, so the code below is written once. The GUID form passes 0
// where the other passes the LUN of the handle. Callers take 0 as failure.
int inquire(const Who &w, int evpd, int page, void *buf, uint32_t len) {
    return w.guid ? perform_inquiry_guid(w.guid, 0, evpd, page, buf, len)
                  : perform_inquiry(w.handle, w.l(), evpd, page, buf, len);
}

const char kNecId[] = "NEC     iStorage 2000   ";  // vendor and product, 24 bytes

// The padding blanks count: all 24 bytes from offset 8 must match. The revision at bytes 32-35 is
// left out and is tested separately by the QSID code.
bool is_nec(const uint8_t *inq) {
    return memcmp(inq + 8, kNecId, 24) == 0;
}

struct HdsModel {
    const char *code, *text;
    bool for_qsid;  // the WWID recognises every model of the table
};
// Codes are compared with INQUIRY bytes 36-39. A leading 'D' also tells the layout of what
// follows: the other codes have a port character at byte 44, the 'D' codes do not.
const HdsModel kHdsModels[] = {
    {"0350", "7700E model", true},  {"0400", "9900 model", true},    {"0401", "9900 model", true},
    {"0450", "9900V model", true},  {"D500", "9200 model", true},    {"D50L", "9200 model", true},
    {"D600", "DF600 model", false}, {"D60J", "DF600S model", false},
};

// With for_qsid set, D600 and D60J are passed over, so their QSID comes from the vital product
// data pages while their WWID still uses the INQUIRY bytes. Needs at least 40 bytes in inq.
const HdsModel *hds_model(const uint8_t *inq, bool for_qsid) {
    if (memcmp(inq + 8, "HITACHI ", 8) != 0) return nullptr;
    for (const HdsModel &m : kHdsModels)
        if (memcmp(inq + 36, m.code, 4) == 0 && (m.for_qsid || !for_qsid)) return &m;
    return nullptr;
}

// The logical-disk number at bytes 113-116 of a 128-byte INQUIRY, in the given radix.
int nec_number(const uint8_t *inq128, int radix, char *text) {
    // The text needs room for 5 bytes. "0012" gives 18 in radix 16 and 12 in radix 10; strtol
    // stops at the first character that is not a digit of the radix, and gives 0 when there is
    // none.
    memcpy(text, inq128 + 113, 4);
    text[4] = '\0';
    return int(strtol(text, nullptr, radix));
}

// The HDS trace lines' array, port and device characters; head is what stands before "HDS" (the
// GUID form of the WWID writes no blank there for the 'D' models).
void trace_hds(const char *head, const char *dhead, const HdsModel *m, const uint8_t *q) {
    // For "04001234A567" the array is 1234, the port A and the device 567. For "D6001234X567"
    // there is no port, and the device is X567.
    if (m->code[0] != 'D')
        BVNMGR_TRACE(1, "%sHDS %s array#%c%c%c%c port_id#%c dev_id#%c%c%c", head, m->text, q[40], q[41],
                     q[42], q[43], q[44], q[45], q[46], q[47]);
    else
        BVNMGR_TRACE(1, "%sHDS %s array#%c%c%c%c dev_id#%c%c%c%c", dhead, m->text, q[40], q[41], q[42], q[43],
                     q[44], q[45], q[46], q[47]);
}

// Both flags start at 1 and are cleared only once a page list is in hand, so a device that refuses
// page 00h still has pages 80h and 83h tried. Either output may be null.
void vital_pages(const Who &w, const char *fn, int *serial, int *ident) {
    int s = 1, d = 1;
    uint8_t page[128] = {};
    if (inquire(w, 1, 0, page, 8) == 0) {
        BVNMGR_TRACE(1, "%s:  failed - supported vital product data page", fn);
    } else {
        // The first read covers the 4-byte header and up to four page codes; a longer list is read
        // again in full.
        uint32_t len = 8;
        if (page[3] > 4) {
            // Rounded up to a multiple of 4 and held to the buffer: five codes need 9 bytes, so 12
            // are asked for. At most 124 codes fit.
            len = std::min<uint32_t>((4u + page[3] + 3) & ~3u, sizeof page);
            if (inquire(w, 1, 0, page, len) == 0) {
                BVNMGR_TRACE(1, "%s:  failed - supported vital product data page(2)", fn);
                len = 0;
            }
        }
        if (len) {
            s = d = 0;
            // Bounded by the bytes asked for as well as by the device's own count, so a large
            // page[3] cannot lead the loop past the buffer.
            uint32_t n = std::min<uint32_t>(page[3], len - 4);
            std::string list;
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t code = page[4 + k];
                if (code == 0x80) s = 1;
                if (code == 0x83) d = 1;
                char b[4];
                snprintf(b, sizeof b, " %02x", code);
                list += b;
            }
            BVNMGR_TRACE(1, "%s:  supported vital product data page -%s\n", fn, list.c_str());
        }
    }
    if (serial) *serial = s;
    if (ident) *ident = d;
}

// The first 12 digest bytes fill q[4] to q[15], then the last four are folded onto the tail in
// mirrored order, so the whole digest counts: q[15] becomes digest[11] ^ digest[12], and q[12]
// becomes digest[8] ^ digest[15]. The copy must come first, since the XORs work on it.
void fold_qsid(uint8_t *q, uint8_t kind, uint8_t byte3, const uint8_t *digest) {
    q[0] = 0xFA;
    q[1] = 0x1C;
    q[2] = kind;
    q[3] = byte3;
    memcpy(q + 4, digest, 12);
    q[15] ^= digest[12];
    q[14] ^= digest[13];
    q[13] ^= digest[14];
    q[12] ^= digest[15];
}

// Digests a followed directly by b, with no separator. The && chain stops at the first OpenSSL
// call that fails; freeing a null context is allowed, so there is one exit for success and
// failure.
bool md5_of(const uint8_t *a, size_t an, const uint8_t *b, size_t bn, uint8_t *out) {
    EVP_MD_CTX *x = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = x && EVP_DigestInit_ex(x, EVP_md5(), nullptr) && EVP_DigestUpdate(x, a, an) &&
              EVP_DigestUpdate(x, b, bn) && EVP_DigestFinal_ex(x, out, &n) && n == 16;
    EVP_MD_CTX_free(x);
    return ok;
}

// A page's body length (byte 3) within the bytes read.
uint32_t body_len(const uint8_t *page, uint32_t read) {
    // read must be at least 4, as the subtraction is unsigned.
    return std::min<uint32_t>(page[3], read - 4);
}

// Walks the descriptors of a device identification page (bytes read: `read`) and hands each EUI-64
// (type 2) and NAA (type 3) descriptor of the logical unit (association 0) to take(type, length,
// identifier) until it answers true. The walk ends when 3 or fewer bytes remain, or when the next
// descriptor does not fit; answers the bytes left in the first case, 0 otherwise.
template <class Take>
int walk_page83(const uint8_t *page, uint32_t read, Take take) {
    // Each descriptor is a 4-byte header and its identifier. A body of 46 bytes with identifiers
    // of 8, 16 and 8 bytes goes 46, 34, 14, 2, and the walk answers 2.
    int left = int(body_len(page, read));
    const uint8_t *p = page + 4;
    while (left > 3) {
        int len = p[3];
        // Checked before take sees the identifier, so a callback never gets bytes beyond the page
        // body.
        if (4 + len > left) return 0;
        // Byte 1 holds the type in its low four bits and the association in bits 4-5: 13h is an
        // NAA of association 1, which is skipped.
        int type = p[1] & 0x0F, assoc = p[1] >> 4 & 3;
        if (assoc == 0 && (type == 2 || type == 3) && take(type, len, p + 4)) return 0;
        left -= 4 + len;
        p += 4 + len;
    }
    return left;
}

// Picks one source in a fixed order (HDS bytes, serial page, identification page), digests it with
// vendor and product, and folds the result. id points into hds_id or page, so both must stay
// unchanged until md5_of has run.
int qsid_of(const Who &w, const char *name, uint8_t *qsid) {
    const bool g = w.guid != nullptr;
    if (!g)
        BVNMGR_TRACE(1, "DEBUG : getqsid_hd() %s, A:%d C:%d S:%d L:%d", name ? name : "", w.a(), w.c(), w.i(),
                     w.l());
    uint8_t inq[96] = {}, page[240] = {};
    // FFh stands until a source is found, so a failed INQUIRY also ends in the UUID branch.
    uint8_t kind = 0xFF;
    const uint8_t *id = nullptr;
    uint32_t id_len = 0;
    uint8_t hds_id[12];
    int byte3 = g ? 0 : w.l();
    if (inquire(w, 0, 0, inq, 96) > 0) {
        if (is_nec(inq)) {
            char rev[5] = {};
            memcpy(rev, inq + 32, 4);
            if (!g)
                BVNMGR_TRACE(1, "getqsid_hd() found iStorage on %d-%d-%d-%d Revision Level %s", w.a(), w.c(),
                             w.i(), w.l(), rev);
            uint8_t inq128[128];
            // A plain text comparison of the four revision characters: "W268" keeps the LUN in
            // byte 3, "W269" and anything sorting after it reads the longer INQUIRY for the
            // number.
            if (strcmp(rev, "W269") >= 0 && inquire(w, 0, 0, inq128, sizeof inq128) > 0) {
                char ld[5];
                byte3 = nec_number(inq128, g ? 10 : 16, ld) & 0xFF;
                if (!g)
                    BVNMGR_TRACE(1, "getqsid_hd() found iStorage on %d-%d-%d-%d Revision Level %s LD %s",
                                 w.a(), w.c(), w.i(), w.l(), rev, ld);
            }
        }
        if (const HdsModel *m = hds_model(inq, true)) {
            char head[64];
            if (g)
                snprintf(head, sizeof head, "DEBUG : getqsid_hd()  ");
            else
                snprintf(head, sizeof head, "DEBUG : getqsid_hd() %d-%d-%d-%d ", w.a(), w.c(), w.i(), w.l());
            trace_hds(head, head, m, inq);
            // Works on a copy because index 8, INQUIRY byte 44, is overwritten for models with a
            // port: 04001234A567 and 04001234B567 both become 040012340567.
            memcpy(hds_id, inq + 36, 12);
            if (m->code[0] != 'D') hds_id[8] = '0';  // every port of the array yields one identity
            kind = 1, id = hds_id, id_len = 12, byte3 = 0;
        } else {
            int serial = 0, ident = 0;
            vital_pages(w, g ? "IsVitalPageSupported_guid()" : "IsVitalPageSupported()", &serial, &ident);
            // The serial page wins when both are listed. If its read fails, the identification
            // page still gets its turn.
            if (serial && inquire(w, 1, 0x80, page, sizeof page) > 0) {
                kind = 1, id = page + 4, id_len = body_len(page, sizeof page);
            } else if (ident && inquire(w, 1, 0x83, page, sizeof page) > 0) {
                int chosen = 0;
                int left = walk_page83(page, sizeof page, [&](int type, int len, const uint8_t *bytes) {
                    // The length decides as well as the type: an EUI-64 that is not 8 bytes long
                    // scores 0 and is never taken, and an NAA of another length than 8 scores 4.
                    int k = type == 2 ? (len == 8 ? 2 : 0) : (len == 8 ? 3 : 4);
                    // The first 8-byte identifier of either type stays. It replaces a longer or
                    // shorter NAA met earlier, while such an NAA is taken only if nothing was
                    // chosen before it.
                    bool take = (k == 2 || k == 3) ? (chosen != 2 && chosen != 3) : (k == 4 && chosen == 0);
                    if (take) chosen = k, id = bytes, id_len = uint32_t(len);
                    // Never stops early, so a later 8-byte identifier is still found and the
                    // left-over count covers the whole page.
                    return false;
                });
                if (left > 0) BVNMGR_TRACE(1, "getqsid_hd():  extra left-over(%d) in page 83h", left);
                if (chosen) kind = uint8_t(chosen);
            }
        }
    }
    uint8_t digest[16];
    // The kind test must come first: without a source id is null and must not reach the digest. A
    // digest failure is treated like a missing source.
    if (kind == 0xFF || !md5_of(inq + 8, 24, id, id_len, digest)) {
        kind = 0xFF;
        uuid_generate(digest);
    }
    fold_qsid(qsid, kind, uint8_t(byte3), digest);
    return QSID_LEN;
}

// Field 2 of the WWID from a serial page: printable bytes kept, the others as hex pairs.
void serial_text(const uint8_t *page, char *out) {
    // At most 32 bytes go in; as hex pairs they make 64 characters, which with the NUL fill the
    // caller's 65-byte buffer.
    AdjStr2(reinterpret_cast<const char *>(page + 4), out, int(std::min<uint32_t>(page[3], 32)));
}

// Builds the text from independent fields, each starting with a default of "0" or the LUN. Unlike
// the QSID, it uses a serial and a page 83h identifier together when both are there.
int wwid_of(const Who &w, const char *name, char *text) {
    if (text == nullptr) return 0;
    text[0] = '\0';
    const bool g = w.guid != nullptr;
    if (!g)
        BVNMGR_TRACE(1, "DEBUG : getwwid_hd() %s, A:%d C:%d S:%d L:%d", name ? name : "", w.a(), w.c(), w.i(),
                     w.l());
    uint8_t inq[96] = {}, inq128[128], page[240] = {};
    if (inquire(w, 0, 0, inq, 96) == 0) return 0;
    char ident[29];
    // Bytes 8-35: vendor (8), product (16) and revision (4).
    memcpy(ident, inq + 8, 28);
    ident[28] = '\0';
    AdjStr(ident, 28);
    char serial[65] = "0", idhex[17] = "0";
    int field4 = g ? 0 : w.l();
    bool cut = false;
    // No revision test here, unlike the QSID: a W268 unit also gets its logical-disk number into
    // the text.
    if (is_nec(inq) && inquire(w, 0, 0, inq128, sizeof inq128) > 0) {
        char ld[5];
        field4 = nec_number(inq128, g ? 16 : 10, ld);
        if (!g)
            BVNMGR_TRACE(1, "getwwid_hd() found iStorage on %d-%d-%d-%d  LD %s", w.a(), w.c(), w.i(), w.l(),
                         ld);
    }
    const HdsModel *m = hds_model(inq, false);
    int serial_listed = 0, ident_listed = 0;
    vital_pages(w, g ? "IsVitalPageSupported_guid()" : "IsVitalPageSupported()", &serial_listed,
                &ident_listed);
    if (m) {
        char head[64];
        if (g)
            trace_hds("DEBUG : getwwid_hd_guid() ", "DEBUG : getwwid_hd_guid()", m, inq);
        else {
            snprintf(head, sizeof head, "DEBUG : getwwid_hd() %d-%d-%d-%d ", w.a(), w.c(), w.i(), w.l());
            trace_hds(head, head, m, inq);
        }
        // The port character is kept, so two ports of one array share a QSID but differ in their
        // WWID texts.
        memcpy(serial, inq + 36, 12);
        serial[12] = '\0';
        cut = true;
    } else if (serial_listed && inquire(w, 1, 0x80, page, sizeof page) > 0) {
        serial_text(page, serial);
        cut = true;
    }
    // Also tried for HDS models. The page buffer is reused, which is fine because the serial has
    // already been copied out.
    if (ident_listed && inquire(w, 1, 0x83, page, sizeof page) > 0) {
        cut = true;
        bool eui = false, naa = false;
        int left = walk_page83(page, sizeof page, [&](int type, int len, const uint8_t *bytes) {
            if (type == 2 && len == 8) {
                // Overwrites an NAA stored earlier in the walk, so an EUI-64 wins wherever it
                // stands in the page.
                AdjStr3(bytes, idhex, 8);
                return eui = true;  // the first EUI-64 ends the walk
            }
            if (type == 3 && len > 0 && !naa) {
                // Eight bytes fill idhex exactly (16 digits and the NUL), so a 16-byte NAA
                // starting 600a0b8000112233 is cut to those digits.
                AdjStr3(bytes, idhex, std::min(len, 8));
                naa = true;
            }
            return false;
        });
        if (!eui && left > 0) {
            if (naa)
                BVNMGR_TRACE(1, "getwwid_hd():  extra left-over(%d) in page 83h", left);
            else
                BVNMGR_TRACE(1, "getwwid_hd():  extra left-over(%d) in page 83h(2)", left);
        }
        if (!eui && !naa) strcpy(idhex, "0");
    }
    // Once a model or a page supplied an identity, the revision is dropped and 24 bytes of vendor
    // and product remain.
    if (cut) ident[24] = '\0';
    // The bound covers every field at its longest: 28+1+64+1+16+1+2 characters and the NUL make
    // 114. The number prints in hex, so "0012" read as decimal shows 0c and read as hexadecimal
    // shows 12.
    int n = snprintf(text, WWID_TEXT_LEN, "%s-%s-%s-%02x", ident, serial, idhex, unsigned(field4) & 0xFF);
    return n;
}

// Expects a map already cleared by the caller, and only adds marks to it.
int luns_of(const Who &w, uint8_t *map) {
    uint8_t cdb[12] = {0xA0};
    // Bytes 6-9 of the command hold the allocation length, which must match the size of buf.
    store_be32(cdb + 6, 4096);
    uint8_t sense[18] = {};
    auto *buf = static_cast<uint8_t *>(calloc(1, 4096));
    if (buf == nullptr) return -1;
    // Set before the command goes out, so LUN 0 stays marked even when REPORT LUNS then fails.
    map[0] = 1;
    int rc = w.guid ? zavivu_scsi_cmd_ex_guid(w.guid, 12, cdb, 0, nullptr, 4096, buf, sizeof sense, sense, 0,
                                              0, nullptr, nullptr)
                    : zavivu_scsi_cmd_ex(w.handle, 12, cdb, 0, nullptr, 4096, buf, sizeof sense, sense, 0, 0,
                                         nullptr, nullptr);
    if (rc < 0) {
        free(buf);
        return -1;
    }
    // The list length counts the entries without the 8-byte header, hence the limit of 4096 - 8 =
    // 4088.
    uint32_t len = load_be32(buf);
    if (len > 4088) {
        bv_syslog_send(LOG_USER | LOG_NOTICE, "report-luns-over-4k");
        len = 4088;
    }
    // Entries the device announced but did not send are left out. With a length of 8000 and 24
    // bytes received, 4088 shrinks to 16, two entries. The max keeps a short answer from wrapping
    // below zero.
    len = std::min<uint32_t>(len, uint32_t(std::max(rc, 8)) - 8);
    for (uint32_t k = 0; k + 8 <= len; k += 8) {
        const uint8_t *e = buf + 8 + k;
        // LUN 3 in flat addressing is 40 03: the mask leaves 0 and map[3] is set, while the GUID
        // form sees 40h and logs it. LUN 300 is 41 2C and is logged by both.
        bool beyond = w.guid ? e[0] != 0 : (e[0] & 0x0F) != 0;
        if (beyond)
            bv_syslog_send(LOG_USER | LOG_NOTICE, "report-luns-lun-over-255");
        else
            map[e[1]] = 1;
    }
    free(buf);
    return 0;
}

}  // namespace

void IsVitalPageSupported(uint32_t handle, int, int *serial, int *ident) {
    vital_pages(Who{handle, nullptr}, "IsVitalPageSupported()", serial, ident);
}

void IsVitalPageSupported_guid(const uint8_t *guid, int, int *serial, int *ident) {
    vital_pages(Who{0, guid}, "IsVitalPageSupported_guid()", serial, ident);
}

// The mask on byte 0 drops the three qualifier bits above the device type. *type is written only
// on success.
int get_scsi_type(int adapter, int channel, int id, int lun, int *type) {
    uint32_t handle = scsi_pack_handle(adapter, channel, id, lun);
    uint8_t inq[96];
    if (type == nullptr || handle == BV_NO_DEVICE || perform_inquiry(handle, lun, 0, 0, inq, sizeof inq) == 0)
        return -1;
    *type = inq[0] & 0x1F;
    return 0;
}

int get_scsi_type_guid(const uint8_t *guid, int *type) {
    uint8_t inq[96];
    if (type == nullptr || guid == nullptr || perform_inquiry_guid(guid, 0, 0, 0, inq, sizeof inq) == 0)
        return -1;
    *type = inq[0] & 0x1F;
    return 0;
}

int getqsid_hd(uint32_t handle, const char *name, uint8_t *qsid) {
    return qsid ? qsid_of(Who{handle, nullptr}, name, qsid) : 0;
}

// A null guid must be stopped here, because Who would take it as a request by handle and address
// handle 0.
int getqsid_hd_guid(const uint8_t *guid, const char *name, uint8_t *qsid) {
    return qsid && guid ? qsid_of(Who{0, guid}, name, qsid) : 0;
}

// The open fills name, which serves the trace. When it fails, qsid is left untouched.
int getqsid(int adapter, int channel, int id, int lun, uint8_t *qsid) {
    char name[48];
    uint32_t handle = open_sg_deviceX(adapter, channel, id, lun, name);
    if (handle == BV_NO_DEVICE) return 0;
    return getqsid_hd(handle, name, qsid);
}

// Malformed text ends the test before the open, so guid is never used unfilled.
int getqsid_guid(const char *guid_text, uint8_t *qsid) {
    uint8_t guid[16];
    if (!guid_text_to_bytes(guid_text, guid) || open_sg_device_guid(guid, nullptr) != 0) return 0;
    return getqsid_hd_guid(guid, "", qsid);
}

int getwwid_hd(uint32_t handle, const char *name, char *text) {
    return wwid_of(Who{handle, nullptr}, name, text);
}

int getwwid_hd_guid(const uint8_t *guid, const char *name, char *text) {
    if (guid == nullptr) {
        if (text) text[0] = '\0';
        return 0;
    }
    return wwid_of(Who{0, guid}, name, text);
}

// The text is emptied before the open, so an absent device also leaves an empty string.
int getwwid(int adapter, int channel, int id, int lun, char *text) {
    if (text) text[0] = '\0';
    char name[48];
    uint32_t handle = open_sg_deviceX(adapter, channel, id, lun, name);
    if (handle == BV_NO_DEVICE) return 0;
    return getwwid_hd(handle, name, text);
}

// The map is cleared before the open: after -2 it is all zeros, whereas a refused REPORT LUNS
// leaves LUN 0 marked.
int getluns(int adapter, int channel, int id, int lun, uint8_t *map) {
    if (map == nullptr) return -1;
    memset(map, 0, LUN_MAP_LEN);
    uint32_t handle = open_sg_deviceX(adapter, channel, id, lun, nullptr);
    if (handle == BV_NO_DEVICE) return -2;
    return luns_of(Who{handle, nullptr}, map);
}

int getluns_guid(const char *guid_text, uint8_t *map) {
    if (map == nullptr) return -1;
    memset(map, 0, LUN_MAP_LEN);
    uint8_t guid[16];
    if (!guid_text_to_bytes(guid_text, guid) || open_sg_device_guid(guid, nullptr) != 0) return -2;
    return luns_of(Who{0, guid}, map);
}
