// Login (security and operational negotiation, one-way CHAP against the secrets file, session
// reinstatement and the session limit) and text requests (SendTargets, over several PDUs when long).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "kbv_iscsi_conn.h"

namespace kiscsi_impl {

namespace {

constexpr uint32_t kOurMaxRecv = 262144;  // what we accept in one data segment after login
constexpr uint32_t kMaxBurst = 1u << 20;
constexpr int kLoginTracesPerSecond = 20;  // failed logins traced, all initiators together

bool listed(const std::string &list, const std::string &one, const char *seps) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find_first_of(seps, i);
        if (j == std::string::npos) j = list.size();
        if (j > i && list.compare(i, j - i, one) == 0) return true;
        i = j + 1;
    }
    return false;
}

// A mobile record that lists user (for a discovery session, which names no target).
bool mobile_user(const kiscsi_config &cf, const std::string &user) {
    return std::any_of(cf.initiators.begin(), cf.initiators.end(), [&](auto &i) {
        return i.type == KISCSI_MOBILE && (user.empty() || listed(i.users, user, ", \t"));
    });
}

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// A binary value of the text keys: "0x" hexadecimal or "0b" base64.
bool binary_value(const std::string &s, std::vector<uint8_t> *out) {
    out->clear();
    if (s.size() < 3 || s[0] != '0') return false;
    std::string v = s.substr(2);
    if (s[1] == 'x' || s[1] == 'X') {
        if (v.size() % 2) v.insert(v.begin(), '0');
        for (size_t i = 0; i < v.size(); i += 2) {
            if (!isxdigit(uint8_t(v[i])) || !isxdigit(uint8_t(v[i + 1]))) return false;
            out->push_back(uint8_t(std::stoi(v.substr(i, 2), nullptr, 16)));
        }
        return true;
    }
    if ((s[1] != 'b' && s[1] != 'B') || v.size() % 4) return false;
    out->resize(v.size() / 4 * 3);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const uint8_t *>(v.data()), int(v.size()));
    if (n < 0) return false;
    size_t pad = v.size() >= 2 && v[v.size() - 2] == '=' ? 2 : v.back() == '=' ? 1 : 0;
    out->resize(size_t(n) - pad);
    return true;
}

bool chap_ok(conn *c, login_state &ls, const kiscsi_kv &kv) {
    std::string user = kv.get("CHAP_N"), secret;
    std::vector<uint8_t> resp;
    if (kv.has("CHAP_I") || kv.has("CHAP_C")) {  // the target does not authenticate itself
        tlog_msg(1, "iscsi: initiator %s asked for mutual CHAP, which is not offered", c->initiator.c_str());
        return false;
    }
    bool known =
        c->discovery ? mobile_user(ls.cf, user) : client_for(ls.cf, c->target, KISCSI_MOBILE, user) >= 0;
    if (user.empty() || !known || !kiscsi_get_secret(user, &secret) ||
        !binary_value(kv.get("CHAP_R"), &resp) || resp.size() != 16)
        return false;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    EVP_MD_CTX *x = EVP_MD_CTX_new();
    bool ok = x && EVP_DigestInit_ex(x, EVP_md5(), nullptr) && EVP_DigestUpdate(x, &ls.chap_id, 1) &&
              EVP_DigestUpdate(x, secret.data(), secret.size()) && EVP_DigestUpdate(x, ls.challenge, 16) &&
              EVP_DigestFinal_ex(x, md, &mdlen) && mdlen == 16;
    EVP_MD_CTX_free(x);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok || CRYPTO_memcmp(md, resp.data(), 16) != 0) return false;
    ls.user = user;
    if (!c->discovery) c->client_id = client_for(ls.cf, c->target, KISCSI_MOBILE, user);
    return true;
}

const char *login_reason(uint8_t cls, uint8_t detail) {
    switch (cls << 8 | detail) {
        case 0x0201:
            return "authentication failed";
        case 0x0202:
            return "not authorized for the target";
        case 0x0203:
            return "no such target";
        case 0x0205:
            return "unsupported version";
        case 0x0207:
            return "no initiator name";
        case 0x020A:
            return "no session to add a connection to";
        case 0x020B:
            return "request not valid during login";
        case 0x0301:
            return "the earlier session of this initiator port did not end in time";
        case 0x0302:
            return "too many sessions";
    }
    return cls == 2 ? "malformed login request" : "target error";
}

