/*
 * Formats trace messages and appends them to a size-capped file per program. The message calls
 * filter by level, build the text and hand it to write_entry, which adds prefixes, takes the file
 * lock, opens the file if needed, rotates it if full and writes. The file is opened lazily:
 * closing it and setting g_fd to -1 is enough to make the next entry open it under the current
 * program name and root. Debug calls collect their pieces per thread and join the same path at the
 * outermost unlock.
 */
#include "bvntrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "bv_clock.h"
#include "bv_sysroot.h"

std::atomic<int> tlog_level{0};
std::atomic<unsigned int> tlog_mask{~0u};

const char *bvnmgrIdent = "libbvnmgr";
std::atomic<int> bvnmgrDebugLevel{0};
const char *resgateIdent = "resgate";
std::atomic<int> resgateDebugLevel{0};

namespace {

// Guards g_size, g_max_env, g_program, g_cap_refusal and changes of g_fd. It is not recursive, so
// code that holds it must not call tlog_msg or another function that takes it.
std::mutex g_file_lock;
// The open trace file. Rotation moves the new file onto the same descriptor number (dup2), so the
// number a signal handler reads stays valid.
std::atomic<int> g_fd{-1};
uint64_t g_size = 0;                 // bytes in the open file, as far as this process knows
std::atomic<uint64_t> g_max_set{0};  // tlog_set_max_bytes; 0 when not set
uint64_t g_max_env = TLOG_DEFAULT_MAX_BYTES;
std::string g_program;

thread_local char t_name[32] = "";

// The debug-call entry being built by this thread between _bvn_dbglock and _bvn_dbgunlock.
std::recursive_mutex g_dbg_lock;
// Kept per thread, together with the depth, so pieces gathered by one thread cannot end up in
// another thread's entry.
thread_local std::string t_dbg_entry;
thread_local int t_dbg_depth = 0;

constexpr uint64_t kMaxCap = 1ull << 40;

uint64_t clamp_cap(uint64_t v) {
    return v < TLOG_MIN_MAX_BYTES ? TLOG_MIN_MAX_BYTES : v > kMaxCap ? kMaxCap : v;
}

std::string program_name() {
    if (!g_program.empty()) return g_program;
    return program_invocation_short_name;
}

std::string trace_path() {
    return bv_path("/var/log/brevan/" + program_name() + ".trace");
}

// The refusal of the environment's cap, written into the file once it is open (the file lock is held
// then, so it cannot go through tlog_msg). Caller holds g_file_lock.
std::string g_cap_refusal;

std::string kept_text(const char *name, const char *value, uint64_t min, uint64_t max, uint64_t kept);

// The cap from the environment; an unusable value keeps the default and is reported, unless the
// program set its cap itself.
uint64_t env_cap() {
    const char *v = getenv("BVTRACE_MAX_BYTES");
    if (!v || g_max_set.load()) return TLOG_DEFAULT_MAX_BYTES;
    uint64_t n;
    if (tlog_parse_setting(v, TLOG_MIN_MAX_BYTES, kMaxCap, &n)) return n;
    g_cap_refusal = kept_text("BVTRACE_MAX_BYTES", v, TLOG_MIN_MAX_BYTES, kMaxCap, TLOG_DEFAULT_MAX_BYTES);
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, g_cap_refusal.c_str());
    return TLOG_DEFAULT_MAX_BYTES;
}

// A cap set by the program wins over the environment's; zero means that none was set.
uint64_t cap() {
    uint64_t set = g_max_set.load();
    return set ? set : g_max_env;
}

std::string line_prefix(int level);

