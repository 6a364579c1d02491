/*
 * Appends, reads back and empties tab-separated journals that several processes may share. All
 * three operations go through one checked open and then a flock on that descriptor, exclusive to
 * write or empty and shared to read; closing it releases the lock. A caller builds a record from
 * the head plus tab-prefixed fields it has escaped or turned into hex itself, since appending adds
 * only the line feed.
 */
#include "bv_journal.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_hex.h"
#include "bv_sysroot.h"

namespace {

// The mask 022 covers the write bits of group and others: mode 0644 passes, 0664 does not. *why is
// set only on refusal.
bool ours(const struct stat &st, std::string *why) {
    if (st.st_uid != geteuid()) return *why = "owned by uid " + std::to_string(st.st_uid), false;
    if (st.st_mode & 022) return *why = "group or others may write it", false;
    return true;
}

// Opens a journal for flags (O_NOFOLLOW always) and checks what was opened; the descriptor or -errno.
int open_checked(const std::string &path, int flags) {
    // The checks below use fstat on the open descriptor, so the file checked is the file used even
    // if the path is changed meanwhile. O_NOFOLLOW fails with ELOOP on a link as the last
    // component, reported as -EPERM like the other refusals.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ELOOP ? -EPERM : -errno;
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ours(st, &why)) {
        ::close(fd);
        return -EPERM;
    }
    return fd;
}

// A signal can interrupt a blocking flock, which is then simply tried again.
int lock(int fd, int how) {
    while (flock(fd, how) != 0)
        if (errno != EINTR) return -errno;
    return 0;
}

}  // namespace

int bv_private_dir(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return -errno;
        if (int rc = bv_mkparents(dir)) return rc;
        // Another process may make the folder first. EEXIST is therefore accepted, and the second
        // lstat puts whatever is there through the same checks as an existing folder.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
        if (lstat(dir.c_str(), &st) != 0) return -errno;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -EPERM;
    // The mask 07777 takes in the set-id and sticky bits, so 02700 is also reset to 0700.
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return -errno;
    return 0;
}

bool bv_private_file_ok(const std::string &path, std::string *why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *why = errno == ENOENT ? "" : "cannot be read";
        return false;
    }
    if (!S_ISREG(st.st_mode)) return *why = "not a plain file", false;
    return ours(st, why);
}

std::string bv_journal_head(const char *kind) {
    int64_t us = bv_wall_us();
    char b[96];
    // Zero padding keeps the fraction at the six digits bv_journal_time demands: 5 us past a
    // second is written .000005.
    snprintf(b, sizeof b, "KJ1\t%" PRId64 ".%06d\t%d\t", us / 1000000, int(us % 1000000), int(getpid()));
    return b + std::string(kind);
}

bool bv_journal_time(const std::string &field, int64_t *us) {
    size_t dot = field.find('.');
    // The distance 7 is the dot and exactly six digits. "1.000001" has its dot at 1 and size 8,
    // and gives 1000001.
    if (dot == std::string::npos || dot == 0 || field.size() - dot != 7 ||
        field.find_first_not_of("0123456789.") != std::string::npos ||
        field.find('.', dot + 1) != std::string::npos)
        return false;
    *us = strtoll(field.c_str(), nullptr, 10) * 1000000 + strtoll(field.c_str() + dot + 1, nullptr, 10);
    return true;
}

// No raw tab or line feed is left afterwards, so the reader can take each one it meets as a
// separator.
std::string bv_journal_escape(const std::string &text) {
    std::string o;
    for (char c : text) {
        switch (c) {
            case '\\':
                o += "\\\\";
                break;
            case '\t':
                o += "\\t";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            default:
                o += c;
        }
    }
    return o;
}

std::string bv_journal_hex(const uint8_t *p, size_t n, size_t wh_off, size_t wh_len) {
    if (wh_len == 0 || wh_off >= n) return bv_hex_encode(p, n);
    // Comparing with n - wh_off avoids overflow in wh_off + wh_len. With n 6, offset 4 and length
    // 9, 9 exceeds 2, so end is 6 and the mark says 2.
    size_t end = wh_len > n - wh_off ? n : wh_off + wh_len;
    return bv_hex_encode(p, wh_off) + "[withheld " + std::to_string(end - wh_off) + "]" +
           bv_hex_encode(p + end, n - end);
}

