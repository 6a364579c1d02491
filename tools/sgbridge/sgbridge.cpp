// The SG_IO bridge, loaded with LD_PRELOAD (test equipment): configured paths behave as Linux sg nodes
// whose commands go to tapecore over the host channel or the iSCSI target. Everything else goes
// straight to libc.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "bv_hex.h"
#include "sgb_conf.h"
#include "sgb_road.h"
#include "sgb_st.h"

#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

namespace {

// The answer to SG_GET_VERSION_NUM. Programs commonly want at least 30000 there before they use
// the version 3 header that sg_io takes.
constexpr int kSgVersion = 30536;
// 21 and 9 are Linux's character majors for sg and st nodes. The stat wrappers report them, since
// programs tell the two kinds of node apart by device number.
constexpr unsigned kSgMajor = 21;
constexpr unsigned kStMajor = 9;
constexpr unsigned kStNoRewind = 128;  // minor offset of a no-rewind tape node
// Milliseconds, used when a caller's sg_io_hdr leaves timeout at 0. The next constant is in clock
// ticks instead: 60 seconds at 100 ticks.
constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr int kDefaultSgTimeout = 60 * 100;  // what the sg driver's SG_GET_TIMEOUT answers before a set

// The bridge's own calls (and libiscsi's) reach libc directly, even on a bridged descriptor.
thread_local bool t_inside = false;
// Puts back the earlier value instead of false, so guards nest: open_device holds one while a tape
// command inside it takes another, and the inner one's end must not switch interception back on.
struct inside_guard {
    bool was = t_inside;
    inside_guard() { t_inside = true; }
    ~inside_guard() { t_inside = was; }
};

// RTLD_NEXT searches the libraries after this one, which finds libc's definition. A default lookup
// would return the wrapper itself, and the call would recurse.
template <typename F>
F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// The pointer is a function-local static, so each wrapper looks its target up once, on its first
// call. decltype takes the signature from the global declaration, so the name must be declared
// before REAL is used.
#define REAL(name) static const auto real_##name = next_fn<decltype(&::name)>(#name)

// Serialises the commands of one open device across threads and, after a fork, across processes.
struct shared_state {
    // Process-shared and robust, and held for one whole command, since a request and its reply
    // must not mix with another copy's on the same connection.
    pthread_mutex_t cmd;
    std::atomic<int> copies;  // descriptors naming the device in every process
};

struct sgb_dev {
    sgb_entry e;
    std::unique_ptr<sgb_road> road;
    // Lives in a shared anonymous mapping made by open_device. A forked child sees the same mutex
    // and count there, whereas the rest of sgb_dev is copied by the fork.
    shared_state *sh = nullptr;
    // Guarded by bridge::mu, unlike the atomic count in shared_state.
    int copies = 0;  // descriptors naming it in this process
    // Kept for SG_SET_TIMEOUT and SG_GET_TIMEOUT alone; sg_io takes its limit from the header's
    // own timeout field.
    int sg_timeout = kDefaultSgTimeout;
    std::unique_ptr<sgb_st> st;  // a tape node
};

struct bridge {
    // Filled before br() first returns and left unchanged after that, so configured() reads it
    // without the mutex and may hand out pointers into it.
    std::vector<sgb_entry> entries;
    bool debug = false;
    std::string log_path;
    // Guards fds and each device's per-process count. It is not recursive, so nothing that takes
    // it, such as release(), may be called while it is held.
    std::mutex mu;
    std::map<int, std::shared_ptr<sgb_dev>> fds;
    // What the tape driver keeps per device, across the opens of this process.
    std::map<std::string, sgb_st_state> st_states;
};
// Counts bridged descriptors beside fds. At zero, bridged() answers without taking the mutex,
// which keeps the wrappers cheap for programs that open no configured path.
std::atomic<int> g_bridged{0};

void on_fork_prepare();
void on_fork_parent();
void on_fork_child();

// The object is built on first use and not deleted, so wrappers that run late in process exit,
// after static destructors, still find it intact.
bridge &br() {
    static bridge *b = [] {
        auto *n = new bridge;
        // Parsing may call functions wrapped here. Without the guard they would come back into
        // br() while its static is still being initialised, which C++ leaves undefined.
        inside_guard in;
        const char *conf = getenv("BVSGBRIDGE");
        if (conf && *conf) {
            char cwd[4096];
            std::vector<std::string> errors;
            // The working directory of this moment is handed to the parser as the base; a later
            // chdir does not change the entries.
            n->entries = sgb_parse(conf, getcwd(cwd, sizeof cwd) ? cwd : "/", &errors);
            for (const std::string &e : errors) fprintf(stderr, "%s\n", e.c_str());
            pthread_atfork(on_fork_prepare, on_fork_parent, on_fork_child);
        }
        n->debug = getenv("BVSGBRIDGE_DEBUG") != nullptr;
        if (const char *l = getenv("BVSGBRIDGE_LOG")) n->log_path = l;
        return n;
    }();
    return *b;
}

// Holding the mutex across the fork means the child's copy of fds is not caught halfway through
// another thread's change. Parent and child then each unlock their own copy.
void on_fork_prepare() {
    br().mu.lock();
}

void on_fork_parent() {
    br().mu.unlock();
}

void on_fork_child() {
    // The roads close what they cannot share through close(), which must not come back here for the
    // mutex this handler holds.
    inside_guard in;
    bridge &b = br();
    std::map<sgb_dev *, int> seen;
    // fds has one key per descriptor, so devices are counted first and forked() runs once for
    // each. With descriptors 3 and 4 on one device, the shared count goes from 2 to 4, while the
    // per-process count, copied by the fork, is already right at 2.
    for (auto &[fd, d] : b.fds) seen[d.get()]++;
    for (auto &[d, n] : seen) {
        d->sh->copies += n;
        d->road->forked();
    }
    b.mu.unlock();
}

// Gives null for an ordinary descriptor and for the bridge's own calls. The shared_ptr keeps the
// sgb_dev object alive for the caller even if another thread closes the descriptor meanwhile.
std::shared_ptr<sgb_dev> bridged(int fd) {
    if (t_inside || g_bridged.load(std::memory_order_relaxed) == 0 || fd < 0) return nullptr;
    bridge &b = br();
    std::lock_guard<std::mutex> g(b.mu);
    auto it = b.fds.find(fd);
    return it == b.fds.end() ? nullptr : it->second;
}

// Turns a directory descriptor into path text through its /proc link. An empty result means the
// directory could not be found, and configured() then leaves the call to libc.
std::string dir_of(int dirfd) {
    char buf[4096];
    if (dirfd == AT_FDCWD) return getcwd(buf, sizeof buf) ? buf : "";
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

// Matches by text, after making the path absolute: with /dev as the working directory, "sg3" is
// compared as /dev/sg3. The file need not exist, because this runs before libc is asked.
const sgb_entry *configured(int dirfd, const char *path) {
    if (t_inside || !path || !*path) return nullptr;
    bridge &b = br();
    if (b.entries.empty()) return nullptr;
    inside_guard in;
    // An absolute path ignores dirfd, as the *at calls do.
    std::string base = path[0] == '/' ? "/" : dir_of(dirfd);
    if (base.empty()) return nullptr;
    std::string abs = sgb_normalize(base, path);
    for (const sgb_entry &e : b.entries)
        if (e.path == abs) return &e;
    return nullptr;
}

// Takes a positive errno value. The inner functions return negative ones, so their results are
// negated on the way in.
int fail(int err) {
    errno = err;
    return -1;
}

void st_exec(sgb_dev &d, const sgb_command &c, sgb_result *r);

// The tape driver's state outlives a process here only through a small file beside the server's
// root, checked at open against the drive's READ POSITION.
std::string st_state_file(const sgb_entry &e) {
    // With BVROOT=/srv/bv, path /dev/nst0 and effective user 0, the result is
    // /srv/bv/tmp/.sgbridge-st_dev_nst0-0. The user id keeps users who share a directory from
    // meeting in one file.
    const char *r = getenv("BVROOT");
    std::string dir = r && *r ? std::string(r) + "/tmp" : "/tmp";
    std::string name = e.path;
    for (char &c : name)
        if (c == '/') c = '_';
    return dir + "/.sgbridge-st" + name + "-" + std::to_string(geteuid());
}

// With no file yet, the state keeps its initial values. The field order must stay the same as in
// st_save.
void st_load(const sgb_entry &e, sgb_st_state *s) {
    FILE *f = fopen(st_state_file(e).c_str(), "re");
    if (!f) return;
    int fm, eod, eot;
    long long pos;
    if (fscanf(f, "%d %d %d %d %d %lld", &s->fileno, &s->blkno, &fm, &eod, &eot, &pos) == 6) {
        s->fm = fm;
        s->eod = eod;
        s->eot = eot;
        s->drive_pos = pos;
    }
    fclose(f);
}

// Writes a side file and renames it over the old one, so a reader finds either the old state or
// the new one whole. The rename waits for fclose to succeed, because buffered output may fail only
// there.
void st_save(const sgb_entry &e, const sgb_st_state &s) {
    std::string path = st_state_file(e), tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return;
    fprintf(f, "%d %d %d %d %d %lld\n", s.fileno, s.blkno, int(s.fm), int(s.eod), int(s.eot),
            static_cast<long long>(s.drive_pos));
    if (fclose(f) == 0) rename(tmp.c_str(), path.c_str());
}

// Returns the new descriptor, or -1 with errno set. The steps build on each other: shared state,
// road, tape layer, and last the entry in fds. A failure undoes what was built before it.
int open_device(const sgb_entry &e, int flags) {
    inside_guard in;
    auto d = std::make_shared<sgb_dev>();
    d->e = e;
    // iSCSI is looked at first, then a device node; an entry with neither goes over the host
    // channel.
    d->road = e.iscsi ? sgb_iscsi_road() : e.node ? sgb_node_road() : sgb_channel_road();
    void *m = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return fail(ENOMEM);
    // Placement new constructs the atomic count inside the mapping. The mutex beside it is still
    // unusable until pthread_mutex_init below.
    d->sh = new (m) shared_state;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // If a process dies while holding the lock, the next locker gets EOWNERDEAD instead of waiting
    // forever; exec_locked deals with that.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&d->sh->cmd, &a);
    pthread_mutexattr_destroy(&a);
    d->sh->copies = 1;
    // The road returns a real descriptor, whose number the program will hold, or a negative errno.
    // Of the open flags, close-on-exec is the one passed on here; a tape node's open below gets
    // them all.
    int fd = d->road->open(e, (flags & O_CLOEXEC) != 0);
    if (fd < 0) {
        munmap(m, sizeof(shared_state));
        return fail(-fd);
    }
    // Works on the device's own copy of the entry, the one that SCSI_IOCTL_GET_IDLUN and the
    // descriptor stat calls read later.
    d->road->address(d->e);
    d->copies = 1;
    bridge &b = br();
    if (e.st) {
        sgb_st_state *state;
        {
            std::lock_guard<std::mutex> g(b.mu);
            // Fresh at the first open of this path in the process, so the file is read once; later
            // opens go on from the state in memory.
            auto [it, fresh] = b.st_states.try_emplace(e.path);
            // Elements of a std::map stay in place as others are added, so sgb_st can keep this
            // pointer.
            state = &it->second;
            if (fresh) st_load(e, state);
        }
        // The callback holds a plain pointer because d owns the sgb_st that owns the callback. A
        // shared_ptr here would make a cycle, and the device would not be freed.
        sgb_dev *raw = d.get();
        d->st = std::make_unique<sgb_st>([raw](const sgb_command &c, sgb_result *r) { st_exec(*raw, c, r); },
                                         state, e.st_rewind);
        // The tape layer's open can send commands through st_exec, so the road and the shared
        // mutex must be ready by now.
        if (int rc = d->st->open(flags); rc < 0) {
            REAL(close);
            real_close(fd);
            d->road->close(true);
            munmap(m, sizeof(shared_state));
            return fail(-rc);
        }
    }
    // Registered last, so that other threads cannot reach a half-built device through the
    // descriptor.
    std::lock_guard<std::mutex> g(b.mu);
    b.fds[fd] = d;
    g_bridged++;
    return fd;
}

// One descriptor naming d is closed; the last one in this process ends the process's hold, and the
// last one anywhere says goodbye to the server.
void release(int fd, const std::shared_ptr<sgb_dev> &d) {
    REAL(close);
    bool last;
    {
        bridge &b = br();
        std::lock_guard<std::mutex> g(b.mu);
        // The entry goes before the real close. Once closed, the number may be handed to another
        // thread's open, and erasing afterwards would remove that thread's new entry.
        b.fds.erase(fd);
        g_bridged--;
        // Decided under the mutex, so when two threads close the last two copies, one of them
        // alone sees zero.
        last = --d->copies == 0;
    }
    inside_guard in;
    int everywhere = --d->sh->copies;
    real_close(fd);
    if (!last) return;
    // A tape's closing work waits for the last copy in any process: a forked child that closes its
    // descriptor leaves the tape to the parent.
    if (d->st && everywhere == 0) {
        // Has to come before the road is closed, because its commands travel over that road. The
        // state is saved afterwards, so the file holds what this call left.
        d->st->close();
        auto &states = br().st_states;
        auto it = states.find(d->e.path);
        if (it != states.end()) st_save(d->e, it->second);
    }
    // iSCSI sessions are per process; the channel's attachment is shared by every copy.
    d->road->close(d->e.iscsi || everywhere == 0);
    // The mapping goes last, since commands sent by the tape's close above still lock the mutex in
    // it.
    munmap(d->sh, sizeof(shared_state));
}

// A process that ends with bridged descriptors open lets go of them as a close would, so that the
// server sees the detach or logout before the process is gone.
__attribute__((destructor)) void release_all_at_exit() {
    if (g_bridged.load() == 0) return;
    // Works from a copy of the table, because release() takes the mutex itself and erases from
    // fds, which would break a loop over it.
    std::vector<std::pair<int, std::shared_ptr<sgb_dev>>> open;
    {
        bridge &b = br();
        std::lock_guard<std::mutex> g(b.mu);
        open.assign(b.fds.begin(), b.fds.end());
    }
    for (auto &[fd, d] : open) release(fd, d);
}

// Counts a duplicated descriptor as another holder of the same device; release() reverses each of
// these steps. The number must not already be in fds, which is why dup2 and dup3 release the
// replaced descriptor first.
void add_copy(int fd, const std::shared_ptr<sgb_dev> &d) {
    bridge &b = br();
    std::lock_guard<std::mutex> g(b.mu);
    b.fds[fd] = d;
    g_bridged++;
    d->copies++;
    d->sh->copies++;
}

// Callers hold an inside_guard, so the open, write and close below go straight to libc.
void log_line(const sgb_dev &d, const uint8_t *cdb, unsigned cdblen, const sgb_result &r) {
    const std::string &path = br().log_path;
    if (path.empty()) return;
    char head[96];
    snprintf(head, sizeof head, " status=%02x host=%02x", r.status, r.host_status);
    std::string line = d.e.path + " cdb=" + bv_hex_encode(cdb, cdblen) + head +
                       " sense=" + bv_hex_encode(r.sense, r.sense_len);
    snprintf(head, sizeof head, " datain=%#x\n", r.in_bytes);
    line += head;
    // Append mode with a single write per line keeps lines from several processes from overwriting
    // each other.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

// The monotonic clock does not jump when the wall clock is set, so the difference of two readings
// is a true duration.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One command on d's road, serialised with every copy of d; false when the connection is out of step.
bool exec_locked(sgb_dev &d, const sgb_command &c, sgb_result *r) {
    int lr = pthread_mutex_lock(&d.sh->cmd);
    // EOWNERDEAD still grants the lock. Unlocking without marking it consistent would make the
    // mutex unusable for every later locker.
    if (lr == EOWNERDEAD) pthread_mutex_consistent(&d.sh->cmd);
    // An iSCSI device carries on after another process's death, because each process has its own
    // session and the unfinished command was not on this one.
    if (d.road->broken() || (lr == EOWNERDEAD && !d.e.iscsi)) {
        // A process died in the middle of a command on this shared connection: it is out of step.
        pthread_mutex_unlock(&d.sh->cmd);
        return false;
    }
    {
        inside_guard g;
        d.road->exec(c, r);
    }
    pthread_mutex_unlock(&d.sh->cmd);
    return true;
}

// The tape node's command: run, and logged as an SG_IO command is.
void st_exec(sgb_dev &d, const sgb_command &c, sgb_result *r) {
    // The callback has no return value, so a lost connection reaches the tape layer as a host
    // status.
    if (!exec_locked(d, c, r)) {
        r->host_status = SGB_DID_NO_CONNECT;
        return;
    }
    inside_guard g;
    log_line(d, c.cdb, c.cdblen, *r);
}

// Returns a negative errno when the request itself is unacceptable. A command that ran and failed
// returns 0 and reports its failure in the header, as SG_IO does, so callers must look at the
// status fields.
int sg_io(sgb_dev &d, sg_io_hdr_t *h) {
    if (!h) return -EFAULT;
    if (h->interface_id != 'S') return -ENOSYS;
    if (h->cmd_len < 6 || h->cmd_len > 16) return -EMSGSIZE;
    if (!h->cmdp) return -EFAULT;
    if (h->flags & SG_FLAG_MMAP_IO) return -EINVAL;
    bool in = false, out = false;
    switch (h->dxfer_direction) {
        case SG_DXFER_NONE:
            break;
        case SG_DXFER_TO_DEV:
            // A zero length turns the request into one without data, whatever direction was named.
            out = h->dxfer_len > 0;
            break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:  // data-in, as the sg driver takes it
            in = h->dxfer_len > 0;
            break;
        default:
            return -EINVAL;
    }
    uint32_t len = (in || out) ? h->dxfer_len : 0;
    if (len > d.road->max_data()) return -ENOMEM;
    std::vector<sgb_span> spans;
    // The vector is cut to dxfer_len. For 1000 bytes over two 512-byte elements, the spans are 512
    // and 488.
    if (len && h->iovec_count > 0) {
        auto *iov = static_cast<sg_iovec_t *>(h->dxferp);
        if (!iov) return -EFAULT;
        uint32_t left = len;
        for (int i = 0; i < h->iovec_count && left; ++i) {
            // Compared as size_t, so that a very large iov_len is limited before it is narrowed to
            // 32 bits.
            uint32_t k = uint32_t(std::min<size_t>(iov[i].iov_len, left));
            if (k && !iov[i].iov_base) return -EFAULT;
            spans.push_back({static_cast<uint8_t *>(iov[i].iov_base), k});
            left -= k;
        }
        // A vector shorter than dxfer_len shrinks the transfer: 1000 bytes asked with elements of
        // 512 and 256 leaves 232 over, so 768 are moved.
        len -= left;
    } else if (len) {
        if (!h->dxferp) return -EFAULT;
        spans.push_back({static_cast<uint8_t *>(h->dxferp), len});
    }
    // Declared out here because c.out may point into it until the command has finished.
    std::vector<uint8_t> gathered;
    sgb_command c{h->cmdp, h->cmd_len, nullptr, 0, {}, 0, h->timeout ? h->timeout : kDefaultTimeoutMs};
    if (out) {
        // One piece is sent from the caller's own buffer. Several are joined first, since a
        // command carries a single data-out pointer; data-in keeps its spans.
        if (spans.size() == 1) {
            c.out = spans[0].p;
        } else {
            for (const sgb_span &s : spans) gathered.insert(gathered.end(), s.p, s.p + s.len);
            c.out = gathered.data();
        }
        c.out_len = len;
    } else if (in) {
        c.in = spans;
        c.in_len = len;
    }

    // Taken before the lock, so the reported duration includes any wait for another copy's
    // command.
    int64_t t0 = now_ms();
    sgb_result r;
    if (!exec_locked(d, c, &r)) return -ENODEV;
    int64_t t1 = now_ms();

    // After a transport failure there is no SCSI status to trust, so it is reported as zero and
    // host_status tells the story.
    h->status = r.host_status ? 0 : r.status;
    // The older shifted form of the status: CHECK CONDITION, 0x02, becomes 0x01.
    h->masked_status = (h->status >> 1) & 0x7F;
    h->msg_status = 0;
    h->host_status = r.host_status;
    uint8_t sb = 0;
    if (!r.host_status && h->sbp && h->mx_sb_len) {
        // Limited by both the sense received and the caller's buffer, so a small buffer gets a cut
        // copy and sb_len_wr says how much.
        sb = uint8_t(std::min<uint32_t>(r.sense_len, h->mx_sb_len));
        memcpy(h->sbp, r.sense, sb);
    }
    h->sb_len_wr = sb;
    h->driver_status = sb ? 0x08 : 0;  // DRIVER_SENSE
    // The residual is what did not move. A host failure counts the whole length; a read of 252
    // bytes that brought 96 leaves 156. The min keeps the unsigned subtraction from wrapping if
    // more bytes are reported than were asked for.
    if (r.host_status)
        h->resid = int(len);
    else if (in)
        h->resid = int(len - std::min(r.in_bytes, len));
    else
        h->resid = int(std::min(r.out_resid, len));
    h->duration = unsigned(t1 - t0);
    // Any nonzero status sets the check flag, so a program can test this field before the others.
    h->info = (h->status || h->host_status || h->driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
    {
        inside_guard g;
        log_line(d, h->cmdp, h->cmd_len, r);
    }
    return 0;
}

int dev_ioctl(int fd, sgb_dev &d, unsigned long req, void *arg) {
    // The tape layer goes first, and its -ENOTTY means the request is not one of its own. It then
    // falls through to the sg requests, which is how a tape node answers SG_IO too.
    if (d.st) {
        int rc = d.st->ioctl(req, arg);
        if (rc != -ENOTTY) return rc < 0 ? fail(-rc) : 0;
    }
    switch (req) {
        case SG_GET_VERSION_NUM:
            if (!arg) return fail(EFAULT);
            *static_cast<int *>(arg) = kSgVersion;
            return 0;
        case SG_SET_TIMEOUT:
            if (!arg) return fail(EFAULT);
            d.sg_timeout = *static_cast<int *>(arg);
            return 0;
        case SG_GET_TIMEOUT:
            // The value is the ioctl's own return value, as in the sg driver; arg is not used.
            return d.sg_timeout;
        case SCSI_IOCTL_GET_IDLUN: {
            if (!arg) return fail(EFAULT);
            int *idlun = static_cast<int *>(arg);
            // One byte per part, id lowest and host highest. Id 3, idlun 1, channel 0 and host 2
            // give 0x02000103.
            idlun[0] = (d.e.id & 0xFF) | (d.e.idlun & 0xFF) << 8 | (d.e.channel & 0xFF) << 16 |
                       (d.e.host & 0xFF) << 24;
            idlun[1] = d.e.index;
            return 0;
        }
        case SG_EMULATED_HOST:
            if (!arg) return fail(EFAULT);
            *static_cast<int *>(arg) = 0;
            return 0;
        case SG_IO: {
            int rc = sg_io(d, static_cast<sg_io_hdr_t *>(arg));
            return rc ? fail(-rc) : 0;
        }
        default:
            if (br().debug) {
                inside_guard g;
                fprintf(stderr,
                        "sgbridge: ioctl %#lx on %s (fd %d) refused: not an sg request the bridge knows\n",
                        req, d.e.path.c_str(), fd);
            }
            return fail(ENOTTY);
    }
}

// A vector on a tape node is one block per element, as for a device without vector calls of its own;
// it stops at the first short or failed one.
ssize_t st_vector(sgb_dev &d, const struct iovec *iov, int n, bool out) {
    if (n < 0 || n > IOV_MAX) return fail(EINVAL);
    ssize_t total = 0;
    for (int i = 0; i < n; ++i) {
        if (iov[i].iov_len == 0) continue;
        ssize_t r = out ? d.st->write(iov[i].iov_base, iov[i].iov_len) : d.st->read(iov[i].iov_base, iov[i].iov_len);
        // Once something has moved, the count is returned instead of the error, as readv and
        // writev do.
        if (r < 0) return total ? total : fail(int(-r));
        total += r;
        // Two 512-byte elements whose second read yields 100 bytes return 612, and later elements
        // stay untouched.
        if (size_t(r) < iov[i].iov_len) break;
    }
    return total;
}

int refuse_io(const sgb_dev &d, const char *call) {
    inside_guard g;
    // Tape nodes arrive here from the positional calls, since read, write and their vector forms
    // go to sgb_st before refusing.
    if (d.st) return fail(ESPIPE);  // a tape node has no offsets
    fprintf(stderr,
            "sgbridge: %s on %s refused: the bridge carries SG_IO only, not the sg_header interface\n", call,
            d.e.path.c_str());
    return fail(EINVAL);
}

// Serves both struct stat and struct stat64. With keep, libc has already filled the structure, and
// its owner, inode and times stay; without it the path may not exist, so everything is made up
// here.
template <typename ST>
void device_stat(const sgb_entry &e, ST *st, bool keep) {
    if (!keep) {
        memset(st, 0, sizeof *st);
        st->st_nlink = 1;
        st->st_uid = geteuid();
        st->st_gid = getegid();
        st->st_blksize = 4096;
        // Derived from the index so that repeated calls agree: index 2 gives 0x5B000002.
        st->st_ino = 0x5B000000u + unsigned(e.index);
    }
    st->st_mode = S_IFCHR | 0660;
    // Index 0 becomes 9:0 as a rewinding tape, 9:128 as a no-rewind one and 21:0 as an sg node.
    st->st_rdev = e.st ? makedev(kStMajor, unsigned(e.index) + (e.st_rewind ? 0 : kStNoRewind))
                       : makedev(kSgMajor, unsigned(e.index));
    st->st_size = 0;
    st->st_blocks = 0;
}

template <typename ST>
int fake_stat(const sgb_entry &e, ST *st) {
    device_stat(e, st, false);
    return 0;
}

void device_statx(const sgb_entry &e, struct statx *sx, bool keep) {
    if (!keep) {
        memset(sx, 0, sizeof *sx);
        sx->stx_nlink = 1;
        sx->stx_uid = geteuid();
        sx->stx_gid = getegid();
        sx->stx_blksize = 4096;
        sx->stx_ino = 0x5B000000u + unsigned(e.index);
    }
    // Callers check this mask before they trust a field, so a structure made from zero must
    // declare the basic ones valid.
    sx->stx_mask |= STATX_BASIC_STATS;
    sx->stx_mode = S_IFCHR | 0660;
    sx->stx_rdev_major = e.st ? kStMajor : kSgMajor;
    sx->stx_rdev_minor = unsigned(e.index) + (e.st && !e.st_rewind ? kStNoRewind : 0);
    sx->stx_size = 0;
    sx->stx_blocks = 0;
}

// The mode argument exists only with O_CREAT or O_TMPFILE, and reading it otherwise is undefined.
// O_TMPFILE includes the O_DIRECTORY bit, so the whole value is compared; a plain nonzero test
// would also match a directory open.
int open_mode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

// The entry a stat-type call names: the descriptor itself (AT_EMPTY_PATH with an empty path) or a
// configured path. *fd_dev is set for the former.
const sgb_entry *stat_target(int dirfd, const char *path, int flags, std::shared_ptr<sgb_dev> *fd_dev) {
    // The returned entry lies inside the device, so the caller's fd_dev must stay alive as long as
    // the pointer is used.
    if ((flags & AT_EMPTY_PATH) && path && !*path) {
        *fd_dev = bridged(dirfd);
        return *fd_dev ? &(*fd_dev)->e : nullptr;
    }
    return configured(dirfd, path);
}

}  // namespace

extern "C" {

// Programs built against older glibc headers reach stat through these names, and newer headers may
// not declare them. REAL needs the declarations for its decltype.
int __fxstat(int ver, int fd, struct stat *st);
int __fxstat64(int ver, int fd, struct stat64 *st);
int __xstat(int ver, const char *path, struct stat *st);
int __xstat64(int ver, const char *path, struct stat64 *st);
int __lxstat(int ver, const char *path, struct stat *st);
int __lxstat64(int ver, const char *path, struct stat64 *st);
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);

// The configured check comes before libc, and for a configured path the mode is dropped, as no
// file is created. The 64-bit variants are separate symbols and need their own wrappers.
int open(const char *path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, flags);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, flags);
    return real_open64(path, flags, mode);
}

// Fortified builds call this form when open has no mode argument, so wrapping open alone would
// miss them.
int __open_2(const char *path, int flags) {
    REAL(__open_2);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, flags);
    return real___open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
    REAL(__open64_2);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, flags);
    return real___open64_2(path, flags);
}