int open_trace_file(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

uint64_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Caller holds g_file_lock.
int trace_fd() {
    int fd = g_fd.load();
    if (fd >= 0) return fd;
    std::string path = trace_path();
    // The result is not needed: if the folder could not be made, the open below fails and stderr
    // is used.
    bv_mkparents(path);
    g_max_env = env_cap();
    fd = open_trace_file(path);
    // g_fd stays -1 here, so the next entry tries to open the file again.
    if (fd < 0) return STDERR_FILENO;
    // The file is opened for appending and may already hold lines from an earlier run, which count
    // towards the cap.
    g_size = size_of(fd);
    g_fd.store(fd);
    if (!g_cap_refusal.empty()) {
        std::string line = line_prefix(TLOG_ERROR) + g_cap_refusal + "\n";
        if (write(fd, line.data(), line.size()) > 0) g_size += line.size();
        g_cap_refusal.clear();
    }
    return fd;
}

// Puts the file at path in place of the open one. Caller holds g_file_lock; the descriptor is open.
void switch_to(const std::string &path) {
    int nfd = open_trace_file(path);
    if (nfd < 0) return;  // keep writing where we are
    // dup2 replaces the file behind the number in one step, so a signal handler never finds the
    // number closed in between.
    dup2(nfd, g_fd.load());
    close(nfd);
    g_size = size_of(g_fd.load());
}

// Before an entry of n bytes: a new file when this one would pass the cap. Another process writing the
// same trace may have rotated it already; then its new file is followed. Caller holds g_file_lock.
void rotate_if_full(size_t n) {
    uint64_t max = cap();
    // Cheap test on the known size first; the file system is asked only when the cap seems to be
    // reached.
    if (g_size + n <= max) return;
    int fd = g_fd.load();
    std::string path = trace_path();
    struct stat mine, named;
    if (fstat(fd, &mine) != 0) return;
    // A different inode or device, or no file at all under the name, means the open file is no
    // longer the current one. Renaming at this point would push another process's fresh file to
    // ".1".
    if (stat(path.c_str(), &named) != 0 || named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
        switch_to(path);
        if (g_size + n <= max) return;
    }
    // g_size misses what other processes and signal handlers appended, so the true size is read
    // before deciding.
    g_size = size_of(fd);
    // An empty file is never rotated: with a cap of 4096, an entry of 6000 bytes goes whole into
    // it instead of replacing ".1" with an empty file.
    if (g_size == 0 || g_size + n <= max) return;
    rename(path.c_str(), (path + ".1").c_str());
    switch_to(path);
}

std::string line_prefix(int level) {
    int64_t us = bv_wall_us();
    time_t sec = time_t(us / 1000000);
    struct tm tm;
    localtime_r(&sec, &tm);
    char buf[96];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // The remainder is padded to six digits, so 1234 microseconds appear as ".001234" and the text
    // sorts by time.
    snprintf(buf + n, sizeof buf - n, ".%06ld [%s] %s ", long(us % 1000000), tlog_thread_name().c_str(),
             tlog_level_tag(level));
    return buf;
}

// One entry, one write: every line of the text gets the time, thread and tag prefix.
void write_entry(int level, const std::string &text) {
    std::string prefix = line_prefix(level);
    std::string out;
    // Line ends at the end of the text are dropped, so "a\n" gives one line and not a second,
    // empty one. An empty text still gives one line with only the prefix, because the loop runs at
    // least once.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    size_t start = 0;
    do {
        size_t nl = text.find('\n', start);
        // With "a\r\n" the trimmed end is 1 but the newline is at 2; limiting it to the end keeps
        // the "\r" out.
        if (nl == std::string::npos || nl > end) nl = end;
        out += prefix;
        out.append(text, start, nl - start);
        out += '\n';
        start = nl + 1;
    } while (start < end);
    // Taken only after the text is complete, so formatting does not hold up other threads.
    std::lock_guard<std::mutex> g(g_file_lock);
    int fd = trace_fd();
    if (fd != STDERR_FILENO) rotate_if_full(out.size());
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        // A signal before anything was written is no failure; the same bytes are tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= size_t(w);
        g_size += uint64_t(w);
    }
}

std::string vformat(const char *fmt, va_list ap) {
    char small[1024];
    // The first pass uses up its argument list, so it works on a copy and leaves ap for a second
    // pass. A text of 5000 characters does not fit in small, so it is formatted again into 5001
    // bytes, and the closing zero is then cut off.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return fmt;
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
    return big;
}

}  // namespace

const char *tlog_level_tag(int level) {
    if (level < TLOG_NOTICE) return "ERR";
    if (level == TLOG_NOTICE) return "NTC";
    return level < TLOG_DETAIL ? "INF" : "DBG";
}