// At most one line a second for one initiator, and a few a second in all, so that a flood of bad
// logins cannot fill the trace.
bool login_trace_due(const std::string &who) {
    static std::mutex mu;
    static std::map<std::string, uint64_t> last;
    static uint64_t second = 0;
    static int in_second = 0, untold = 0;
    std::lock_guard<std::mutex> l(mu);
    uint64_t now = bv_mono_us();
    if (now - second >= 1000000) {
        if (untold) tlog_msg(0, "iscsi: %d more failed logins not traced", untold);
        second = now;
        in_second = untold = 0;
        if (last.size() > 1024)
            std::erase_if(last, [now](auto &e) { return now - e.second >= 1000000; });
    }
    auto it = last.find(who);
    if (it != last.end() && now - it->second < 1000000) return false;
    if (in_second >= kLoginTracesPerSecond) return untold++, false;
    in_second++;
    last[who] = now;
    return true;
}

// The security stage: which method, and CHAP's exchange. False after a failure response.
bool security(conn *c, login_state &ls, const uint8_t *h, const kiscsi_kv &kv, kiscsi_kv *out) {
    if (kv.has("AuthMethod")) {
        std::string offered = kv.get("AuthMethod");
        bool chap = listed(offered, "CHAP", ","), none = listed(offered, "None", ",");
        // CHAP when it can make the initiator a client; None for the others.
        if (chap && ls.mobile && (c->discovery || c->client_id < 0)) {
            ls.needs_chap = true;
            out->add("AuthMethod", "CHAP");
        } else if (none && (c->discovery || c->client_id >= 0 || ls.public_cid >= 0)) {
            if (c->client_id < 0) c->client_id = ls.public_cid;
            out->add("AuthMethod", "None");
        } else {
            return login_fail(c, h, 2, 1), false;
        }
        return true;
    }
    if (!ls.needs_chap || ls.authed) return true;
    if (!ls.chap_sent && kv.has("CHAP_A")) {
        if (!listed(kv.get("CHAP_A"), "5", ",")) return login_fail(c, h, 2, 1), false;  // MD5 only
        if (RAND_bytes(&ls.chap_id, 1) != 1 || RAND_bytes(ls.challenge, 16) != 1)
            return login_fail(c, h, 3, 0), false;
        out->add("CHAP_A", "5");
        out->add("CHAP_I", std::to_string(ls.chap_id));
        out->add("CHAP_C", hex(ls.challenge, 16));
        ls.chap_sent = true;
        return true;
    }
    if (ls.chap_sent && !ls.authed && kv.has("CHAP_N")) {
        if (!chap_ok(c, ls, kv)) return login_fail(c, h, 2, 1), false;
        ls.authed = true;
        return true;
    }
    return login_fail(c, h, 2, 1), false;
}

// Admits the session into the full feature phase unless the target has as many as it takes.
bool admit(conn *c) {
    std::lock_guard<std::mutex> l(g.mu);
    if (c->evicted) return false;  // dropped for a newer connection: the peer has already gone
    int sessions = 0;
    for (conn *o : g.conns) sessions += o != c && o->full;
    if (sessions >= g.max_sessions) return false;
    c->full = true;
    return true;
}

}  // namespace

int client_for(const kiscsi_config &cf, const std::string &target, int type, const std::string &who) {
    for (auto &ac : cf.access) {
        if (ac.target != target || ac.type != type) continue;
        if (type == KISCSI_STATIONARY && ac.initiator != who) continue;
        for (auto &i : cf.initiators) {
            if (i.type != type) continue;
            if (type == KISCSI_STATIONARY && i.name != who) continue;
            if (type == KISCSI_MOBILE &&
                (i.users != ac.initiator || (!who.empty() && !listed(i.users, who, ", \t"))))
                continue;
            return i.client_id;
        }
    }
    return -1;
}

