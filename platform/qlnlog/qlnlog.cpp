/*
 * Turns each event into one escaped, tab-separated line and appends it to the log, and parses such
 * lines back into records. Both record calls end in QLNRecordEventTextArr, which checks the
 * arguments, picks the source, builds the whole line in memory and passes it to append_record.
 * Reading splits at raw tabs first and unescapes afterwards, which works because escape_into
 * leaves no raw tab or line feed inside a field. The default source is shared by all threads under
 * g_state_lock.
 */
#include "qlnlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"

namespace {

// Recording does not take this lock itself; callers hold it across several calls. Each lock by a
// thread needs its own unlock.
std::recursive_mutex g_log_lock;
// Guards g_source and g_has_source, and is not held during file work.
std::mutex g_state_lock;
std::string g_source;
bool g_has_source = false;
std::atomic<int> g_snmp_level{0};
std::atomic<unsigned long> g_failures{0};

// A null s adds nothing. The backslash is escaped too, so a literal backslash followed by t comes
// back as two characters and not as a tab.
void escape_into(std::string &out, const char *s) {
    for (; s && *s; ++s) {
        switch (*s) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += *s;
        }
    }
}

// Returns false for an unknown escape or a backslash at the very end; out then holds what was
// decoded so far. in and out must be different strings, since out is cleared first.
bool unescape(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case '\\': *out += '\\'; break;
            case 't': *out += '\t'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            default: return false;
        }
    }
    return true;
}

bool valid_type(char t) { return t == 'C' || t == 'E' || t == 'W' || t == 'I'; }

// Opens the file anew for each record, so a log that was moved away is created again and a changed
// system root takes effect.
int append_record(const std::string &line) {
    std::string path = QLNEventLogPath();
    bv_mkparents(path);
    // O_APPEND picks the end of the file at the moment of the write, so what another process added
    // while this one waited for the lock is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int rc = 0;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = -errno;
            break;
        }
    }
    if (rc == 0) {
        ssize_t w;
        // Only a write that failed with EINTR is repeated. It wrote nothing, so the record cannot
        // appear twice.
        do {
            w = write(fd, line.data(), line.size());
        } while (w < 0 && errno == EINTR);
        if (w < 0)
            rc = -errno;
        else if (size_t(w) != line.size())
            rc = -EIO;  // a short append leaves a torn line; the reader reports it
    }
    close(fd);  // releases the lock
    return rc;
}

}  // namespace

int QLNLogLock() {
    g_log_lock.lock();
    return 0;
}

int QLNLogUnlock() {
    g_log_lock.unlock();
    return 0;
}

int QLNInitEventLog(const char *source, int /*category*/) {
    if (source == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> g(g_state_lock);
    g_source = source;
    g_has_source = true;
    return 0;
}

int QLNReleaseEventLog() {
    std::lock_guard<std::mutex> g(g_state_lock);
    g_source.clear();
    g_has_source = false;
    return 0;
}

int QLNRecordEventTextArr(const char *source, char type, int category, unsigned long id, const char *text,
                          int count, const char *const *params) {
    if (text == nullptr || !valid_type(type) || count < 0 || count > QLN_MAX_EVENT_PARAMS) return -EINVAL;
    if (count > 0 && params == nullptr) return -EINVAL;
    std::string src;
    if (source != nullptr) {
        src = source;
    } else {
        // The source is copied under the lock, so formatting and the file write run without it.
        std::lock_guard<std::mutex> g(g_state_lock);
        if (g_has_source) src = g_source;
    }
    int64_t us = bv_wall_us();
    // The microseconds need their six digits because the reader takes them as a whole number:
    // 1000001 us is written as 1.000001 and read back as 1 s and 1 us.
    char head[96];
    snprintf(head, sizeof head, "EV1\t%lld.%06lld\t%ld\t", (long long)(us / 1000000), (long long)(us % 1000000),
             long(getpid()));
    std::string line = head;
    escape_into(line, src.c_str());
    line += '\t';
    line += type;
    line += '\t' + std::to_string(category) + '\t' + std::to_string(id) + '\t';
    escape_into(line, text);
    line += '\t' + std::to_string(count);
    for (int i = 0; i < count; ++i) {
        line += '\t';
        escape_into(line, params[i] ? params[i] : "");
    }
    line += '\n';
    int rc = append_record(line);
    // Only failed writes count; calls refused for bad arguments have returned before this.
    if (rc != 0) g_failures.fetch_add(1);
    return rc;
}

int QLNRecordEventText(const char *source, char type, int category, unsigned long id, const char *text,
                       int count, ...) {
    // Checked before the arguments are fetched, because params has room for only
    // QLN_MAX_EVENT_PARAMS pointers.
    if (count < 0 || count > QLN_MAX_EVENT_PARAMS) return -EINVAL;
    const char *params[QLN_MAX_EVENT_PARAMS] = {};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) params[i] = va_arg(ap, const char *);
    va_end(ap);
    return QLNRecordEventTextArr(source, type, category, id, text, count, params);
}

