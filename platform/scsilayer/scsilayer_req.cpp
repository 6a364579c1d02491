// The kernel request files of the SCSI layer stand-in: /proc/scsi/scsi, a path's sysfs delete file and
// a host's scan file. Each accepted request is journalled, then attaches or detaches described paths.
#include "scsilayer_internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "bv_store.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_node_ops.h"
#include "san_tree.h"

namespace {

// Handles the request files that attach and detach paths, and reading back the listing. req_open
// sorts a path into one of three kinds and stores what the path itself names, the host or the
// H:C:T:L. req_write turns the request into a filter of host, channel, id and lun, and apply
// journals it and changes the described paths the filter hits, all under one hold of the tree
// lock. Malformed text is refused before apply, so it leaves neither a journal line nor a change.
enum Kind { PROC, DELETE, SCAN };

struct ReqCtx {
    Kind kind;
    int flags;
    int host = -1;      // SCAN
    std::string hctl;   // DELETE
    off_t pos = 0;      // reading /proc/scsi/scsi
};

ReqCtx *req(void *ctx) {
    return static_cast<ReqCtx *>(ctx);
}

bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (!isdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

bool number(const std::string &w, int *v) {
    // INT_MAX has ten digits, so the limit leaves room for it and keeps atoll from overflowing;
    // 9999999999 passes here and fails the test below.
    if (!all_digits(w) || w.size() > 10) return false;
    long long x = atoll(w.c_str());
    if (x > INT_MAX) return false;
    *v = int(x);
    return true;
}

// The words of a request: blanks (spaces, tabs) around them and one trailing line feed are accepted,
// any other control or non-ASCII byte is not.
bool words(const void *buf, size_t n, std::vector<std::string> *out) {
    std::string t(static_cast<const char *>(buf), n);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    out->clear();
    std::string w;
    for (char ch : t) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == ' ' || ch == '\t') {
            if (!w.empty()) out->push_back(w), w.clear();
        } else if (u < 0x21 || u > 0x7E) {
            return false;
        } else {
            w += ch;
        }
    }
    // The last word may have no blank after it. Text of blanks alone succeeds with no words, so
    // callers check the count.
    if (!w.empty()) out->push_back(w);
    return true;
}

// Parses "H:C:T:L".
bool parse_hctl(const std::string &s, int v[4]) {
    char tail;
    // The extra %c makes trailing text count as a fifth match and fail. Comparing with san_hctl's
    // text refuses other spellings sscanf accepts, such as +1:0:5:0.
    return sscanf(s.c_str(), "%d:%d:%d:%d%c", &v[0], &v[1], &v[2], &v[3], &tail) == 4 && v[0] >= 0 && v[1] >= 0 &&
           v[2] >= 0 && v[3] >= 0 && san_hctl(san_path{v[0], v[1], v[2], v[3], 0, 0}) == s;
}

std::string root() {
    return bv_root();
}

// One accepted request: journalled, then applied to every described path it names, under the tree lock.
// op: +1 attach, -1 detach; want: host, channel, id, lun, each -1 for any.
int apply(const std::string &line, int op, const int want[4]) {
    int err = 0;
    auto san = san_process(&err);
    if (!san) return -err;
    const san_desc &d = san_description(san.get());
    std::string r = root();
    if (r.empty()) return -EPERM;
    BvFileLock lock(san_tree_lock_path(r));
    // Journalled first: if that fails, no path is touched. The lock is already held, so
    // scsilayer_journal, which takes it itself, is not used.
    if (int rc = san_tree_journal(r, line)) return rc;
    for (size_t u = 0; u < d.units.size(); ++u) {
        for (size_t p = 0; p < d.units[u].paths.size(); ++p) {
            const san_path &sp = d.units[u].paths[p];
            const int have[4] = {sp.host, sp.channel, sp.id, sp.lun};
            bool hit = true;
            // A want of {1, -1, 5, -1} hits every path of host 1 with id 5.
            for (int i = 0; i < 4; ++i) hit &= want[i] < 0 || want[i] == have[i];
            if (!hit) continue;
            int rc = op > 0 ? san_tree_attach(d, r, int(u), int(p)) : san_tree_detach(d, r, int(u), int(p));
            // The first failure ends the request; paths changed before it stay changed. A request
            // that hits no path returns 0.
            if (rc) {
                tlog_msg(0, "scsi layer: %s of %s failed: %s", op > 0 ? "attaching" : "detaching",
                         san_hctl(sp).c_str(), strerror(-rc));
                return rc;
            }
            tlog_msg(1, "scsi layer: %s %s", op > 0 ? "attached" : "detached", san_hctl(sp).c_str());
        }
    }
    return 0;
}

int req_open(void **ctx, const char *path, int flags) {
    auto c = std::make_unique<ReqCtx>();
    c->flags = flags;
    if (strcmp(path, "/proc/scsi/scsi") == 0) {
        c->kind = PROC;
    } else if (strncmp(path, "/sys/class/scsi_host/host", 25) == 0) {
        c->kind = SCAN;
        // 25 is the length of the prefix; atoi stops at the slash, so host12/scan gives 12.
        c->host = atoi(path + 25);
    } else {
        c->kind = DELETE;
        std::string rest = path + strlen("/sys/class/scsi_device/");
        c->hctl = rest.substr(0, rest.find('/'));
    }
    *ctx = c.release();
    return 0;
}