void login_fail(conn *c, const uint8_t *h, uint8_t cls, uint8_t detail) {
    // Never the secret or the response: only who, from where, to what and why.
    if (login_trace_due(c->initiator.empty() ? c->peer : c->initiator))
        tlog_msg(0, "iscsi: login of %s from %s to %s refused: %s", c->initiator.empty() ? "?" : c->initiator.c_str(),
                 c->peer.c_str(), c->discovery ? "discovery" : c->target.empty() ? "?" : c->target.c_str(),
                 login_reason(cls, detail));
    uint8_t b[48] = {};
    b[0] = 0x23;
    memcpy(b + 8, h + 8, 8);
    store_be32(b + 16, load_be32(h + 16));
    b[36] = cls;
    b[37] = detail;
    send_now(c, b, 2, nullptr, 0);
}

bool login(conn *c, login_state &ls, const uint8_t *h, std::vector<uint8_t> &data) {
    if (h[1] & 0x40) return login_fail(c, h, 2, 0x0B), false;  // continued keys: we take one PDU
    bool transit = h[1] & 0x80;
    int csg = (h[1] >> 2) & 3, nsg = h[1] & 3;
    kiscsi_kv kv;
    if (!kiscsi_kv_parse(data, &kv)) return login_fail(c, h, 2, 0), false;
    kiscsi_kv out;
    if (c->initiator.empty()) {
        c->initiator = kv.get("InitiatorName");
        if (h[3] > 0) return login_fail(c, h, 2, 5), false;                   // VersionMin: only 0
        if (load_be16(h + 14) != 0) return login_fail(c, h, 2, 0x0A), false;  // no connections added
        if (c->initiator.empty()) return login_fail(c, h, 2, 7), false;
        memcpy(c->isid, h + 8, 6);
        c->discovery = kv.get("SessionType") == "Discovery";
        kiscsi_load(&ls.cf);
        ls.mobile = mobile_user(ls.cf, "");
        if (!c->discovery) {
            c->target = kv.get("TargetName");
            bool known = std::any_of(ls.cf.targets.begin(), ls.cf.targets.end(),
                                     [&](auto &t) { return t.name == c->target; });
            if (!known) return login_fail(c, h, 2, 3), false;
            // A stationary record of its name first, then a mobile record (CHAP), then the public one.
            c->client_id = client_for(ls.cf, c->target, KISCSI_STATIONARY, c->initiator);
            ls.mobile = client_for(ls.cf, c->target, KISCSI_MOBILE, "") >= 0;
            ls.public_cid = client_for(ls.cf, c->target, KISCSI_PUBLIC, "");
            if (c->client_id < 0 && !ls.mobile && ls.public_cid < 0) return login_fail(c, h, 2, 2), false;
            out.add("TargetPortalGroupTag", "1");
        }
    }
    if (csg == 0) {
        if (!security(c, ls, h, kv, &out)) return false;
        if (ls.needs_chap && !ls.authed) transit = false;
    } else if (csg == 1 && ls.needs_chap && !ls.authed) {
        return login_fail(c, h, 2, 1), false;
    } else if (csg != 1) {
        return login_fail(c, h, 2, 0), false;
    }
    // Leaving the security stage without a method: None, which only some may use.
    if (transit && !c->discovery && c->client_id < 0 && !ls.needs_chap) {
        if (ls.public_cid < 0) return login_fail(c, h, 2, 2), false;  // no record admits it
        c->client_id = ls.public_cid;
    }
    kiscsi_negotiate(&c->p, kv, &out, kOurMaxRecv, kMaxBurst);
    if (transit && nsg != 1 && nsg != 3) return login_fail(c, h, 2, 0), false;
    uint8_t b[48] = {};
    b[0] = 0x23;
    b[1] = uint8_t((transit ? 0x80 : 0) | (csg << 2) | (transit ? nsg : 0));
    memcpy(b + 8, h + 8, 8);
    bool last = transit && nsg == 3;
    if (last) {
        // Only an initiator that got this far (authenticated and authorized) may close the session
        // of its initiator port; the old one lets go of its devices, and of their reservations, first.
        if (!reinstate(c)) return login_fail(c, h, 3, 1), false;
        if (!admit(c)) return login_fail(c, h, 3, 2), false;
        std::lock_guard<std::mutex> l(g.mu);
        if (++g.tsih == 0) ++g.tsih;
        store_be16(b + 14, g.tsih);
    }
    store_be32(b + 16, load_be32(h + 16));
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->expcmdsn = load_be32(h + 24);
        c->statsn = load_be32(h + 28);
    }
    std::vector<uint8_t> d = out.bytes();
    if (!send_now(c, b, 2, d.data(), uint32_t(d.size()))) return false;
    if (!last) return true;
    c->p.digests_on = true;
    c->wp = c->p;
    if (!c->discovery) {
        if (!ls.user.empty())
            c->kind = KISCSI_MOBILE, c->who = ls.user;
        else if (client_for(ls.cf, c->target, KISCSI_STATIONARY, c->initiator) == c->client_id)
            c->kind = KISCSI_STATIONARY, c->who = c->initiator;
        else
            c->kind = KISCSI_PUBLIC;
        if (!sync_luns(c, true)) return false;
        c->serving = true;
    }
    tlog_msg(0, "iscsi: %s logged in to %s as client %d%s%s (header digest %s, data digest %s)",
             c->initiator.c_str(), c->discovery ? "discovery" : c->target.c_str(), c->client_id,
             ls.user.empty() ? "" : ", user ", ls.user.c_str(), c->p.header_digest ? "CRC32C" : "None",
             c->p.data_digest ? "CRC32C" : "None");
    return true;
}