int openat(int dirfd, const char *path, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    if (const sgb_entry *e = configured(dirfd, path)) return open_device(*e, flags);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    REAL(openat64);
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    if (const sgb_entry *e = configured(dirfd, path)) return open_device(*e, flags);
    return real_openat64(dirfd, path, flags, mode);
}

// creat is how some programs (GNU tar among them) open an archive for writing.
int creat(const char *path, mode_t mode) {
    REAL(creat);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, O_CREAT | O_WRONLY | O_TRUNC);
    return real_creat(path, mode);
}

int creat64(const char *path, mode_t mode) {
    REAL(creat64);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return open_device(*e, O_CREAT | O_WRONLY | O_TRUNC);
    return real_creat64(path, mode);
}

int close(int fd) {
    REAL(close);
    if (auto d = bridged(fd)) {
        release(fd, d);
        return 0;
    }
    return real_close(fd);
}

int dup(int fd) {
    REAL(dup);
    auto d = bridged(fd);
    int n = real_dup(fd);
    if (d && n >= 0) add_copy(n, d);
    return n;
}

// A bridged descriptor that dup2 or dup3 would replace is closed first, as a close of it.
int dup3(int fd, int nfd, int flags) {
    REAL(dup3);
    auto d = bridged(fd);
    // dup3 rejects equal descriptors with EINVAL, so nothing may be released in that case.
    if (fd != nfd)
        if (auto old = bridged(nfd)) release(nfd, old);
    int n = real_dup3(fd, nfd, flags);
    if (d && n >= 0) add_copy(n, d);
    return n;
}

