/*
 * Answers management and emulation commands from scripted rules or registered models and journals
 * each exchange. fake_core_start installs two thin handlers that both lead to serve, which notes
 * the record as it came, lets a rule or model change it in place, notes it again and appends one
 * journal line. fake_core_journal_read takes that line apart by field position, so the two must
 * change together. Rules and models may be added while commands are being served, as one mutex
 * guards both.
 */
#include "fake_core.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "brevan_mgt_records.h"
#include "bv_journal.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "corelink_table.h"
#include "fake_rules.h"
#include "tle_ioctl_req.h"

namespace {

using Rule = fake_rule;

// Guards g_rules and g_models. It is held for lookups and changes but not while a rule is applied
// or a model runs, so a delayed answer does not hold up other commands.
std::mutex g_mu;
std::vector<Rule> g_rules;  // fake_core_rule's, in order
// One model per management code. Unlike g_rules, these stay registered after fake_core_stop.
std::map<int, fake_core_model> g_models;

std::string journal_path() {
    return fake_core_dir() + "/journal";
}
std::string rules_path() {
    return fake_core_dir() + "/rules";
}

// The rules that apply now: the file's, then the in-memory ones.
std::vector<Rule> current_rules() {
    // The file is read before the lock is taken. The caller gets its own copy, so a later
    // fake_core_rule cannot move the rules it is using.
    std::vector<Rule> out = fake_rules_read(rules_path());
    std::lock_guard<std::mutex> g(g_mu);
    out.insert(out.end(), g_rules.begin(), g_rules.end());
    return out;
}

// The answer points into rules, so that vector must outlive it. A tle rule and a code rule with
// the same number do not match each other.
const Rule *find_rule(const std::vector<Rule> &rules, bool tle, int code) {
    for (const Rule &r : rules)
        if (r.tle == tle && r.code == code) return &r;
    return nullptr;
}

// A record as journaled: pointer fields as zeros, the replication secret withheld.
std::string record_hex(const corelink_rec *desc, bool secret, const uint8_t *p, size_t len) {
    if (!p || len == 0) return "-";
    // The zeros go into a copy because the real record still needs its pointers for the answer.
    std::vector<uint8_t> copy(p, p + len);
    // A pointer is blanked only when it lies wholly inside the record: with 8-byte pointers, one
    // at offset 8 needs a length of at least 16.
    if (desc)
        for (const corelink_field &f : desc->fields)
            if (f.offset + sizeof(void *) <= len) memset(&copy[f.offset], 0, sizeof(void *));
    if (secret)
        return bv_journal_hex(copy.data(), len, offsetof(ioctl_replication_info, szShareSecret),
                              sizeof(ioctl_replication_info::szShareSecret));
    return bv_journal_hex(copy.data(), len);
}

// The numbers count only as management codes; an emulation command numbered 26 has its record
// journaled in full.
bool carries_secret(bool tle, int code) {
    return !tle && (code == 26 || code == 34 || code == 38);
}

int serve(ioctllib_msg *m, bool tle) {
    int code = m->function_code;
    auto *rec = static_cast<uint8_t *>(m->buffer);
    // A negative length or a null buffer becomes 0 here, so the conversion to size_t cannot wrap
    // to a huge value.
    size_t len = m->buffer_length > 0 && rec ? size_t(m->buffer_length) : 0;
    const corelink_rec *desc = tle ? corelink_find_cmd(code) : corelink_find_code(code);
    bool secret = carries_secret(tle, code);

    // Code 100: the emulation command and its record inside the envelope.
    int sub = -1;
    uint8_t *sub_rec = nullptr;
    const corelink_rec *sub_desc = nullptr;
    if (!tle && code == 100 && len >= sizeof(TLE_IOCTL_REQ)) {
        TLE_IOCTL_REQ env;
        memcpy(&env, rec, sizeof env);
        sub = env.iCmd;
        // The table supplies the inner record's length. For a command it does not know, the
        // pointer is dropped, and the record is journaled as "-" while sub keeps the number.
        sub_desc = corelink_find_cmd(sub);
        sub_rec = static_cast<uint8_t *>(env.pCmd);
        if (!sub_desc) sub_rec = nullptr;
    }
    size_t sub_len = sub_rec ? sub_desc->size : 0;
    // Must be taken before a rule or model runs, since both write into this same buffer.
    std::string sent = record_hex(desc, secret, rec, len);
    std::string sub_sent = sub >= 0 ? record_hex(sub_desc, false, sub_rec, sub_len) : "-";

    std::vector<Rule> rules = current_rules();
    // r points into rules, which therefore has to stay alive until the answer is made. An inner
    // command's own rule is sought first, and into_sub remembers that its bytes belong in the
    // inner record.
    const Rule *r = sub >= 0 ? find_rule(rules, true, sub) : nullptr;
    bool into_sub = r != nullptr;
    if (!r) r = find_rule(rules, tle, code);
    int result = 0;
    if (r) {
        if (into_sub)
            fake_rule_apply(*r, sub_rec, sub_len, sub_desc);
        else
            fake_rule_apply(*r, rec, len, desc);
        result = r->result;
    } else if (!tle) {
        fake_core_model fn = nullptr;
        {
            // Only the function pointer is fetched under the lock; the model is called after it is
            // released, so it may itself call fake_core_register or fake_core_rule.
            std::lock_guard<std::mutex> g(g_mu);
            auto it = g_models.find(code);
            if (it != g_models.end()) fn = it->second;
        }
        if (fn) result = fn(m);
    }

    // strnlen bounds the name in case it fills the array without a terminating zero.
    std::string fifo =
        m->pipe_name[0] ? std::string(m->pipe_name, strnlen(m->pipe_name, sizeof m->pipe_name)) : "-";
    // bv_journal_head supplies the first four fields and nine follow, which makes the 13 that
    // fake_core_journal_read demands.
    std::string line = bv_journal_head(tle ? "tle" : "cmd") + "\t" + std::to_string(code) + "\t" +
                       std::to_string(len) + "\t" + std::to_string(result) + "\t" + bv_journal_escape(fifo) +
                       "\t" + sent + "\t" + record_hex(desc, secret, rec, len) + "\t" +
                       (sub >= 0 ? std::to_string(sub) : "-") + "\t" + sub_sent + "\t" +
                       (sub >= 0 ? record_hex(sub_desc, false, sub_rec, sub_len) : "-");
    // A failed append is traced but does not change the answer the client gets.
    if (int rc = bv_journal_append(journal_path(), line))
        tlog_msg(0, "fake-core: journal %s not written: %s", journal_path().c_str(), strerror(-rc));
    return result;
}

int serve_code(ioctllib_msg *m) {
    return serve(m, false);
}
int serve_tle(ioctllib_msg *m) {
    return serve(m, true);
}

}  // namespace

