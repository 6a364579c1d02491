// The fault manager's files.
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bv_clock.h"
#include "mgr_trace.h"
#include "qlnxml.h"
#include "qxutil.h"

// While this is null, each step of a save has its real outcome.
int (*fault_save_hook)(int step) = nullptr;

namespace {

struct Category {
    const char *name, *file;
};
constexpr Category kCategories[] = {
    {"replication", "replication_fault"},  {"export/import", "export_fault"},
    {"trespass", "trespass_fault"},        {"tape library", "tapelibrary_fault"},
    {"server hardware", "hardware_fault"},
};

// Compares the whole name, case included, and answers null for an unknown one. The category must
// not be null; open_fault_manager checks that first.
const char *file_of(const char *category) {
    for (const Category &c : kCategories)
        if (strcmp(c.name, category) == 0) return c.file;
    return nullptr;
}

bool step_fails(int step) {
    return fault_save_hook && fault_save_hook(step) != 0;
}

// Also takes a half-built manager from a failed open: descriptors still at -1 are skipped and a
// null path is harmless to free.
void free_manager(fault_manager *m) {
    if (m->fd >= 0) close(m->fd);
    if (m->lock_fd >= 0) close(m->lock_fd);  // releases the lock
    free(m->path);
    delete m;
}

// Lock on the companion file, never waiting. -1 when held elsewhere or not to be had.
int take_lock(const char *path, int lock_mode) {
    char name[640];
    // A save renames a new file over the fault file, so a lock on the fault file itself would stay
    // with the replaced one. The companion is left in place by a save.
    if (!qxLockFileName(path, name, sizeof name)) return -1;
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // F_OFD_SETLK requires l_pid to be 0, which the empty braces ensure; start and length 0 cover
    // the whole file. The lock belongs to this open descriptor and not to the process, so two
    // managers in one process exclude each other as well.
    struct flock lk {};
    lk.l_type = lock_mode == 0 ? F_WRLCK : F_RDLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One line: "<number> <time> <text>", the text after the second blank.
void add_line(fault_manager *m, const std::string &line) {
    fault_entry f{0, 0, ""};
    unsigned number = 0, time = 0;
    // A line with a number alone keeps it and gets time 0; one that starts with no number becomes
    // fault 0.
    if (sscanf(line.c_str(), "%u %u", &number, &time) >= 1) f.number = number;
    f.time = time;
    // The text is located by its blanks, not by the scan, so its own blanks survive: "7 100 a  b"
    // gives the text "a  b".
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second != std::string::npos) f.text = line.substr(second + 1);
    m->faults.push_back(std::move(f));
}

// Splits the file into lines. Both the partial line and the skipping flag outlive a buffer, so a
// line may span several reads of 4096 bytes.
bool read_faults(fault_manager *m) {
    std::string line;
    bool skipping = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(m->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;  // bytes after the last newline are ignored
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!skipping) add_line(m, line);
                line.clear();
                skipping = false;
            } else if (!skipping) {
                line.push_back(buf[i]);
                // A line of exactly 65536 bytes is still taken. One byte more drops what was
                // collected, and the rest is discarded up to the newline, so a long line is traced
                // once.
                if (line.size() > FAULT_READ_LINE_MAX) {
                    RESGATE_TRACE(0, "MGT_WARNING: line longer than %zu bytes skipped in %s",
                                  FAULT_READ_LINE_MAX, m->path);
                    line.clear();
                    skipping = true;
                }
            }
        }
    }
}

