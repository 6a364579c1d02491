// The configuration node's journal and rules file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_hex.h"
#include "bv_journal.h"
#include "bv_store.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_conf.h"
#include "kbv_conf_state.h"
#include "kbvconf_abi.h"

namespace {

// Keeps the node's journal and its scripted rules in files, and lends the models a locked way to
// update their own. A rule line is parsed into a Rule, matched by kbvconf_rules_take and written
// back by format_rule when its limit changes; taking and adding rules both read and rewrite the
// file under rules.lock. Journal records are built from tab-separated fields by the two journal
// writers, and kbvconf_journal_read turns them back by field position, so both sides must change
// together.
std::string journal_path() {
    return kbvconf_dir() + "/journal";
}
std::string rules_path() {
    return kbvconf_dir() + "/rules";
}
// A file of its own, since the rules file is rewritten and unlinked while the lock is in use.
std::string lock_path() {
    return kbvconf_dir() + "/rules.lock";
}

// One parsed rule. With reply set, bytes holds the answer and err stays 0. The meaning of n
// follows limit: uses left for COUNT, a duration in milliseconds for FOR, an absolute monotonic
// time in microseconds for UNTIL, and unused for FOREVER.
struct Rule {
    bool open = false;
    unsigned nr = 0;
    bool reply = false;
    int err = 0;
    std::vector<uint8_t> bytes;
    enum Limit { FOREVER, COUNT, FOR, UNTIL } limit = FOREVER;
    uint64_t n = 0;  // count, milliseconds or microseconds
};

// Comments, blanks and malformed lines are kept here too, with rule false, so that a rewrite
// preserves them in place.
struct Line {
    std::string text;  // as read, kept unless the rule changes
    bool rule = false;
    bool drop = false;
    Rule r;
};

const struct {
    const char *name;
    int value;
} kErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT}, {"EIO", EIO},       {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
    {"ETIMEDOUT", ETIMEDOUT},
};

bool parse_uint(const std::string &s, uint64_t max, uint64_t *out) {
    // The digit test shuts out the signs and spaces that strtoull accepts. Twenty digits is the
    // length of the largest 64-bit number, but 99999999999999999999 still overflows, which errno
    // reports below.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    *out = v;
    return true;
}

bool parse_errno(const std::string &s, int *out) {
    for (const auto &e : kErrnoNames)
        if (s == e.name) return *out = e.value, true;
    uint64_t v = 0;
    // Zero is refused because run takes a hit with err 0 for a scripted reply.
    if (!parse_uint(s, 65535, &v) || v == 0) return false;
    *out = int(v);
    return true;
}

// One line: false with *why for a malformed rule; false with *why empty for a comment or blank.
bool parse_rule(const std::string &text, Rule *r, std::string *why) {
    // read_rules passes the same string for line after line; without this a comment would be
    // traced with the message of an earlier bad line.
    why->clear();
    std::istringstream in(text);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.empty() || t[0][0] == '#') return false;
    size_t i = 0;
    if (t[0] == "open") {
        r->open = true;
        i = 1;
    } else if (t[0] == "request") {
        uint64_t nr = 0;
        if (t.size() < 2 || !parse_uint(t[1], 255, &nr))
            return *why = "request needs a command number", false;
        if (!kbvconf_form_of(unsigned(nr)))
            return *why = "request " + t[1] + " is not a documented command", false;
        r->nr = unsigned(nr);
        i = 2;
    } else {
        return *why = "a rule begins with \"open\" or \"request\"", false;
    }
    if (i + 1 >= t.size()) return *why = "missing answer", false;
    if (t[i] == "errno") {
        if (!parse_errno(t[i + 1], &r->err)) return *why = "bad errno '" + t[i + 1] + "'", false;
    } else if (t[i] == "reply" && !r->open) {
        const std::string &h = t[i + 1];
        r->reply = true;
        r->bytes.resize(h.size() / 2);
        if (h.empty() || !bv_hex_decode(h, r->bytes.data(), r->bytes.size()))
            return *why = "reply needs hex bytes, two digits a byte", false;
    } else {
        return *why = "unknown answer '" + t[i] + "'", false;
    }
    // In "request 70 errno EIO count 3" the answer starts at word 2, so i is now 4 and exactly two
    // of the six words remain. With none left the rule has no limit; one left over is malformed.
    i += 2;
    if (i == t.size()) return true;
    if (i + 2 != t.size()) return *why = "a limit is \"count N\", \"for MS\" or \"until US\"", false;
    uint64_t n = 0;
    // The cap keeps n * 1000 within half the 64-bit range, leaving the other half for the current
    // time that "for" adds to it.
    if (!parse_uint(t[i + 1], UINT64_MAX / 2000, &n)) return *why = "bad number '" + t[i + 1] + "'", false;
    if (t[i] == "count" && n > 0)
        r->limit = Rule::COUNT;
    else if (t[i] == "for")
        r->limit = Rule::FOR;
    else if (t[i] == "until")
        r->limit = Rule::UNTIL;
    else
        return *why = "a limit is \"count N\" (N > 0), \"for MS\" or \"until US\"", false;
    r->n = n;
    return true;
}