int QLNInitSNMP(int level) {
    if (level < 0) return -EINVAL;
    g_snmp_level.store(level);
    return 0;
}

int QLNGetSNMPLevel() { return g_snmp_level.load(); }

unsigned long QLNEventWriteFailures() { return g_failures.load(); }

std::string QLNEventLogPath() { return bv_path("/var/log/brevan/events.log"); }

// No file stays open between records, so the source is the only state to drop. Records that name
// none have an empty source until QLNInitEventLog is called again.
void QLNReopenEventLog() { QLNReleaseEventLog(); }

// Appends to out without clearing it. A malformed line stops the read, and the records before it
// stay in out.
int QLNReadEventLog(const std::string &path, std::vector<QLNEventRecord> *out, int *bad_line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -ENOENT;
    std::string line;
    int lineno = 0, n = 0;
    while (std::getline(in, line)) {
        ++lineno;
        std::vector<std::string> f;
        size_t start = 0;
        // Empty fields are kept, so a missing source does not shift the fields after it.
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        QLNEventRecord r;
        bool ok = f.size() >= 9 && f[0] == "EV1" && f[4].size() == 1 && valid_type(f[4][0]);
        if (ok) {
            char *end = nullptr;
            long long sec = strtoll(f[1].c_str(), &end, 10);
            // Without a dot after the seconds usec becomes -1, which fails the check below.
            long long usec = (*end == '.') ? strtoll(end + 1, &end, 10) : -1;
            r.time_us = sec * 1000000 + usec;
            r.pid = strtol(f[2].c_str(), nullptr, 10);
            r.type = f[4][0];
            r.category = int(strtol(f[5].c_str(), nullptr, 10));
            r.id = strtoul(f[6].c_str(), nullptr, 10);
            long count = strtol(f[8].c_str(), &end, 10);
            // The field count must match exactly: a record with 2 parameters has 9 + 2 = 11
            // fields. The range of count is tested before it is used as a size.
            ok = usec >= 0 && *end == '\0' && count >= 0 && count <= QLN_MAX_EVENT_PARAMS &&
                 f.size() == size_t(9 + count) && unescape(f[3], &r.source) && unescape(f[7], &r.text);
            for (long i = 0; ok && i < count; ++i) {
                r.params.emplace_back();
                ok = unescape(f[size_t(9 + i)], &r.params.back());
            }
        }
        if (!ok) {
            if (bad_line) *bad_line = lineno;
            return -EBADMSG;
        }
        out->push_back(std::move(r));
        ++n;
    }
    return n;
}

// Works in one pass, so a %2 inside an inserted parameter is not expanded. One digit is read: %10
// is parameter 1 followed by a 0.
std::string QLNExpandEventText(const QLNEventRecord &rec) {
    std::string out;
    const std::string &t = rec.text;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
            size_t k = size_t(t[i + 1] - '1');
            if (k < rec.params.size()) {
                out += rec.params[k];
                ++i;
                continue;
            }
        }
        out += t[i];
    }
    return out;
}
