/*
 * Keeps the directory through which a test and the fake exchange files: inputs are read from it,
 * received data is stored in it, and calls and role transitions are logged to it. open() comes
 * first, because it creates what is needed, sets dir_ and journal_fd_ and derives the next update
 * number from the names already present. Until it succeeds, the file methods answer with an error
 * code and log lines are dropped. Stored files go through write_file_atomic(), while both kinds of
 * log line end in append_line(). One mutex covers the directory, the descriptor and the counter.
 */
#include "fp_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bv_clock.h"
#include "fp_store.h"

namespace fakepartner {

namespace {

constexpr const char *k_received = "received";
constexpr const char *k_update_prefix = "update.";

// n of "update.<n>", or 0 when the name has another form.
uint64_t update_number(const char *name) {
    // The first digit must be 1 to 9 because strtoull would also take blanks, a sign or leading
    // zeros. "update.12" gives 12; "update.07" gives 0, and so does "update.3.tmp", where parsing
    // stops at the second dot. A number too large for the type sets errno and gives 0 too.
    size_t plen = strlen(k_update_prefix);
    if (strncmp(name, k_update_prefix, plen) != 0 || name[plen] < '1' || name[plen] > '9') return 0;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(name + plen, &end, 10);
    return *end == '\0' && errno == 0 ? n : 0;
}

}  // namespace

std::string journal_text(const std::string &s) {
    std::string out;
    // Taken as unsigned char so that a byte such as 0xe9 prints as \xe9 and is not sign-extended
    // into more digits. A space becomes \x20, which keeps the text a single field of a journal
    // line.
    for (unsigned char c : s) {
        if (c > ' ' && c <= '~' && c != '\\') {
            out += char(c);
        } else {
            char buf[5];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

PartnerState::~PartnerState() {
    if (journal_fd_ >= 0) close(journal_fd_);
}

bool PartnerState::open(const std::string &dir, std::string *err) {
    std::string received = dir + "/" + k_received;
    struct stat st;
    // lstat does not follow a symbolic link, so a link named received is refused as not a
    // directory.
    if (lstat(received.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(received.c_str(), 0700) != 0) {
            *err = received + ": " + strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        *err = received + ": not a directory";
        return false;
    }
    // The highest number is found by value, not by name order: with update.2 and update.10 present
    // the next one is update.11. Gaps are not filled.
    uint64_t highest = 0;
    if (DIR *d = opendir(received.c_str())) {
        while (dirent *e = readdir(d)) {
            uint64_t n = update_number(e->d_name);
            if (n > highest) highest = n;
        }
        closedir(d);
    }
    std::string log = dir + "/calls.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = log + ": " + strerror(errno);
        return false;
    }
    // Members change only from here on, once nothing can fail, so a failed open() leaves an
    // earlier directory and journal in use.
    std::lock_guard<std::mutex> lk(mu_);
    if (journal_fd_ >= 0) close(journal_fd_);
    journal_fd_ = fd;
    dir_ = dir;
    next_update_ = highest + 1;
    return true;
}

int PartnerState::read_input(const std::string &name, size_t max, std::string *bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    bytes->clear();
    if (dir_.empty()) return -ENOENT;
    int fd = ::open((dir_ + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = -errno;
    else if (!S_ISREG(st.st_mode))
        rc = -EINVAL;
    else if (uint64_t(st.st_size) > max)
        rc = -EFBIG;
    else
        bytes->reserve(size_t(st.st_size));
    char buf[65536];
    // Reads until end of file and does not rely on the size from fstat, which may be out of date
    // by now.
    while (rc == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -errno;
        if (n <= 0) break;
        bytes->append(buf, size_t(n));
        if (bytes->size() > max) rc = -EFBIG;  // grew while it was read
    }
    close(fd);
    // On an error the caller gets an empty string, never the part read so far.
    if (rc != 0) bytes->clear();
    return rc;
}

int PartnerState::store_received(const std::string &name, const void *data, size_t len) {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) return -EROFS;
    return write_file_atomic(dir_ + "/" + k_received, name, data, len);
}

int PartnerState::store_update(const void *data, size_t len, std::string *name) {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) return -EROFS;
    *name = k_update_prefix + std::to_string(next_update_);
    int rc = write_file_atomic(dir_ + "/" + k_received, *name, data, len);
    // The number moves on only after a successful write, so a failed attempt leaves no gap and the
    // next call tries the same name.
    if (rc == 0) next_update_++;
    return rc;
}

void PartnerState::journal(const CallReport &r) {
    int64_t now = bv_wall_us();
    char head[160];
    // Only numbers go into the fixed buffer; the note, outcome and reason vary in length and are
    // added to the string below. The microseconds are padded to six digits, so 5000042 prints as
    // 5.000042.
    snprintf(head, sizeof head, "%lld.%06lld conn %d new %d secured %d prog 0x%x proc %u",
             (long long)(now / 1000000), (long long)(now % 1000000), r.conn_id, r.first_on_conn ? 1 : 0,
             r.secured ? 1 : 0, r.prog, r.proc);
    std::string line = head;
    if (!r.note.empty()) line += " " + r.note;
    line += " " + r.outcome;
    if (!r.reason.empty()) line += " why " + r.reason;
    line += "\n";
    append_line(line);
}

void PartnerState::append_line(const std::string &line) {
    // Takes the mutex itself, and std::mutex is not recursive, so neither journal() nor note() may
    // be called with it held, for example from inside with_lock().
    std::lock_guard<std::mutex> lk(mu_);
    if (journal_fd_ < 0) return;
    // One write per line: lines of concurrent connections never mix.
    ssize_t n;
    do {
        n = write(journal_fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

int PartnerState::write_input(const std::string &name, const void *data, size_t len) {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) return -EROFS;
    return write_file_atomic(dir_, name, data, len);
}

int PartnerState::remove_input(const std::string &name) {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) return -EROFS;
    // Removing a file that is not there answers -ENOENT, not 0.
    return unlink((dir_ + "/" + name).c_str()) == 0 ? 0 : -errno;
}

void PartnerState::note(const std::string &text) {
    // This is the monotonic clock, while journal() stamps wall time, so the two kinds of line
    // cannot be ordered by their times.
    uint64_t now = bv_mono_us();
    char head[48];
    snprintf(head, sizeof head, "%llu.%06llu role ", (unsigned long long)(now / 1000000),
             (unsigned long long)(now % 1000000));
    append_line(head + text + "\n");
}

}  // namespace fakepartner
