/*
 * Frames iSCSI PDUs on a stream socket and converts the LUN fields, CDB lengths and text keys they
 * carry. Reader and writer mirror each other: 48-byte header, optional header digest, then data,
 * padding and optional data digest, with the digest switches taken from the connection's
 * kiscsi_params. Text goes from a data segment through kiscsi_kv_parse to kiscsi_negotiate, which
 * records the outcome in those parameters and fills an answer that kiscsi_kv::bytes flattens
 * again. After a failure inside a PDU the stream position is lost, so the connection cannot carry
 * another one.
 */
#include "kbv_iscsi_pdu.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bv_byteorder.h"

namespace {

// Entry i is the CRC register after shifting out byte i alone. The polynomial is bit-reversed,
// which is why the shifts go right and the low bit is tested.
struct crc_table {
    uint32_t t[256];
    crc_table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0x82F63B78u : 0);
            t[i] = c;
        }
    }
};

// 1: all read; 0: the receive time-out passed before the first byte (when idle_ok); -1: end of
// stream, an error, or a time-out that patient does not wait through.
int read_all(int fd, void *p, size_t n, bool patient, bool idle_ok = false) {
    auto *b = static_cast<uint8_t *>(p);
    bool any = false;
    while (n) {
        ssize_t r = ::recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Only before the first byte can the caller simply try again; later, the bytes already
            // taken would be lost.
            if (!any && idle_ok) return 0;
            if (patient) continue;
        }
        // Zero is the peer's orderly close; a time-out that is not waited through ends here too.
        if (r <= 0) return -1;
        any = true;
        b += r;
        n -= size_t(r);
    }
    return 1;
}

uint32_t le_digest(const uint8_t *p) { return load_le32(p); }

}  // namespace

