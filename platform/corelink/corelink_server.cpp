// Server half: the socket, the accept thread and one thread per connection that checks the peer,
// rebuilds the record in server memory, calls a handler and answers.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <system_error>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "corelink_wire.h"

namespace {

struct server_state {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool stopping = false;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    int active = 0;         // connection threads alive
    std::set<int> reading;  // connections whose request is still being read
    mgtcmd_handler zavivu = nullptr;
    mgtcmd_handler tle = nullptr;
    std::string path;
    int max_connections = CL_MAX_CONNECTIONS;
    uint32_t timeout_ms = CL_DEFAULT_TIMEOUT_MS;
};
server_state S;

// Why a request was not read; the time-out is told apart from a malformed frame.
const char kTimedOut[] = "no whole request within the time-out";

// Reads exactly n bytes before the deadline (on the clock seam); *got counts what arrived. 0; 1 when
// the peer closed first; -ETIMEDOUT; or a negative errno.
int read_by(int fd, void *buf, size_t n, uint64_t deadline, size_t *got = nullptr) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t have = 0;
    int rc = 0;
    while (have < n) {
        uint64_t now = bv_mono_us();
        if (now >= deadline) {
            rc = -ETIMEDOUT;
            break;
        }
        // Real waits of at most a quarter of a second, so a deadline passed on a test clock is seen.
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(std::min<uint64_t>((deadline - now + 999) / 1000, 250)));
        if (r < 0 && errno != EINTR) {
            rc = -errno;
            break;
        }
        if (r <= 0) continue;
        ssize_t k = read(fd, p + have, n - have);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            rc = -errno;
            break;
        }
        if (k == 0) {
            rc = 1;
            break;
        }
        have += static_cast<size_t>(k);
    }
    if (got) *got = have;
    return rc;
}

bool is_list(corelink_kind k) {
    return k == CL_LIST || k == CL_LIST_PAIR;
}

struct srec {
    const corelink_rec *desc;
    uint8_t *mem;
    size_t size;
};

struct sslot {
    const corelink_field *f;
    size_t rec;
    corelink_kind kind;
    uint64_t room;
    uint64_t tag;
    void *buf;   // the server's buffer, or null
    size_t sub;  // a record field: index of the record it names
};

// One call: what was received and everything allocated for it.
struct scall {
    uint32_t target = 0;
    int code = 0;
    char pipe[CL_PIPE_NAME] = {};
    std::vector<srec> recs;
    std::vector<sslot> slots;
    std::vector<void *> owned;
    void release() {
        for (void *m : owned) free(m);
        owned.clear();
    }
    void *alloc(uint64_t n) {
        void *m = calloc(1, n ? n : 1);
        if (m) owned.push_back(m);
        return m;
    }
};

// The rest of one request frame.
struct frame {
    int fd;
    uint64_t deadline;  // the whole request by then
    uint64_t left;      // body bytes not read yet
    uint32_t segs_left;
    uint64_t out_budget;  // what zeroed out buffers may still take
};

const char *read_exact(frame &fr, void *buf, uint64_t n) {
    if (n > fr.left) return "segment longer than the body";
    int rc = read_by(fr.fd, buf, n, fr.deadline);
    if (rc == -ETIMEDOUT) return kTimedOut;
    if (rc != 0) return "connection closed inside the frame";
    fr.left -= n;
    return nullptr;
}

const char *read_seg_head(frame &fr, size_t slot, uint64_t *len) {
    if (fr.segs_left == 0) return "more segments than announced";
    uint8_t h[CL_SEG_HEAD];
    if (const char *why = read_exact(fr, h, sizeof h)) return why;
    if (cl_get32(h, 0) != slot || cl_get32(h, 4) != 0) return "segment out of order";
    *len = cl_get64(h, 8);
    fr.segs_left--;
    return nullptr;
}