bool tlog_parse_setting(const char *text, uint64_t min, uint64_t max, uint64_t *out) {
    // strtoull would accept leading blanks and signs, and turn "-5000" into a huge positive
    // number. Requiring a digit first rules that out, and the empty text too.
    if (!text || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    // errno catches numbers too large for the type, and *end catches trailing characters as in
    // "12x".
    if (errno || *end || n < min || n > max) return false;
    *out = n;
    return true;
}

std::string tlog_setting_text(const char *name, const char *value, uint64_t min, uint64_t max) {
    char buf[320];
    // The value is cut to 128 characters so that a very long one does not push the range out of
    // the message.
    snprintf(buf, sizeof buf, "%s=%.128s is not a number from %llu to %llu", name, value, (unsigned long long)min,
             (unsigned long long)max);
    return buf;
}

namespace {
std::string kept_text(const char *name, const char *value, uint64_t min, uint64_t max, uint64_t kept) {
    return tlog_setting_text(name, value, min, max) + "; " + std::to_string(kept) + " is used";
}
}  // namespace

void tlog_setting_refused(const char *name, const char *value, uint64_t min, uint64_t max, uint64_t kept) {
    std::string text = kept_text(name, value, min, max, kept);
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    tlog_msg(TLOG_ERROR, "%s", text.c_str());
}

void init_tlog(const char *name) {
    snprintf(t_name, sizeof t_name, "%s", name ? name : "");
}

void init_tlog_ex(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_name, sizeof t_name, fmt, ap);
    va_end(ap);
}

std::string tlog_thread_name() {
    if (t_name[0] != '\0') return t_name;
    return "tid" + std::to_string(long(syscall(SYS_gettid)));
}

void set_tlog_level(int level) { tlog_level.store(level); }
int get_tlog_level() { return tlog_level.load(); }
void set_tlog_mask(unsigned int mask) { tlog_mask.store(mask); }

void tlog_vmsg(int level, const char *fmt, va_list ap) {
    if (level > tlog_level.load(std::memory_order_relaxed)) return;
    write_entry(level, vformat(fmt, ap));
}

void tlog_msg(int level, const char *fmt, ...) {
    // Checked before formatting, so a filtered message costs little more than one atomic read.
    if (level > tlog_level.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, fmt);
    write_entry(level, vformat(fmt, ap));
    va_end(ap);
}

void tlog_cmsg(unsigned int cls, int level, const char *fmt, ...) {
    if (level > tlog_level.load(std::memory_order_relaxed)) return;
    // With mask 0x2, a class 0x1 message is dropped at level 1 but written at level 0.
    if (level > TLOG_NOTICE && (cls & tlog_mask.load(std::memory_order_relaxed)) == 0) return;
    va_list ap;
    va_start(ap, fmt);
    write_entry(level, vformat(fmt, ap));
    va_end(ap);
}

void tlog_set_program(const char *name) {
    std::lock_guard<std::mutex> g(g_file_lock);
    g_program = name ? name : "";
    // Closed under the file lock, so no entry is being written to the descriptor at that moment.
    int fd = g_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

std::string tlog_path() {
    std::lock_guard<std::mutex> g(g_file_lock);
    return trace_path();
}

void tlog_reopen() {
    std::lock_guard<std::mutex> g(g_file_lock);
    int fd = g_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

void tlog_set_max_bytes(uint64_t bytes) {
    // Zero is stored as it is because it means "not set"; clamping it would turn it into 4096.
    g_max_set.store(bytes ? clamp_cap(bytes) : 0);
}

uint64_t tlog_max_bytes() {
    std::lock_guard<std::mutex> g(g_file_lock);
    // The environment's cap is read only when the file is opened, so the file must be open before
    // cap() can answer.
    trace_fd();
    return cap();
}

void tlog_open_for_signals() {
    std::lock_guard<std::mutex> g(g_file_lock);
    trace_fd();
}

void tlog_write_signal_safe(const char *bytes, size_t n) {
    int fd = g_fd.load();
    ssize_t w = write(fd >= 0 ? fd : STDERR_FILENO, bytes, n);
    (void)w;
}

void _bvn_dbglock() {
    g_dbg_lock.lock();
    ++t_dbg_depth;
}

void _bvn_dbghdr(const char *ident, const char *file, const char *function, int line) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s %s:%s:%d ", ident ? ident : "", file ? file : "", function ? function : "", line);
    t_dbg_entry += buf;
}

void _bvn_dbgtxt(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    t_dbg_entry += vformat(fmt, ap);
    va_end(ap);
}

void _bvn_dbgunlock() {
    // A thread that holds no debug lock returns here, since unlocking a mutex it does not own is
    // undefined.
    if (t_dbg_depth <= 0) return;
    // Only the outermost unlock writes; a nested pair just adds to the entry. Writing comes before
    // the release, so entries appear in the order in which threads took the lock.
    if (--t_dbg_depth == 0 && !t_dbg_entry.empty()) {
        write_entry(TLOG_NOTICE, t_dbg_entry);
        t_dbg_entry.clear();
    }
    g_dbg_lock.unlock();
}