int dup2(int fd, int nfd) {
    REAL(dup2);
    auto d = bridged(fd);
    // With equal numbers dup2 changes nothing and makes no new descriptor, so neither a release
    // nor another count is due.
    if (fd == nfd) return real_dup2(fd, nfd);
    if (auto old = bridged(nfd)) release(nfd, old);
    int n = real_dup2(fd, nfd);
    if (d && n >= 0) add_copy(n, d);
    return n;
}

int fcntl(int fd, int cmd, ...) {
    REAL(fcntl);
    va_list ap;
    va_start(ap, cmd);
    // Read as a pointer whichever kind of argument the command takes, and passed on unchanged.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int n = real_fcntl(fd, cmd, arg);
    // These two commands create a descriptor just as dup does. Uncounted, the copy would bypass
    // the bridge, and closing the first descriptor would end the device under it.
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && n >= 0)
        if (auto d = bridged(fd)) add_copy(n, d);
    return n;
}

int fcntl64(int fd, int cmd, ...) {
    REAL(fcntl64);
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int n = real_fcntl64(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && n >= 0)
        if (auto d = bridged(fd)) add_copy(n, d);
    return n;
}

int ioctl(int fd, unsigned long req, ...) {
    REAL(ioctl);
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (auto d = bridged(fd)) return dev_ioctl(fd, *d, req, arg);
    return real_ioctl(fd, req, arg);
}