// Rebuilds one record's pointer fields (and the records they name) from the frame.
const char *read_fields(frame &fr, scall &k, size_t ri, int depth) {
    const corelink_rec *desc = k.recs[ri].desc;
    uint8_t *mem = k.recs[ri].mem;
    size_t size = k.recs[ri].size;
    if (desc == nullptr) return nullptr;
    if (desc->check && desc->check(mem) != 0) return "record refused by its entry's check";
    for (const corelink_field &f : desc->fields) {
        if (!cl_field_fits(f, size)) return "table entry does not fit its record";
        cl_eval ev;
        if (cl_eval_field(f, mem, &ev) != 0) return "buffer over its cap";
        sslot s{&f, ri, ev.kind, ev.room, cl_get64(mem, f.offset), nullptr, SIZE_MAX};
        size_t slot_no = k.slots.size() + 1;
        const corelink_rec *sub = nullptr;
        if (s.kind == CL_RECORD) {
            sub = f.sub ? f.sub(mem) : nullptr;
            if (sub == nullptr || depth + 1 >= CL_MAX_DEPTH || s.tag != CL_PTR_CARRIED)
                return "record field without an entry";
            s.room = sub->size;
        }
        if (s.tag == CL_PTR_NULL) {
        } else if (s.kind == CL_OPAQUE || is_list(s.kind)) {
            return "list or opaque field not null";
        } else if (s.tag & CL_PTR_INREC) {
            uint64_t off = s.tag & ~CL_PTR_INREC;
            if (off >= size || s.room > size - off) return "in-record buffer outside the record";
            s.buf = mem + off;
        } else if (s.tag != CL_PTR_CARRIED) {
            return "bad pointer tag";
        } else if (s.kind == CL_OUT) {
            if (s.room > fr.out_budget) return "out buffers over the message cap";
            fr.out_budget -= s.room;
            if ((s.buf = k.alloc(s.room)) == nullptr) return "out of memory";
        } else {
            uint64_t len;
            if (const char *why = read_seg_head(fr, slot_no, &len)) return why;
            if (len != s.room) return "buffer length disagrees with the record";
            if (len > fr.left) return "segment longer than the body";
            if (s.kind == CL_RECORD && s.room == 0) {
                // A command that reads no record: its handler is given none.
            } else if ((s.buf = k.alloc(s.room + (s.kind == CL_IN ? f.spare : 0))) == nullptr) {
                return "out of memory";
            } else if (const char *why = read_exact(fr, s.buf, s.room)) {
                return why;
            }
        }
        cl_set_ptr(mem, f.offset, s.buf);
        k.slots.push_back(s);
        if (sub) {
            k.slots.back().sub = k.recs.size();
            k.recs.push_back({sub, static_cast<uint8_t *>(s.buf), sub->size});
            if (const char *why = read_fields(fr, k, k.recs.size() - 1, depth + 1)) return why;
        }
    }
    return nullptr;
}

// Reads and checks a whole request, which must arrive by the deadline. nullptr when good; "" when the
// peer closed without a word.
const char *read_request(int fd, uint64_t deadline, scall &k) {
    uint8_t h[CL_REQ_HEADER];
    size_t got = 0;
    int rc = read_by(fd, h, sizeof h, deadline, &got);
    if (rc == 1 && got == 0) return "";  // a probe, or a client that changed its mind
    if (rc == -ETIMEDOUT) return kTimedOut;
    if (rc != 0) return "closed before a whole header";
    if (cl_get32(h, 0) != CL_REQ_MAGIC) return "bad magic";
    if (cl_get32(h, 4) != CL_WIRE_VERSION) return "unknown version";
    k.target = cl_get32(h, 8);
    k.code = static_cast<int32_t>(cl_get32(h, 12));
    frame fr{fd, deadline, cl_get64(h, 24), cl_get32(h, 16), 0};
    if (k.target != CL_TARGET_ZAVIVU && k.target != CL_TARGET_TLE) return "unknown target";
    if (cl_get32(h, 20) != 0) return "reserved field set";
    if (fr.left > cl_max_message() || fr.segs_left > CL_MAX_SEGMENTS) return "frame over the message cap";
    const char *pipe = reinterpret_cast<const char *>(h + 32);
    if (memchr(pipe, 0, CL_PIPE_NAME) == nullptr || strchr(pipe, '/')) return "bad status FIFO name";
    memcpy(k.pipe, pipe, CL_PIPE_NAME);
    fr.out_budget = cl_max_message() - fr.left;

    const corelink_rec *desc = nullptr;
    if (k.target == CL_TARGET_TLE) {
        if (k.code < 0 || k.code > 224 || (desc = corelink_find_cmd(k.code)) == nullptr)
            return "command without an entry";
    } else {
        desc = corelink_find_code(k.code);
    }
    // Refused before a byte of the body is taken in.
    if (fr.left > cl_request_bound(desc)) return "frame longer than its entry allows";
    uint64_t len;
    if (const char *why = read_seg_head(fr, 0, &len)) return why;
    if (desc && len != desc->size) return "record length disagrees with its entry";
    if (len > fr.left) return "record longer than the body";
    uint8_t *mem = nullptr;
    if (len && (mem = static_cast<uint8_t *>(k.alloc(len))) == nullptr) return "out of memory";
    if (const char *why = read_exact(fr, mem, len)) return why;
    k.recs.push_back({desc, mem, len});
    if (const char *why = read_fields(fr, k, 0, 0)) return why;
    if (fr.left != 0 || fr.segs_left != 0) return "body longer than its segments";
    return nullptr;
}