std::string fake_core_dir() {
    return bv_path("/var/lib/fake-core");
}

int fake_core_start() {
    // Trailing slashes go first, so that "//" is recognised as "/" and refused too.
    std::string root = bv_root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root == "/") return -EPERM;
    // The folder has to exist before serving starts, as the first command already writes its
    // journal line there.
    if (int rc = bv_private_dir(fake_core_dir())) return rc;
    if (init_mgtcmd(serve_code, serve_tle) != 0) return -errno;
    return 0;
}

void fake_core_stop() {
    // Comes before the lock: commands still being answered need g_mu to finish, and waiting for
    // them while holding it would deadlock.
    shutdown_mgtcmd();
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.clear();
}

int fake_core_register(int code, fake_core_model fn) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_models.find(code);
    // Registering the same function again succeeds; a different one is refused and the first
    // stays.
    if (it != g_models.end()) return it->second == fn ? 0 : -1;
    g_models[code] = fn;
    return 0;
}

int fake_core_rule(const std::string &line) {
    Rule r;
    std::string why;
    if (!fake_rule_parse(line, &r, &why)) {
        if (!why.empty()) tlog_msg(0, "fake-core: rule '%s' refused: %s", line.c_str(), why.c_str());
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.push_back(std::move(r));
    return 0;
}

int fake_core_journal_read(std::vector<fake_core_jrec> *out) {
    out->clear();
    std::vector<std::vector<std::string>> recs;
    if (int rc = bv_journal_records(journal_path(), &recs)) return rc;
    for (const auto &f : recs) {
        // Checks the field count before any index is used. On an error, the records read before
        // the bad one remain in out.
        if (f.size() != 13 || (f[3] != "cmd" && f[3] != "tle")) return -EBADMSG;
        fake_core_jrec j;
        if (!bv_journal_time(f[1], &j.time_us)) return -EBADMSG;
        j.pid = atoi(f[2].c_str());
        j.kind = f[3];
        j.code = atoi(f[4].c_str());
        j.len = atoi(f[5].c_str());
        j.result = atoi(f[6].c_str());
        j.fifo = f[7] == "-" ? "" : f[7];
        j.sent = f[8];
        j.answered = f[9];
        j.sub = f[10] == "-" ? -1 : atoi(f[10].c_str());
        j.sub_sent = f[11];
        j.sub_answered = f[12];
        // The withheld count is taken from sent alone, as the same range is withheld from
        // answered.
        if (!bv_journal_unhex(j.sent, &j.sent_bytes, &j.withheld) ||
            !bv_journal_unhex(j.answered, &j.answered_bytes) ||
            !bv_journal_unhex(j.sub_sent, &j.sub_sent_bytes) ||
            !bv_journal_unhex(j.sub_answered, &j.sub_answered_bytes))
            return -EBADMSG;
        out->push_back(std::move(j));
    }
    return 0;
}

int fake_core_journal_clear() {
    return bv_journal_clear(journal_path());
}