// On failure *bytes and *withheld keep what was decoded before the bad spot, so use them only when
// the result is true.
bool bv_journal_unhex(const std::string &field, std::vector<uint8_t> *bytes, size_t *withheld) {
    bytes->clear();
    if (withheld) *withheld = 0;
    if (field == "-") return true;
    static const std::string kMark = "[withheld ";
    for (size_t i = 0; i < field.size();) {
        if (field.compare(i, kMark.size(), kMark) == 0) {
            size_t close = field.find(']', i);
            if (close == std::string::npos) return false;
            std::string num = field.substr(i + kMark.size(), close - i - kMark.size());
            // Seven digits at most keep std::stoul in range and bound the zeros one mark can add
            // to 9999999.
            if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 7)
                return false;
            size_t n = std::stoul(num);
            bytes->insert(bytes->end(), n, 0);
            if (withheld) *withheld += n;
            i = close + 1;
            continue;
        }
        if (i + 1 >= field.size()) return false;
        int hi = bv_hex_value(field[i]), lo = bv_hex_value(field[i + 1]);
        // bv_hex_value accepts either case, so upper-case digits have to be turned away here.
        if (hi < 0 || lo < 0 || isupper(uint8_t(field[i])) || isupper(uint8_t(field[i + 1]))) return false;
        bytes->push_back(uint8_t(hi << 4 | lo));
        i += 2;
    }
    return true;
}

int bv_journal_append(const std::string &path, const std::string &record) {
    size_t slash = path.rfind('/');
    // A path without a slash, or with its only slash in front, names no folder of its own to
    // check.
    if (slash != std::string::npos && slash > 0)
        if (int rc = bv_private_dir(path.substr(0, slash))) return rc;
    int fd = open_checked(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return fd;
    std::string line = record + "\n";
    int rc = lock(fd, LOCK_EX);
    if (rc == 0) {
        ssize_t w = ::write(fd, line.data(), line.size());  // one write: never interleaved
        // A short write counts as failure and gives -EIO.
        rc = w == ssize_t(line.size()) ? 0 : w < 0 ? -errno : -EIO;
    }
    ::close(fd);  // drops the lock
    return rc;
}

int bv_journal_records(const std::string &path, std::vector<std::vector<std::string>> *out) {
    out->clear();
    int fd = open_checked(path, O_RDONLY);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return fd;
    std::string text;
    int rc = lock(fd, LOCK_SH);
    char buf[65536];
    // An interrupted read is retried; any other error sets rc, which ends the loop at its next
    // test.
    for (ssize_t n; rc == 0 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno != EINTR) rc = -errno;
            continue;
        }
        text.append(buf, size_t(n));
    }
    ::close(fd);
    if (rc) return rc;
    // The lock is already dropped: parsing works on the private copy in text. If a bad line is
    // found, the records before it stay in *out.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return -EBADMSG;  // a record is written whole, with its line feed
        // Starting with one empty field and adding one at each tab keeps empty fields: two tabs in
        // a row give an empty string between them.
        std::vector<std::string> fields(1);
        for (size_t i = at; i < nl; ++i) {
            char c = text[i];
            if (c == '\t') {
                fields.emplace_back();
            } else if (c == '\\' && i + 1 < nl) {
                // The letters t, n and r map back to their control characters and any other
                // character stands for itself, which also undoes a doubled backslash. A lone
                // backslash at the end of the line is kept as it is.
                char e = text[++i];
                fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            } else {
                fields.back() += c;
            }
        }
        // The four fields each record must have are the marker, time, pid and kind.
        if (fields.size() < 4 || fields[0] != "KJ1") return -EBADMSG;
        out->push_back(std::move(fields));
        at = nl + 1;
    }
    return 0;
}

int bv_journal_clear(const std::string &path) {
    int fd = open_checked(path, O_WRONLY);
    if (fd == -ENOENT) return 0;
    if (fd < 0) return fd;
    int rc = lock(fd, LOCK_EX);
    // The file is cut in place, not removed, so writers waiting for the lock on it still append to
    // the same file.
    if (rc == 0 && ftruncate(fd, 0) != 0) rc = -errno;
    ::close(fd);
    return rc;
}