void req_release(void *ctx) {
    delete req(ctx);
}

ssize_t req_write(void *ctx, const void *buf, size_t n) {
    ReqCtx *c = req(ctx);
    if ((c->flags & O_ACCMODE) == O_RDONLY) return -EBADF;
    if (n == 0) return 0;
    if (!buf) return -EFAULT;
    std::vector<std::string> w;
    int rc = 0;
    switch (c->kind) {
        case PROC: {
            int a[4];
            if (!words(buf, n, &w) || w.size() != 6 || w[0] != "scsi" ||
                (w[1] != "add-single-device" && w[1] != "remove-single-device"))
                return -EINVAL;
            // "scsi add-single-device 1 0 5 0" fills a with {1, 0, 5, 0} and journals "add
            // 1:0:5:0". number refuses a minus sign, so no -1 wildcard can get in.
            for (int i = 0; i < 4; ++i)
                if (!number(w[size_t(i) + 2], &a[i])) return -EINVAL;
            bool add = w[1] == "add-single-device";
            std::string hctl = san_hctl(san_path{a[0], a[1], a[2], a[3], 0, 0});
            rc = apply((add ? "add " : "remove ") + hctl, add ? 1 : -1, a);
            break;
        }
        case DELETE: {
            int a[4];
            // The address comes from the path; the written text is not looked at.
            if (!parse_hctl(c->hctl, a)) return -EINVAL;
            rc = apply("delete " + c->hctl, -1, a);
            break;
        }
        case SCAN: {
            if (!words(buf, n, &w) || w.size() != 3) return -EINVAL;
            // The host is fixed by the path and a dash leaves its -1 in place: "0 5 -" on host1
            // gives {1, 0, 5, -1}, and "- - -" names every described path of host 1.
            int a[4] = {c->host, -1, -1, -1};
            for (int i = 0; i < 3; ++i)
                if (w[size_t(i)] != "-" && !number(w[size_t(i)], &a[i + 1])) return -EINVAL;
            rc = apply("scan " + std::to_string(c->host) + " " + w[0] + " " + w[1] + " " + w[2], 1, a);
            break;
        }
    }
    return rc < 0 ? rc : ssize_t(n);
}

// Reading /proc/scsi/scsi gives the listing of the attached paths.
ssize_t req_read(void *ctx, void *buf, size_t n) {
    ReqCtx *c = req(ctx);
    if (c->kind != PROC || (c->flags & O_ACCMODE) == O_WRONLY) return -EBADF;
    int fd = ::open(bv_path("/proc/scsi/scsi").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // Reading at the kept position lets successive reads advance through the listing although each
    // opens the file afresh.
    ssize_t r = pread(fd, buf, n, c->pos);
    // Saved before close can change errno.
    int err = errno;
    ::close(fd);
    if (r < 0) return -err;
    c->pos += r;
    return r;
}

bool match_delete(const char *path) {
    const char *pre = "/sys/class/scsi_device/", *post = "/device/delete";
    if (strncmp(path, pre, strlen(pre)) != 0) return false;
    std::string rest = path + strlen(pre);
    size_t slash = rest.find('/');
    int a[4];
    return slash != std::string::npos && rest.substr(slash) == post && parse_hctl(rest.substr(0, slash), a);
}

bool match_scan(const char *path) {
    const char *pre = "/sys/class/scsi_host/host";
    if (strncmp(path, pre, strlen(pre)) != 0) return false;
    std::string rest = path + strlen(pre);
    size_t slash = rest.find('/');
    // slash is also the digit count, so host0 to host999 match and an empty number does not.
    return slash != std::string::npos && rest.substr(slash) == "/scan" && all_digits(rest.substr(0, slash)) &&
           slash <= 3;
}

// Has no matcher, since its name is the complete path; it is also the one request file with a read
// handler.
const kbv_node_ops kProc = {"/proc/scsi/scsi", req_open, nullptr, nullptr, req_release, req_read, req_write, nullptr};
const kbv_node_ops kDelete = {"/sys/class/scsi_device/<H:C:T:L>/device/delete",
                              req_open,
                              nullptr,
                              nullptr,
                              req_release,
                              nullptr,
                              req_write,
                              match_delete};
const kbv_node_ops kScan = {"/sys/class/scsi_host/host<N>/scan", req_open, nullptr, nullptr, req_release, nullptr,
                            req_write, match_scan};

}  // namespace

// For callers that do not hold the tree lock, such as the BLKRRPART ioctl.
int scsilayer_journal(const std::string &line) {
    std::string r = root();
    if (r.empty()) return -EPERM;
    BvFileLock lock(san_tree_lock_path(r));
    return san_tree_journal(r, line);
}

const kbv_node_ops *scsilayer_proc_node() {
    return &kProc;
}
const kbv_node_ops *scsilayer_delete_node() {
    return &kDelete;
}
const kbv_node_ops *scsilayer_scan_node() {
    return &kScan;
}