// Carries on after a short write with the bytes left. A write of 0 bytes counts as a failure,
// otherwise the loop could spin for ever.
bool write_all(int fd, const char *p, size_t len) {
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// The list into a temporary file beside the file, then renamed over it.
bool save(fault_manager *m) {
    std::string path = m->path;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // For /c/export_fault the pattern is /c/.export_fault.XXXXXX. It must be in the same folder
    // because a rename cannot cross file systems. Without a slash, npos + 1 wraps to 0 and the
    // whole name is used.
    std::string tmp = dir + "/." + path.substr(slash + 1) + ".XXXXXX";
    if (step_fails(FAULT_SAVE_CREATE)) return false;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    bool ok = !step_fails(FAULT_SAVE_WRITE);
    for (auto it = m->faults.begin(); ok && it != m->faults.end(); ++it) {
        char line[FAULT_LINE_MAX + 1];
        int head = snprintf(line, sizeof line, "%u %u ", it->number, it->time);
        // Number 12 at time 1700000000 makes a head of 14 bytes, leaving 511 - 14 - 1 = 496 for
        // the text. The longest head is 22 bytes (two numbers of ten digits and two blanks), so
        // room cannot go below zero.
        size_t room = size_t(FAULT_LINE_MAX) - size_t(head) - 1;  // the newline always fits
        size_t n = std::min(room, it->text.size());
        memcpy(line + head, it->text.data(), n);
        line[size_t(head) + n] = '\n';
        ok = write_all(fd, line, size_t(head) + n + 1);
    }
    // The data must reach the disk before the rename; after a crash the name could otherwise point
    // to an incomplete list. Once ok is false, the remaining steps are skipped.
    ok = ok && !step_fails(FAULT_SAVE_SYNC) && fsync(fd) == 0;
    close(fd);
    ok = ok && !step_fails(FAULT_SAVE_RENAME) && rename(tmp.c_str(), m->path) == 0;
    // Until the rename succeeds the old file is untouched, so removing the temporary one is all
    // the undoing needed.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);  // the rename itself made durable
        close(dfd);
    }
    return true;
}

}  // namespace

fault_manager *open_fault_manager(const char *category, int lock_mode) {
    if (!category) return nullptr;
    const char *file = file_of(category);
    if (!file) return nullptr;
    char dir[512];
    if (!XMLGetConfPathByHost(dir, sizeof dir)) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot open %s", file);
        return nullptr;
    }
    std::string path = std::string(dir) + '/' + file;
    // nothrow covers the manager alone; strdup can still answer null, hence the second check. Both
    // descriptors start at -1 so that free_manager can be called from here on.
    auto *m = new (std::nothrow) fault_manager{strdup(path.c_str()), -1, -1, {}};
    if (!m) return nullptr;
    if (!m->path) return free_manager(m), nullptr;
    m->fd = open(m->path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m->fd < 0) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot open %s", m->path);
        return free_manager(m), nullptr;
    }
    m->lock_fd = take_lock(m->path, lock_mode);
    if (m->lock_fd < 0) return free_manager(m), nullptr;  // held elsewhere: no trace
    if (!read_faults(m)) {
        RESGATE_TRACE(0, "MGT_ERROR: failed to read %s", m->path);
        return free_manager(m), nullptr;
    }
    return m;
}

void close_fault_manager(fault_manager *mgr, int write) {
    if (!mgr) return;
    // The save has to come before free_manager, which gives up the lock; a writer that opens next
    // then finds the new list.
    if (write && mgr->fd >= 0 && !save(mgr)) RESGATE_TRACE(0, "MGT_ERROR: failed to write to %s", mgr->path);
    free_manager(mgr);
}

int add_a_fault(fault_manager *mgr, const char *text) {
    if (!mgr || !text) return -1;
    // Only the last entry counts: after faults 3 and 7 the next is 8, but once 7 is removed the
    // next is 4, so a number can return.
    fault_entry f{mgr->faults.empty() ? 1u : mgr->faults.back().number + 1, uint32_t(bv_wall_sec()), text};
    // A line break would split the fault on reading.
    for (char &c : f.text)
        if (c == '\n' || c == '\r') c = ' ';
    mgr->faults.push_back(std::move(f));
    return 0;
}

int remove_a_fault(fault_manager *mgr, uint32_t number) {
    if (!mgr) return -1;
    for (auto it = mgr->faults.begin(); it != mgr->faults.end(); ++it)
        if (it->number == number) {
            // Traced before the erase, which destroys the text. The loop must then stop, because
            // the iterator is no longer valid.
            RESGATE_TRACE(0, "MGT_INFO: remove fault: %s", it->text.c_str());
            mgr->faults.erase(it);
            break;
        }
    return 0;
}

int add_fault_to_log(const char *category, const char *text) {
    if (!category || !text) return -1;
    fault_manager *m = open_fault_manager(category, 0);
    if (!m) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot open fault log %s", category);
        return -1;
    }
    int rc = add_a_fault(m, text);
    close_fault_manager(m, rc == 0);
    return rc;
}

int delete_fault_from_log(const char *category, uint32_t number) {
    if (!category) return -1;
    fault_manager *m = open_fault_manager(category, 0);
    if (!m) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot open fault log %s", category);
        return -1;
    }
    // An absent number also answers 0, so the unchanged list is written out again.
    int rc = remove_a_fault(m, number);
    close_fault_manager(m, rc == 0);
    return rc;
}