// Writes a form that parse_rule reads back. Errno names become numbers: on Linux "request 70 errno
// EIO count 3" is written as "request 70 errno 5 count 2" after one use.
std::string format_rule(const Rule &r) {
    std::string s = r.open ? "open" : "request " + std::to_string(r.nr);
    if (r.reply)
        s += " reply " + bv_hex_encode(r.bytes.data(), r.bytes.size());
    else
        s += " errno " + std::to_string(r.err);
    if (r.limit == Rule::COUNT) s += " count " + std::to_string(r.n);
    if (r.limit == Rule::FOR) s += " for " + std::to_string(r.n);
    if (r.limit == Rule::UNTIL) s += " until " + std::to_string(r.n);
    return s;
}

// Reads the rules file when it may be used; false when there is none to use.
bool read_rules(std::vector<Line> *lines) {
    std::string path = rules_path(), why;
    if (!bv_private_file_ok(path, &why)) {
        if (!why.empty()) tlog_msg(0, "kbvconf: rules file %s ignored: %s", path.c_str(), why.c_str());
        return false;
    }
    std::ifstream f(path);
    int no = 0;
    for (std::string text; std::getline(f, text);) {
        Line l;
        l.text = text;
        ++no;
        l.rule = parse_rule(text, &l.r, &why);
        if (!why.empty()) tlog_msg(0, "kbvconf: %s:%d: %s (line ignored)", path.c_str(), no, why.c_str());
        lines->push_back(std::move(l));
    }
    return true;
}

int write_rules(const std::vector<Line> &lines) {
    std::string out;
    for (const Line &l : lines)
        if (!l.drop) out += l.text + "\n";
    return bv_file_replace(rules_path(), out, 0600);
}

// A failed append is traced and goes no further, so the answer to the request stands.
void journal(const std::string &record) {
    if (int rc = bv_journal_append(journal_path(), record))
        tlog_msg(0, "kbvconf: journal %s not written: %s", journal_path().c_str(), strerror(-rc));
}

}  // namespace

std::string kbvconf_dir() {
    return bv_path("/var/lib/kbv/conf");
}

kbvconf_scripted kbvconf_rules_take(int nr, unsigned dir) {
    kbvconf_scripted out;
    std::string why;
    // Checked before the lock, so that a node without rules takes no lock. A file refused for a
    // reason goes on to read_rules, which traces that reason.
    if (!bv_private_file_ok(rules_path(), &why) && why.empty()) return out;  // no rules: the usual case
    if (int rc = bv_private_dir(kbvconf_dir())) {
        tlog_msg(0, "kbvconf: rules in %s ignored: %s", kbvconf_dir().c_str(), strerror(-rc));
        return out;
    }
    BvFileLock lock(lock_path());
    std::vector<Line> lines;
    // The file is read under the lock, since other processes use up and add rules too.
    if (!lock.held() || !read_rules(&lines)) return out;
    bool changed = false;
    uint64_t now = bv_mono_us();
    for (Line &l : lines) {
        if (!l.rule) continue;
        Rule &r = l.r;
        // Done for each rule read, matching or not, so the time runs from the first reading: at
        // 5,000,000 microseconds "for 200" becomes "until 5200000".
        if (r.limit == Rule::FOR) {
            r.limit = Rule::UNTIL;
            r.n = now + r.n * 1000;
            l.text = format_rule(r);
            changed = true;
        }
        // Tested after the conversion above, so "for 0" expires at once without answering.
        if (r.limit == Rule::UNTIL && now >= r.n) {
            l.drop = changed = true;
            continue;
        }
        bool applies =
            nr < 0 ? r.open : !r.open && r.nr == unsigned(nr) && (!r.reply || (dir & KBV_DIR_READ));
        // The first match wins, but the loop goes on so that later lines still get their deadline
        // or expire.
        if (out.hit || !applies) continue;
        out.hit = true;
        out.err = r.reply ? 0 : r.err;
        out.reply = r.bytes;
        if (r.limit == Rule::COUNT) {
            changed = true;
            // parse_rule refuses "count 0", so n is at least 1 here and cannot wrap. The last use
            // drops the line; earlier ones store the smaller count.
            if (--r.n == 0)
                l.drop = true;
            else
                l.text = format_rule(r);
        }
    }
    if (changed)
        if (int rc = write_rules(lines)) tlog_msg(0, "kbvconf: rules file not rewritten: %s", strerror(-rc));
    return out;
}

// The rule goes at the end of the file, so an earlier one that applies to the same request is
// taken before it. A comment or blank line also gives -EINVAL, but untraced.
int kbvconf_rule_add(const std::string &line) {
    Rule r;
    std::string why;
    if (!parse_rule(line, &r, &why)) {
        if (!why.empty()) tlog_msg(0, "kbvconf: rule '%s' refused: %s", line.c_str(), why.c_str());
        return -EINVAL;
    }
    if (r.limit == Rule::FOR) {
        r.limit = Rule::UNTIL;
        // The time starts now, not at the first request that reads the rule.
        r.n = bv_mono_us() + r.n * 1000;
    }
    if (int rc = bv_private_dir(kbvconf_dir())) return rc;
    BvFileLock lock(lock_path());
    if (!lock.held()) return -EIO;
    // An empty reason means there is no file yet; the list then stays empty and the write below
    // creates it.
    if (!bv_private_file_ok(rules_path(), &why) && !why.empty()) return -EPERM;
    std::vector<Line> lines;
    read_rules(&lines);
    Line l;
    l.text = format_rule(r);
    lines.push_back(l);
    return write_rules(lines);
}