// The inversions on entry and exit cancel between calls, so passing an earlier result as crc
// continues it over the next piece. With n 0 the result is crc unchanged, so an empty AHS or
// padding needs no special case.
uint32_t kiscsi_crc32c(const void *p, size_t n, uint32_t crc) {
    static const crc_table tab;
    auto *b = static_cast<const uint8_t *>(p);
    crc = ~crc;
    while (n--) crc = tab.t[(crc ^ *b++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int kiscsi_read_pdu(int fd, const kiscsi_params *p, uint8_t *bhs, std::vector<uint8_t> *data, uint32_t limit,
                    bool patient) {
    int first = read_all(fd, bhs, 48, patient, true);
    if (first <= 0) return first == 0 ? -EAGAIN : -EPIPE;
    // The AHS length counts 4-byte words, so at most 1020 bytes; the data length is 24 bits,
    // big-endian: 00 20 00 is 8192.
    uint32_t ahs = bhs[4] * 4u, len = (uint32_t(bhs[5]) << 16) | (uint32_t(bhs[6]) << 8) | bhs[7];
    // The AHS is read even though nobody uses it: the header digest covers it, and the data
    // segment starts behind it.
    std::vector<uint8_t> a(ahs);
    if (ahs && read_all(fd, a.data(), ahs, patient) < 0) return -EPIPE;
    bool hd = p->digests_on && p->header_digest, dd = p->digests_on && p->data_digest;
    if (hd) {
        uint8_t d[4];
        if (read_all(fd, d, 4, patient) < 0) return -EPIPE;
        uint32_t crc = kiscsi_crc32c(a.data(), ahs, kiscsi_crc32c(bhs, 48));
        if (le_digest(d) != crc) return -EBADMSG;
    }
    // Checked before the buffer grows, and after the header digest has vouched for the length. The
    // segment stays unread in the socket.
    if (len > limit) return -EMSGSIZE;
    data->resize(len);
    uint32_t pad = uint32_t(xdr_pad(len));
    uint8_t tail[8];
    if (len && read_all(fd, data->data(), len, patient) < 0) return -EPIPE;
    // Padding and digest come in one read: 5 data bytes have 3 of padding, so the digest starts at
    // tail + 3.
    if (len && read_all(fd, tail, pad + (dd ? 4 : 0), patient) < 0) return -EPIPE;
    if (len && dd) {
        uint32_t crc = kiscsi_crc32c(tail, pad, kiscsi_crc32c(data->data(), len));
        if (le_digest(tail + pad) != crc) return -EBADMSG;
    }
    return 0;
}

int kiscsi_write_pdu(int fd, const kiscsi_params *p, uint8_t *bhs, const void *data, uint32_t len) {
    // The length fields must be set before the header digest is computed over them. Only 24 bits
    // of len fit.
    bhs[4] = 0;
    bhs[5] = uint8_t(len >> 16);
    bhs[6] = uint8_t(len >> 8);
    bhs[7] = uint8_t(len);
    bool hd = p->digests_on && p->header_digest, dd = p->digests_on && p->data_digest;
    uint8_t hdig[4], ddig[4], zero[4] = {};
    uint32_t pad = uint32_t(xdr_pad(len));
    iovec v[5];
    int n = 0;
    v[n++] = {bhs, 48};
    if (hd) {
        store_le32(hdig, kiscsi_crc32c(bhs, 48));
        v[n++] = {hdig, 4};
    }
    if (len) {
        v[n++] = {const_cast<void *>(data), len};
        if (pad) v[n++] = {zero, pad};
        if (dd) {
            store_le32(ddig, kiscsi_crc32c(zero, pad, kiscsi_crc32c(data, len)));
            v[n++] = {ddig, 4};
        }
    }
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += v[i].iov_len;
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = size_t(n);
    while (total) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -EPIPE;
        total -= size_t(w);
        // Steps past what a partial send took: 50 bytes sent use up the 48-byte header and 2 of
        // the next entry, and the next call resumes there.
        while (w > 0) {
            size_t k = std::min<size_t>(size_t(w), m.msg_iov->iov_len);
            m.msg_iov->iov_base = static_cast<uint8_t *>(m.msg_iov->iov_base) + k;
            m.msg_iov->iov_len -= k;
            w -= ssize_t(k);
            if (!m.msg_iov->iov_len) ++m.msg_iov, --m.msg_iovlen;
        }
    }
    return 0;
}

// LUN 5 becomes 00 05; LUN 300 (0x12C) becomes 41 2C. lun must lie in 0 to 16383, as a larger one
// would spill into the two method bits.
std::array<uint8_t, 8> kiscsi_lun_bytes(int lun) {
    std::array<uint8_t, 8> b{};
    if (lun < 256) {
        b[1] = uint8_t(lun);
    } else {
        b[0] = uint8_t(0x40 | (lun >> 8));
        b[1] = uint8_t(lun);
    }
    return b;
}

// Takes either form whatever the number, so 40 05 also gives 5. Non-zero bytes after the first two
// mean a deeper addressing level and give -1.
int kiscsi_lun_number(const uint8_t *f) {
    for (int i = 2; i < 8; ++i)
        if (f[i]) return -1;
    switch (f[0] >> 6) {
        case 0:
            return f[0] ? -1 : f[1];
        case 1:
            return ((f[0] & 0x3F) << 8) | f[1];
    }
    return -1;
}

// The opcode's top three bits are its group: 0x12 gives 6, 0x28 gives 10, 0x88 gives 16. Groups 3,
// 6 and 7 also count as 16.
uint32_t kiscsi_cdb_len(const uint8_t *cdb) {
    switch (cdb[0] >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 5:
            return 12;
        default:
            return 16;
    }
}

bool kiscsi_kv::has(const std::string &k) const {
    return std::any_of(kv.begin(), kv.end(), [&](auto &e) { return e.first == k; });
}
// The first of duplicate keys wins. An absent key looks like an empty value; has() tells them
// apart.
std::string kiscsi_kv::get(const std::string &k) const {
    for (auto &e : kv)
        if (e.first == k) return e.second;
    return "";
}
std::vector<uint8_t> kiscsi_kv::bytes() const {
    std::vector<uint8_t> o;
    for (auto &[k, v] : kv) {
        o.insert(o.end(), k.begin(), k.end());
        o.push_back('=');
        o.insert(o.end(), v.begin(), v.end());
        o.push_back(0);
    }
    return o;
}

// Appends to out without clearing it, and on false the pairs before the bad one remain there. The
// last pair may lack its NUL.
bool kiscsi_kv_parse(const std::vector<uint8_t> &d, kiscsi_kv *out) {
    size_t i = 0;
    while (i < d.size()) {
        size_t e = i;
        while (e < d.size() && d[e]) ++e;
        std::string s(d.begin() + long(i), d.begin() + long(e));
        i = e + 1;
        if (s.empty()) continue;   // padding NULs
        size_t eq = s.find('=');
        // The key must have 1 to 63 characters, and key, sign and value together at most 8192.
        if (eq == std::string::npos || eq == 0 || eq > 63 || s.size() > 8192) return false;
        out->add(s.substr(0, eq), s.substr(eq + 1));
    }
    return true;
}

namespace {
// Base 0 accepts hex as well: "0x4000" is 16384. Trailing characters, as in "64k", give dflt, and
// large values stop at 24 bits.
uint32_t num(const std::string &v, uint32_t dflt) {
    char *e;
    unsigned long n = strtoul(v.c_str(), &e, 0);
    return (*e || v.empty()) ? dflt : uint32_t(std::min<unsigned long>(n, 0xFFFFFF));
}
}  // namespace

// Keys the initiator does not offer leave their fields in p as they were. A digest chosen here
// stays dormant until the caller sets digests_on.
void kiscsi_negotiate(kiscsi_params *p, const kiscsi_kv &in, kiscsi_kv *out, uint32_t our_max_recv,
                      uint32_t our_max_burst) {
    for (auto &[k, v] : in.kv) {
        if (k == "HeaderDigest" || k == "DataDigest") {
            // The initiator's order of preference, among what we do.
            std::string pick = "None";
            size_t i = 0;
            // For "X,CRC32C" the first pass skips X and the second, from i = 2, picks CRC32C. At
            // the last item j is the end, so i passes it and the loop stops.
            while (i <= v.size()) {
                size_t j = v.find(',', i);
                if (j == std::string::npos) j = v.size();
                std::string one = v.substr(i, j - i);
                if (one == "CRC32C" || one == "None") {
                    pick = one;
                    break;
                }
                i = j + 1;
            }
            (k == "HeaderDigest" ? p->header_digest : p->data_digest) = pick == "CRC32C";
            out->add(k, pick);
        } else if (k == "MaxRecvDataSegmentLength") {
            // Each side declares its own receive limit: theirs bounds what we send, and the answer
            // states ours rather than a common value.
            p->send_max = std::max<uint32_t>(512, num(v, 8192));
            out->add(k, std::to_string(our_max_recv));
        } else if (k == "FirstBurstLength") {
            p->first_burst = std::min(num(v, 65536), our_max_recv);
            out->add(k, std::to_string(p->first_burst));
        } else if (k == "MaxBurstLength") {
            // The smaller side wins, but never below 512: an offer of 100 is answered with 512.
            p->max_burst = std::max<uint32_t>(512, std::min(num(v, 262144), our_max_burst));
            out->add(k, std::to_string(p->max_burst));
        } else if (k == "ImmediateData") {
            p->immediate = v == "Yes";
            out->add(k, p->immediate ? "Yes" : "No");
        } else if (k == "InitialR2T") {
            // Opposite default to ImmediateData: anything but "No" keeps R2T required, while there
            // anything but "Yes" turns the feature off.
            p->initial_r2t = v != "No";
            out->add(k, p->initial_r2t ? "Yes" : "No");
        } else if (k == "MaxOutstandingR2T" || k == "MaxConnections") {
            out->add(k, "1");
        } else if (k == "DataPDUInOrder" || k == "DataSequenceInOrder") {
            out->add(k, "Yes");
        } else if (k == "DefaultTime2Wait") {
            out->add(k, std::to_string(std::max<uint32_t>(num(v, 2), 2)));
        } else if (k == "DefaultTime2Retain" || k == "ErrorRecoveryLevel") {
            out->add(k, "0");
        } else if (k == "IFMarker" || k == "OFMarker") {
            out->add(k, "No");
        } else if (k == "InitiatorName" || k == "TargetName" || k == "SessionType" || k == "InitiatorAlias" ||
                   k == "AuthMethod" || k.rfind("CHAP_", 0) == 0) {
            // declarative, or handled by the security stage
        } else {
            out->add(k, "NotUnderstood");
        }
    }
}