int send_answer(int fd, int result, const std::vector<cl_out_seg> &segs) {
    uint8_t h[CL_ANS_HEADER];
    cl_put32(h, 0, CL_ANS_MAGIC);
    cl_put32(h, 4, CL_WIRE_VERSION);
    cl_put32(h, 8, static_cast<uint32_t>(result));
    cl_put32(h, 12, static_cast<uint32_t>(segs.size()));
    cl_put64(h, 16, cl_body_length(segs));
    return cl_send_frame(fd, h, sizeof h, segs);
}

// Calls the handler and answers; the handler's lists are freed whether or not the client listens.
void run_call(int fd, scall &k, pid_t pid) {
    ioctllib_msg msg{};
    msg.function_code = k.code;
    msg.buffer = k.recs[0].size ? k.recs[0].mem : nullptr;
    msg.buffer_length = static_cast<int>(k.recs[0].size);
    memcpy(msg.pipe_name, k.pipe, sizeof msg.pipe_name);
    int result = (k.target == CL_TARGET_TLE ? S.tle : S.zavivu)(&msg);

    std::vector<cl_out_seg> segs;
    std::vector<void *> lists;
    cl_seg(segs, 0, k.recs[0].mem, k.recs[0].size);
    for (size_t i = 0; i < k.slots.size(); i++) {
        const sslot &s = k.slots[i];
        uint32_t slot = static_cast<uint32_t>(i + 1);
        const uint8_t *rec = k.recs[s.rec].mem;
        if (s.tag == CL_PTR_CARRIED && (s.kind == CL_INOUT || s.kind == CL_RECORD)) {
            cl_seg(segs, slot, s.buf, s.room);
        } else if (s.tag == CL_PTR_CARRIED && s.kind == CL_OUT) {
            cl_seg(segs, slot, s.buf, cl_count_bytes(*s.f, rec, s.room));
        } else if (is_list(s.kind) && result == 0) {
            void *list = cl_get_ptr(rec, s.f->offset);
            if (list && s.kind == CL_LIST_PAIR) {
                lists.push_back(list);
                list = cl_get_ptr(list, sizeof(void *));
            }
            if (list) {
                lists.push_back(list);
                cl_seg(segs, slot, list, cl_count_bytes(*s.f, rec, s.room));
            }
        }
    }
    // Server addresses mean nothing to the client.
    for (const sslot &s : k.slots) cl_set_ptr(k.recs[s.rec].mem, s.f->offset, nullptr);
    if (send_answer(fd, result, segs) != 0)
        tlog_msg(0,
                 "corelink: client pid %d gone before the answer to code %d (result %d); its lists are freed",
                 static_cast<int>(pid), k.code, result);
    for (void *m : lists) free(m);
}

void serve_connection(int fd, uint64_t deadline) {
    init_tlog("corelink");
    scall k;
    ucred cr{};
    socklen_t crlen = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) < 0) {
        tlog_msg(0, "corelink: cannot read peer credentials: %s", strerror(errno));
    } else if (cr.uid != 0 && cr.uid != geteuid()) {
        tlog_msg(0, "corelink: refused peer pid %d uid %u", static_cast<int>(cr.pid), cr.uid);
        send_answer(fd, -EACCES, {});
    } else if (const char *why = read_request(fd, deadline, k)) {
        if (why == kTimedOut)
            tlog_msg(0, "corelink: request from pid %d not complete within %u ms; connection closed",
                     static_cast<int>(cr.pid), S.timeout_ms);
        else if (*why)
            tlog_msg(0, "corelink: malformed frame from pid %d: %s; connection closed",
                     static_cast<int>(cr.pid), why);
    } else {
        bool go;
        {
            std::lock_guard<std::mutex> lk(S.mu);
            S.reading.erase(fd);
            go = !S.stopping;
        }
        if (go) run_call(fd, k, cr.pid);
    }
    k.release();
    std::lock_guard<std::mutex> lk(S.mu);
    S.reading.erase(fd);
    close(fd);
    S.active--;
    S.cv.notify_all();
}

