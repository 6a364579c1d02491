/*
 * Keeps one STORAGE_ATTR per path address in g_table and answers code-15 requests from it. fill()
 * walks the SAN description, sends an INQUIRY down each path and gives all paths of a unit the
 * same qsid; attr_core_reload() then swaps the new table in. After that model() hands out copies,
 * while attr_core_override() edits the stored records in place, so an override lasts until the
 * next reload. g_mu guards the table; attr_core_requests() reads the core's journal instead and
 * does not touch it.
 */
#include "attr_core.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <tuple>

#include "fake_core.h"
#include "san.h"

namespace {

using Key = std::tuple<int, int, int, int>;

std::mutex g_mu;
std::map<Key, STORAGE_ATTR> g_table;

int family_lun_type(const std::string &f) {
    static const std::map<std::string, int> kTypes = {{"lsi", 1},   {"vantrix", 2}, {"t300", 3},
                                                      {"hsg80", 4}, {"msa1000", 5}, {"mylex", 6}};
    auto it = kTypes.find(f);
    return it == kTypes.end() ? 0 : it->second;
}

// The identifier the storage library picks: the serial (kind 1), else the first EUI-64 or NAA of 8
// bytes (kinds 2, 3), else an NAA of another length (kind 4). Kind 0: none.
int choose(const san_unit &u, std::vector<uint8_t> *ident) {
    if (!u.serial.empty()) {
        ident->assign(u.serial.begin(), u.serial.end());
        return 1;
    }
    if (!u.page83) return 0;
    int kind = 0;
    for (const san_designator &d : u.designators) {
        int k = 0;
        if (d.type == 2 && d.id.size() == 8)
            k = 2;
        else if (d.type == 3)
            k = d.id.size() == 8 ? 3 : 4;
        if (k == 0) continue;
        // An 8-byte identifier replaces a kind 4 taken earlier, but not another 8-byte one, so
        // designator order counts. A 16-byte NAA, an 8-byte NAA and then an EUI-64 give kind 4,
        // then 3, and it stays 3.
        if ((k == 2 || k == 3) && kind != 2 && kind != 3) {
            kind = k, *ident = d.id;
        } else if (k == 4 && kind == 0) {
            kind = k, *ident = d.id;
        }
    }
    return kind;
}

void make_qsid(const san_unit &u, uint8_t q[16]) {
    memset(q, 0, 16);
    std::vector<uint8_t> ident;
    int kind = choose(u, &ident);
    if (kind == 0) return;
    // Short names are padded with blanks and long ones cut, so the identifier starts at byte 24 of
    // the hash input whatever the name lengths.
    std::string prefix = (u.vendor + std::string(8, ' ')).substr(0, 8) + (u.product + std::string(16, ' ')).substr(0, 16);
    std::vector<uint8_t> in(prefix.begin(), prefix.end());
    in.insert(in.end(), ident.begin(), ident.end());
    uint8_t d[16];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
    q[0] = 0xFA, q[1] = 0x1C, q[2] = uint8_t(kind);
    q[3] = uint8_t(u.ptype == 1 || u.ptype == 8 ? u.ptype : u.paths.empty() ? 0 : u.paths[0].lun & 0xFF);
    memcpy(q + 4, d, 12);
    // Needs the memcpy before it: q[15] already holds d[11] and becomes d[11]^d[12], while q[12]
    // becomes d[8]^d[15].
    q[15] ^= d[12], q[14] ^= d[13], q[13] ^= d[14], q[12] ^= d[15];
}

void fill(std::map<Key, STORAGE_ATTR> *table) {
    table->clear();
    std::shared_ptr<san_t> san = san_process();
    if (!san) return;
    const san_desc &desc = san_description(san.get());
    for (size_t ui = 0; ui < desc.units.size(); ++ui) {
        const san_unit &u = desc.units[ui];
        uint8_t q[16];
        make_qsid(u, q);
        for (size_t pi = 0; pi < u.paths.size(); ++pi) {
            const san_path &p = u.paths[pi];
            STORAGE_ATTR a;
            memset(&a, 0, sizeof a);
            a.sig = 0xFA;
            a.host = uint8_t(p.host), a.channel = uint8_t(p.channel), a.id = uint8_t(p.id), a.lun = uint8_t(p.lun);
            memcpy(a.qsid, q, 16);
            const uint8_t cdb[6] = {0x12, 0, 0, 0, sizeof a.inq, 0};
            iovec iov{a.inq, sizeof a.inq};
            san_io io;
            io.dir = SAN_DIR_IN, io.iov = &iov, io.iovcnt = 1;
            san_status st;
            san_exec(san.get(), int(ui), int(pi), cdb, sizeof cdb, io, &st);
            if (u.ptype == 0) {
                // Clamped, not wrapped: 0x100000000 blocks give 0xFFFFFFFF, where a plain cast
                // would give 0.
                a.totalsectors = u.blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(u.blocks);
                a.sector_size = u.blksize;
            }
            a.lun_type = family_lun_type(u.family);
            (*table)[Key(p.host, p.channel, p.id, p.lun)] = a;
        }
    }
}

int model(ioctllib_msg *msg) {
    if (msg->buffer_length != STORAGE_ATTR_SIZE) return -22;
    auto *rec = static_cast<STORAGE_ATTR *>(msg->buffer);
    if (rec->sig != 0xFA) return -22;
    // Saved first because a hit overwrites the caller's whole record, no_force included.
    int32_t no_force = rec->no_force;
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_table.find(Key(rec->host, rec->channel, rec->id, rec->lun));
    // The handler still returns 0 here, so the failure travels inside the record; a return of -22
    // means a request of the wrong size or signature.
    if (it == g_table.end()) {
        rec->result = -5;
        rec->host_status = 1;
        return 0;
    }
    *rec = it->second;
    rec->no_force = no_force;
    return 0;
}

}  // namespace