bool text(conn *c, const login_state &ls, const uint8_t *h, std::vector<uint8_t> &data) {
    if (h[1] & 0x40) return false;  // requests longer than one PDU are not taken
    uint32_t itt = load_be32(h + 16), ttt = load_be32(h + 20);
    std::vector<uint8_t> body;
    if (ttt != kNoTag) {
        // The initiator asks for the rest of a long answer (RFC 7143 11.10, 11.11).
        if (ttt != c->text_ttt || itt != c->text_itt || !data.empty()) return false;
        body = std::move(c->text_rest);
    } else {
        kiscsi_kv kv, out;
        if (!kiscsi_kv_parse(data, &kv)) return false;
        if (kv.has("SendTargets")) {
            kiscsi_config cf;
            kiscsi_load(&cf);
            std::string which = kv.get("SendTargets");
            for (auto &t : cf.targets) {
                if (which != "All" && which != t.name && !(which.empty() && t.name == c->target)) continue;
                if (which == "All" && !c->discovery) continue;
                // Only the targets this initiator may log in to.
                if (client_for(cf, t.name, KISCSI_STATIONARY, c->initiator) < 0 &&
                    client_for(cf, t.name, KISCSI_PUBLIC, "") < 0 &&
                    (ls.user.empty() || client_for(cf, t.name, KISCSI_MOBILE, ls.user) < 0))
                    continue;
                out.add("TargetName", t.name);
                out.add("TargetAddress", cf.address + ":" + std::to_string(g.port) + ",1");
            }
        }
        body = out.bytes();
    }
    c->text_rest.clear();
    c->text_itt = c->text_ttt = kNoTag;
    uint8_t b[48] = {};
    b[0] = 0x24;
    store_be32(b + 16, itt);
    store_be32(b + 20, kNoTag);
    size_t n = std::min<size_t>(body.size(), c->p.send_max);
    if (n < body.size()) {
        // More follows (C bit, and a tag to ask for it with); the final bit only on the last part.
        b[1] = 0x40;
        {
            std::lock_guard<std::mutex> l(c->mu);
            c->text_ttt = c->next_ttt++;
            if (c->text_ttt == kNoTag) c->text_ttt = c->next_ttt++;
        }
        c->text_itt = itt;
        store_be32(b + 20, c->text_ttt);
        c->text_rest.assign(body.begin() + long(n), body.end());
        body.resize(n);
    } else {
        b[1] = 0x80;
    }
    queue(c, b, true, std::move(body));
    return true;
}

}  // namespace kiscsi_impl