void accept_loop() {
    init_tlog("corelink");
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(S.mu);
            S.cv.wait(lk, [] { return S.stopping || S.active < S.max_connections; });
            if (S.stopping) return;
        }
        pollfd p[2] = {{S.listen_fd, POLLIN, 0}, {S.wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int c = accept4(S.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                tlog_msg(0, "corelink: accept failed: %s", strerror(errno));
                bv_sleep_ms(50);  // out of descriptors: let running calls finish
            }
            continue;
        }
        // The whole request by the deadline; an answer the client does not take in that time is dropped.
        uint64_t deadline = bv_mono_us() + uint64_t(S.timeout_ms) * 1000;
        timeval tv{static_cast<time_t>(S.timeout_ms / 1000),
                   static_cast<suseconds_t>(S.timeout_ms % 1000 * 1000)};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lk(S.mu);
        S.active++;
        S.reading.insert(c);
        try {
            std::thread(serve_connection, c, deadline).detach();
        } catch (const std::system_error &e) {
            tlog_msg(0, "corelink: cannot start a connection thread: %s", e.what());
            S.active--;
            S.reading.erase(c);
            close(c);
        }
    }
}

int fail(int err) {
    errno = err;
    return -1;
}

// The frame time-out from the environment; an unusable value keeps the default and is reported
// (tapecore refuses to start with one before it gets here).
uint32_t timeout_from_env() {
    const char *v = getenv("BVMGTCMD_TIMEOUT_MS");
    if (!v) return CL_DEFAULT_TIMEOUT_MS;
    uint64_t n;
    if (tlog_parse_setting(v, 1, CL_MAX_TIMEOUT_MS, &n)) return static_cast<uint32_t>(n);
    tlog_setting_refused("BVMGTCMD_TIMEOUT_MS", v, 1, CL_MAX_TIMEOUT_MS, CL_DEFAULT_TIMEOUT_MS);
    return CL_DEFAULT_TIMEOUT_MS;
}

// Connections served at once: half the descriptors the process may open, so a crowd of callers
// cannot take the ones the rest of the server needs; at least 64, at most CL_MAX_CONNECTIONS.
int connection_cap() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return CL_MAX_CONNECTIONS;
    rlim_t half = rl.rlim_cur / 2;
    return half < 64 ? 64 : half > rlim_t(CL_MAX_CONNECTIONS) ? CL_MAX_CONNECTIONS : static_cast<int>(half);
}

// Clears the way for the socket: a dead server's socket goes, a live one or any other file stays.
int clear_socket_path(const std::string &path, const sockaddr_un &sa) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISSOCK(st.st_mode)) return -EEXIST;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -errno;
    int rc = connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    int err = errno;
    close(probe);
    if (rc == 0) return -EADDRINUSE;
    if (err != ECONNREFUSED) return -err;
    tlog_msg(1, "corelink: removing the stale socket %s", path.c_str());
    if (unlink(path.c_str()) < 0 && errno != ENOENT) return -errno;
    return 0;
}

}  // namespace

int init_mgtcmd(mgtcmd_handler processZAVIVUCmd, mgtcmd_handler processTLECmd) {
    if (processZAVIVUCmd == nullptr || processTLECmd == nullptr) return fail(EINVAL);
    std::lock_guard<std::mutex> lk(S.mu);
    if (S.running) return fail(EADDRINUSE);
    std::string path = cl_socket_path();
    std::string dir = path.substr(0, path.rfind('/'));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return fail(ENAMETOOLONG);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    if (int rc = bv_mkparents(dir); rc < 0) return fail(-rc);
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -1;
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0) return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return fail(EEXIST);
    if (chmod(dir.c_str(), 0700) < 0) return -1;
    if (int rc = clear_socket_path(path, sa); rc < 0) return fail(-rc);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || chmod(path.c_str(), 0600) < 0 ||
        listen(fd, SOMAXCONN) < 0 || pipe2(S.wake, O_CLOEXEC) < 0) {
        int err = errno;
        close(fd);
        unlink(path.c_str());
        return fail(err);
    }
    S.listen_fd = fd;
    S.path = path;
    S.timeout_ms = timeout_from_env();
    S.max_connections = connection_cap();
    S.zavivu = processZAVIVUCmd;
    S.tle = processTLECmd;
    S.stopping = false;
    S.running = true;
    S.acceptor = std::thread(accept_loop);
    tlog_msg(1, "corelink: serving management commands on %s", path.c_str());
    return 0;
}

void shutdown_mgtcmd() {
    {
        std::lock_guard<std::mutex> lk(S.mu);
        if (!S.running || S.stopping) return;
        S.stopping = true;
        for (int c : S.reading) shutdown(c, SHUT_RDWR);
    }
    S.cv.notify_all();
    ssize_t ignored = write(S.wake[1], "x", 1);
    (void)ignored;
    S.acceptor.join();
    close(S.listen_fd);
    unlink(S.path.c_str());
    close(S.wake[0]);
    close(S.wake[1]);
    std::unique_lock<std::mutex> lk(S.mu);
    S.cv.wait(lk, [] { return S.active == 0; });
    S.listen_fd = S.wake[0] = S.wake[1] = -1;
    S.running = false;
    S.stopping = false;
}