int attr_core_start() {
    // Filled before the core starts, so the model has its records from the first request on.
    attr_core_reload();
    int rc = fake_core_start();
    if (rc != 0) return rc;
    fake_core_register(15, model);
    return 0;
}

void attr_core_stop() {
    fake_core_stop();
}

void attr_core_reload() {
    // Built without the lock, since fill() sends an INQUIRY per path; requests are answered from
    // the old table until the swap.
    std::map<Key, STORAGE_ATTR> t;
    fill(&t);
    std::lock_guard<std::mutex> lk(g_mu);
    g_table.swap(t);
}

void attr_core_override(int host, int channel, int id, int lun, const AttrOverride &o) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_table.find(Key(host, channel, id, lun));
    if (it == g_table.end()) return;
    STORAGE_ATTR &a = it->second;
    if (o.has_result) a.result = o.result;
    if (o.has_host_status) a.host_status = uint8_t(o.host_status);
    // The start offset is tested first because subtracting a larger one from the size would wrap
    // around; bytes running past the end of lun_attr are dropped.
    if (!o.lun_attr.empty() && o.lun_attr_at < sizeof a.lun_attr)
        memcpy(a.lun_attr.raw + o.lun_attr_at, o.lun_attr.data(),
               std::min(o.lun_attr.size(), sizeof a.lun_attr - o.lun_attr_at));
    if (o.no_identity) memset(a.qsid, 0, sizeof a.qsid);
    if (o.has_sectors) a.totalsectors = o.sectors;
    auto *raw = reinterpret_cast<uint8_t *>(&a);
    for (const auto &b : o.bytes)
        if (b.first < sizeof a) memcpy(raw + b.first, b.second.data(), std::min(b.second.size(), sizeof a - b.first));
}

bool attr_core_record(int host, int channel, int id, int lun, STORAGE_ATTR *out) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_table.find(Key(host, channel, id, lun));
    if (it == g_table.end()) return false;
    *out = it->second;
    return true;
}

std::vector<AttrRequest> attr_core_requests() {
    std::vector<fake_core_jrec> j;
    std::vector<AttrRequest> out;
    if (fake_core_journal_read(&j) != 0) return out;
    for (const fake_core_jrec &r : j) {
        // 284 is offset 280 plus the four bytes of no_force, so a shorter request is skipped and
        // not read past its end.
        if (r.kind != "cmd" || r.code != 15 || r.sent_bytes.size() < 284) continue;
        AttrRequest q{r.sent_bytes[1], r.sent_bytes[2], r.sent_bytes[3], r.sent_bytes[4], 0};
        memcpy(&q.no_force, r.sent_bytes.data() + 280, 4);
        out.push_back(q);
    }
    return out;
}

std::string attr_qsid_text(const uint8_t q[16]) {
    char b[40];
    snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", q[0], q[1], q[2],
             q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14], q[15]);
    return b;
}