ssize_t read(int fd, void *buf, size_t n) {
    REAL(read);
    if (auto d = bridged(fd)) {
        if (!d->st) return refuse_io(*d, "read");
        ssize_t r = d->st->read(buf, n);
        return r < 0 ? fail(int(-r)) : r;
    }
    return real_read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
    REAL(write);
    if (auto d = bridged(fd)) {
        if (!d->st) return refuse_io(*d, "write");
        ssize_t r = d->st->write(buf, n);
        return r < 0 ? fail(int(-r)) : r;
    }
    return real_write(fd, buf, n);
}

ssize_t readv(int fd, const struct iovec *iov, int n) {
    REAL(readv);
    if (auto d = bridged(fd)) {
        if (!d->st) return refuse_io(*d, "readv");
        return st_vector(*d, iov, n, false);
    }
    return real_readv(fd, iov, n);
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
    REAL(writev);
    if (auto d = bridged(fd)) {
        if (!d->st) return refuse_io(*d, "writev");
        return st_vector(*d, iov, n, true);
    }
    return real_writev(fd, iov, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t off) {
    REAL(pread);
    if (auto d = bridged(fd)) return refuse_io(*d, "pread");
    return real_pread(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    REAL(pwrite);
    if (auto d = bridged(fd)) return refuse_io(*d, "pwrite");
    return real_pwrite(fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t off) {
    REAL(pread64);
    if (auto d = bridged(fd)) return refuse_io(*d, "pread");
    return real_pread64(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
    REAL(pwrite64);
    if (auto d = bridged(fd)) return refuse_io(*d, "pwrite");
    return real_pwrite64(fd, buf, n, off);
}

int fstat(int fd, struct stat *st) {
    REAL(fstat);
    // The bridged number is a real descriptor of the road, so libc's answer supplies errors and
    // the fields that are kept; the type and device number are then replaced.
    int rc = real_fstat(fd, st);
    if (auto d = bridged(fd); d && rc == 0) device_stat(d->e, st, true);
    return rc;
}

int fstat64(int fd, struct stat64 *st) {
    REAL(fstat64);
    int rc = real_fstat64(fd, st);
    if (auto d = bridged(fd); d && rc == 0) device_stat(d->e, st, true);
    return rc;
}

int __fxstat(int ver, int fd, struct stat *st) {
    REAL(__fxstat);
    int rc = real___fxstat(ver, fd, st);
    if (auto d = bridged(fd); d && rc == 0) device_stat(d->e, st, true);
    return rc;
}

int __fxstat64(int ver, int fd, struct stat64 *st) {
    REAL(__fxstat64);
    int rc = real___fxstat64(ver, fd, st);
    if (auto d = bridged(fd); d && rc == 0) device_stat(d->e, st, true);
    return rc;
}

int stat(const char *path, struct stat *st) {
    REAL(stat);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real_stat(path, st);
}

int stat64(const char *path, struct stat64 *st) {
    REAL(stat64);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real_stat64(path, st);
}

int lstat(const char *path, struct stat *st) {
    REAL(lstat);
    // Answers the same as stat: a configured path appears as the device itself, not as a link.
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real_lstat(path, st);
}

int lstat64(const char *path, struct stat64 *st) {
    REAL(lstat64);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real_lstat64(path, st);
}

int __xstat(int ver, const char *path, struct stat *st) {
    REAL(__xstat);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real___xstat(ver, path, st);
}

int __xstat64(int ver, const char *path, struct stat64 *st) {
    REAL(__xstat64);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real___xstat64(ver, path, st);
}

int __lxstat(int ver, const char *path, struct stat *st) {
    REAL(__lxstat);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real___lxstat(ver, path, st);
}

int __lxstat64(int ver, const char *path, struct stat64 *st) {
    REAL(__lxstat64);
    if (const sgb_entry *e = configured(AT_FDCWD, path)) return fake_stat(*e, st);
    return real___lxstat64(ver, path, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    REAL(fstatat);
    std::shared_ptr<sgb_dev> d;
    const sgb_entry *e = stat_target(dirfd, path, flags, &d);
    // A null d means a configured path, answered without libc. A bridged descriptor goes through
    // the real call first and is then corrected.
    if (e && !d) return fake_stat(*e, st);
    int rc = real_fstatat(dirfd, path, st, flags);
    if (e && rc == 0) device_stat(*e, st, true);
    return rc;
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    REAL(fstatat64);
    std::shared_ptr<sgb_dev> d;
    const sgb_entry *e = stat_target(dirfd, path, flags, &d);
    if (e && !d) return fake_stat(*e, st);
    int rc = real_fstatat64(dirfd, path, st, flags);
    if (e && rc == 0) device_stat(*e, st, true);
    return rc;
}

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *sx) {
    REAL(statx);
    std::shared_ptr<sgb_dev> d;
    const sgb_entry *e = stat_target(dirfd, path, flags, &d);
    // The requested mask is not consulted for a configured path; the basic fields are filled in
    // whatever was asked.
    if (e && !d) {
        device_statx(*e, sx, false);
        return 0;
    }
    int rc = real_statx(dirfd, path, flags, mask, sx);
    if (e && rc == 0) device_statx(*e, sx, true);
    return rc;
}

}  // extern "C"