int kbvconf_rules_clear() {
    if (int rc = bv_private_dir(kbvconf_dir())) return rc;
    BvFileLock lock(lock_path());
    // Having no rules file already counts as success.
    if (unlink(rules_path().c_str()) != 0 && errno != ENOENT) return -errno;
    return 0;
}

// Both the sent and the answered field are made here, so the secret is withheld from either.
std::string kbvconf_record_hex(unsigned nr, const uint8_t *p, unsigned long len) {
    if (nr == KBVCONF_NR_SYNC_REP_UMAP) return bv_journal_hex(p, len, KBVCONF_SECRET_AT, KBVCONF_SECRET_LEN);
    return bv_journal_hex(p, len);
}

void kbvconf_journal_open(int flags, int result) {
    journal(bv_journal_head("open") + "\t" + std::to_string(flags) + "\t" + std::to_string(result));
}

void kbvconf_journal_ioctl(unsigned long word, long result, const std::string &sent,
                           const std::string &answered) {
    static const char *const kDir[] = {"-", "W", "R", "RW"};
    // On 64-bit Linux the longest head takes 76 characters and the terminator: 18 for the word, 10
    // for the number, 2 for the direction, 20 each for length and result, and 6 tabs. The hex
    // fields have no such bound and are appended outside the buffer.
    char head[96];
    snprintf(head, sizeof head, "\t0x%08lx\t%u\t%s\t%lu\t%ld\t", word, kbv_req_nr(word),
             kDir[kbv_req_dir(word)], kbv_req_len(word), result);
    journal(bv_journal_head("ioctl") + head + sent + "\t" + answered);
}

// Fields 0 to 3 are the tag, time, pid and kind; an open adds 2 for 6 in all, an ioctl adds 7 for
// 11. A malformed record ends the reading, with the records before it left in out.
int kbvconf_journal_read(std::vector<kbvconf_jrec> *out) {
    out->clear();
    std::vector<std::vector<std::string>> recs;
    if (int rc = bv_journal_records(journal_path(), &recs)) return rc;
    for (const auto &f : recs) {
        kbvconf_jrec j;
        if (!bv_journal_time(f[1], &j.time_us)) return -EBADMSG;
        j.pid = atoi(f[2].c_str());
        j.kind = f[3];
        if (j.kind == "open" && f.size() == 6) {
            j.flags = atoi(f[4].c_str());
            j.result = strtol(f[5].c_str(), nullptr, 10);
        } else if (j.kind == "ioctl" && f.size() == 11) {
            j.word = strtoul(f[4].c_str(), nullptr, 16);
            j.nr = unsigned(atoi(f[5].c_str()));
            // The reverse of kDir in kbvconf_journal_ioctl; "-" reads as 0.
            j.dir = f[6] == "W" ? 1 : f[6] == "R" ? 2 : f[6] == "RW" ? 3 : 0;
            j.len = strtoul(f[7].c_str(), nullptr, 10);
            j.result = strtol(f[8].c_str(), nullptr, 10);
            j.sent = f[9];
            j.answered = f[10];
            if (!bv_journal_unhex(j.sent, &j.sent_bytes, &j.withheld) ||
                !bv_journal_unhex(j.answered, &j.answered_bytes))
                return -EBADMSG;
        } else {
            return -EBADMSG;
        }
        out->push_back(std::move(j));
    }
    return 0;
}

int kbvconf_journal_clear() {
    return bv_journal_clear(journal_path());
}

// serve must load the state itself, so that it sees the file as it is under the lock and not an
// older copy. The folder is prepared first because the lock file lies in it: for ".../conf/cache"
// the lock is ".../conf/cache.lock".
int kbvconf_with_store(const std::string &file, std::mutex &mu, const std::function<int(bool *dirty)> &serve,
                       const std::function<int()> &save) {
    std::string dir = file.substr(0, file.rfind('/'));
    if (int rc = bv_private_dir(dir)) return rc;
    std::string why;
    if (!bv_private_file_ok(file, &why) && !why.empty()) {
        tlog_msg(0, "kbvconf: %s not used: %s", file.c_str(), why.c_str());
        return -EPERM;
    }
    std::lock_guard<std::mutex> g(mu);
    BvFileLock lock(file + ".lock");
    bool dirty = false;
    int rc = serve(&dirty);
    // A refused request writes nothing, even with dirty set. When the save fails, its error
    // replaces the model's 0, although the record may already hold the answer.
    if (rc == 0 && dirty) {
        if (int w = save()) {
            tlog_msg(0, "kbvconf: cannot write %s: %s", file.c_str(), strerror(-w));
            return w;
        }
    }
    return rc;
}
