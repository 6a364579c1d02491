/*
 * Carries SCSI commands to a device by one of three roads: the host channel's socket, an iSCSI
 * session through libiscsi, or the simulator library's SG_IO. The factories at the end hand out an
 * unopened road; open must succeed before exec, since it sets up the connection or library that
 * exec uses. open returns a descriptor for the program or a negative errno, while exec reports
 * failures in the result's host_status. Data read from the device ends up in the caller's spans in
 * order. The two libraries are loaded at first use and shared by all roads of their kind.
 */
#include "sgb_road.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <scsi/sg.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include "kbv_hostclient.h"

namespace {

// Monotonic, so that a change of the wall clock neither shortens nor stretches a command's
// deadline.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor for the program naming the same open file as fd; -errno.
int program_copy(int fd, bool cloexec) {
    // The close-on-exec flag belongs to the descriptor, not to the open file, so the program's
    // choice here leaves the bridge's own descriptor as it was.
    int n = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    return n < 0 ? -errno : n;
}

// The system root's path of the channel socket, as the server names it.
std::string channel_socket() {
    const char *r = getenv("BVROOT");
    std::string root = r ? r : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The loop above leaves a lone "/" standing. Clearing it avoids a doubled slash, so a BVROOT
    // of "/" and an unset one give the same path.
    if (root == "/") root.clear();
    return root + KBVH_SOCKET_PATH;
}

// One connection to the host channel's server, attached to one VID as one client. After a
// transport failure broken_ stays set, and every later exec answers SGB_DID_NO_CONNECT without
// touching the socket.
class channel_road : public sgb_road {
  public:
    ~channel_road() override {
        if (c_.fd >= 0) ::close(c_.fd);
    }

    int open(const sgb_entry &e, bool cloexec) override {
        if (kbvh_connect(&c_, channel_socket()) != 0) return -ENXIO;
        c_.timeout_ms = 60000;
        int handle = 0;
        // Two results come back: rc tells whether the exchange itself worked, and handle carries
        // the server's answer, where a positive value means attached and -EBUSY is passed on to
        // the program.
        int rc = kbvh_attach(&c_, e.vid, e.client, e.ro ? 0 : 2, &handle);
        int err = 0;
        if (rc == -ECONNRESET || rc == -EPIPE)
            err = -EACCES;  // the channel closes on a peer it does not serve, before any answer
        else if (rc != 0)
            err = -ENXIO;
        else if (handle == -EBUSY)
            err = -EBUSY;
        else if (handle <= 0)
            err = -ENXIO;
        // From here err holds the program's descriptor when it is not negative. If the copy fails,
        // the connection is closed as for a refused attach.
        if (err == 0) err = program_copy(c_.fd, cloexec);
        if (err < 0) kbvh_close(&c_);
        return err;
    }

    void exec(const sgb_command &c, sgb_result *r) override {
        if (broken_) {
            r->host_status = SGB_DID_NO_CONNECT;
            return;
        }
        c_.timeout_ms = int(c.timeout_ms);
        int rc = kbvh_exec(&c_, c.cdb, c.cdblen, c.out, c.out_len, c.in_len, &a_);
        if (rc == -ETIMEDOUT || rc != 0) {
            // The connection is out of step now: it is shut for every copy, and the server detaches
            // quietly once the command it still holds completes.
            r->host_status = rc == -ETIMEDOUT ? SGB_DID_TIME_OUT : SGB_DID_NO_CONNECT;
            // shutdown acts on the socket itself, so the program's copy of the descriptor is
            // affected too, which closing c_.fd alone would not do. The descriptor stays allocated
            // until close.
            shutdown(c_.fd, SHUT_RDWR);
            broken_ = true;
            return;
        }
        // The exchange worked but the call failed at the other end. Requests and answers are still
        // in step, so the road is not marked broken and the next command may go ahead.
        if (a_.call_result != 0) {
            r->host_status = SGB_DID_ERROR;
            return;
        }
        r->status = a_.scsi_status;
        r->sense_len = uint32_t(std::min(a_.sense.size(), sizeof r->sense));
        memcpy(r->sense, a_.sense.data(), r->sense_len);
        // Spreads the flat answer over the caller's spans: 6 bytes into two spans of 4 fill the
        // first and put 2 in the second. Bytes beyond the last span are dropped, and in_bytes
        // counts what was copied, not what arrived.
        uint32_t at = 0, n = uint32_t(a_.data_in.size());
        for (const sgb_span &s : c.in) {
            if (at >= n) break;
            uint32_t k = std::min(s.len, n - at);
            memcpy(s.p, a_.data_in.data() + at, k);
            at += k;
        }
        r->in_bytes = at;
    }

    void close(bool farewell) override {
        if (c_.fd < 0) return;
        // The detach needs a connection that is still in step, so a broken one is closed without
        // it. The wait is limited to 10 seconds, and the result is ignored because the connection
        // is closed either way.
        if (farewell && !broken_) {
            int result;
            c_.timeout_ms = 10000;
            kbvh_detach(&c_, false, &result);
        }
        kbvh_close(&c_);
    }

    bool broken() const override { return broken_; }
    uint32_t max_data() const override { return KBVH_MAX_DATA; }

  private:
    kbvh_conn c_;
    // Reused by every exec, which reads status, sense and data from it after the call, so commands
    // on one road must not overlap.
    kbvh_answer a_;
    bool broken_ = false;
};

// libiscsi, loaded at the first iSCSI entry so that the bridge has no link dependency on it.
struct iscsi_api {
    // True only when every pointer below was found. The lookup stops at the first missing name, so
    // the pointers may be used only after libiscsi() has returned the table.
    bool ok = false;
    decltype(&iscsi_create_context) create_context;
    decltype(&iscsi_destroy_context) destroy_context;
    decltype(&iscsi_set_targetname) set_targetname;
    decltype(&iscsi_set_session_type) set_session_type;
    decltype(&iscsi_set_isid_random) set_isid_random;
    decltype(&iscsi_set_noautoreconnect) set_noautoreconnect;
    decltype(&iscsi_set_timeout) set_timeout;
    decltype(&iscsi_connect_sync) connect_sync;
    decltype(&iscsi_login_sync) login_sync;
    decltype(&iscsi_logout_sync) logout_sync;
    decltype(&iscsi_get_fd) get_fd;
    decltype(&iscsi_which_events) which_events;
    decltype(&iscsi_service) service;
    decltype(&iscsi_get_error) get_error;
    decltype(&scsi_create_task) create_task;
    decltype(&scsi_free_scsi_task) free_task;
    decltype(&scsi_task_add_data_in_buffer) add_in;
    decltype(&scsi_task_add_data_out_buffer) add_out;
    decltype(&iscsi_scsi_command_async) command_async;
};

// Looks up one function and casts it to the type of the field it fills. The name and the field
// must belong together, as the compiler cannot check that pairing.
template <typename F>
bool sym(void *h, const char *name, F *f) {
    *f = reinterpret_cast<F>(dlsym(h, name));
    return *f != nullptr;
}

const iscsi_api *libiscsi() {
    static iscsi_api api;
    static std::once_flag once;
    // Runs once per process, and a failure is remembered: later calls return null without another
    // try or another message. The library is not unloaded, because the table's pointers lead into
    // it.
    std::call_once(once, [] {
        void *h = dlopen("libiscsi.so.7", RTLD_NOW | RTLD_LOCAL);
        if (!h) h = dlopen("libiscsi.so", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            fprintf(stderr, "sgbridge: cannot load libiscsi: %s\n", dlerror());
            return;
        }
        iscsi_api &a = api;
        a.ok = sym(h, "iscsi_create_context", &a.create_context) &&
               sym(h, "iscsi_destroy_context", &a.destroy_context) &&
               sym(h, "iscsi_set_targetname", &a.set_targetname) &&
               sym(h, "iscsi_set_session_type", &a.set_session_type) &&
               sym(h, "iscsi_set_isid_random", &a.set_isid_random) &&
               sym(h, "iscsi_set_noautoreconnect", &a.set_noautoreconnect) &&
               sym(h, "iscsi_set_timeout", &a.set_timeout) && sym(h, "iscsi_connect_sync", &a.connect_sync) &&
               sym(h, "iscsi_login_sync", &a.login_sync) && sym(h, "iscsi_logout_sync", &a.logout_sync) &&
               sym(h, "iscsi_get_fd", &a.get_fd) && sym(h, "iscsi_which_events", &a.which_events) &&
               sym(h, "iscsi_service", &a.service) && sym(h, "iscsi_get_error", &a.get_error) &&
               sym(h, "scsi_create_task", &a.create_task) && sym(h, "scsi_free_scsi_task", &a.free_task) &&
               sym(h, "scsi_task_add_data_in_buffer", &a.add_in) &&
               sym(h, "scsi_task_add_data_out_buffer", &a.add_out) &&
               sym(h, "iscsi_scsi_command_async", &a.command_async);
        if (!a.ok) fprintf(stderr, "sgbridge: libiscsi lacks a call the bridge needs\n");
    });
    return api.ok ? &api : nullptr;
}

// The target's bound on one command's data (WRITE(6)'s 24-bit length fits).
constexpr uint32_t kIscsiMaxData = 16u << 20;
// Login and logout are bounded; a command is bounded by its own time-out.
constexpr int kSessionTimeoutS = 10;

// One iSCSI session for one entry. ctx_ is null while there is no session: login sets it, drop and
// forked clear it. A null ctx_ makes the next exec log in, whereas broken_ is final and refuses
// all further commands.
class iscsi_road : public sgb_road {
  public:
    ~iscsi_road() override {
        if (keep_ >= 0) ::close(keep_);
    }

    int open(const sgb_entry &e, bool cloexec) override {
        // Kept whole because login reads the initiator, portal and IQN again when a forked child
        // needs its own session.
        e_ = e;
        api_ = libiscsi();
        if (!api_) return -ENXIO;
        if (int rc = login(); rc) return rc;
        // The program's descriptor is one end of a pair the bridge owns, never libiscsi's socket.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0, sv) != 0) {
            int err = -errno;
            drop(true);
            return err;
        }
        keep_ = sv[1];
        // The flag in socketpair follows the program's wish and covers both ends. The bridge's end
        // must close on exec in any case, or a new program image would inherit it.
        fcntl(keep_, F_SETFD, FD_CLOEXEC);
        return sv[0];
    }

    void exec(const sgb_command &c, sgb_result *r) override {
        if (broken_) {
            r->host_status = SGB_DID_NO_CONNECT;
            return;
        }
        // Reached without a session after forked(). A login that fails here marks the road broken,
        // so later commands fail at once instead of each trying to connect again.
        if (!ctx_ && login() != 0) {
            r->host_status = SGB_DID_NO_CONNECT;
            broken_ = true;
            return;
        }
        int dir = c.out_len ? SCSI_XFER_WRITE : c.in_len ? SCSI_XFER_READ : SCSI_XFER_NONE;
        uint32_t len = c.out_len ? c.out_len : c.in_len;
        uint8_t cdb[16];
        memcpy(cdb, c.cdb, c.cdblen);
        scsi_task *t = api_->create_task(c.cdblen, cdb, dir, int(len));
        if (!t) {
            r->host_status = SGB_DID_ERROR;
            return;
        }
        bool ok = true;
        // libiscsi writes the incoming data straight into the caller's spans, so nothing is copied
        // afterwards. The spans must stay valid until the task has completed or been cancelled.
        for (const sgb_span &s : c.in)
            if (s.len) ok = ok && api_->add_in(t, int(s.len), s.p) == 0;
        if (c.out_len) ok = ok && api_->add_out(t, int(c.out_len), const_cast<uint8_t *>(c.out)) == 0;
        // Cleared before the command is sent, or the last command's completion would end the wait
        // at once.
        done_ = false;
        status_ = 0;
        // A task that could not be built or queued is freed here, and the session stays in use for
        // the next command.
        if (!ok || api_->command_async(ctx_, e_.lun, t, on_done, nullptr, this) != 0) {
            api_->free_task(t);
            r->host_status = SGB_DID_ERROR;
            return;
        }
        uint8_t failure = wait(c.timeout_ms);
        if (failure) {
            // The session is given up: destroying it cancels the task, which may then be freed.
            r->host_status = failure;
            drop(false);
            api_->free_task(t);
            broken_ = true;
            return;
        }
        finish(t, c, r);
        api_->free_task(t);
    }

    void close(bool farewell) override {
        // Logs out only on a session that still works. Closing keep_ afterwards hangs up the pair,
        // which any copy of the program's end still open sees as end of file.
        drop(farewell && !broken_);
        if (keep_ >= 0) ::close(keep_);
        keep_ = -1;
    }

    void forked() override {
        // The parent's session cannot be shared: the child leaves it untouched (only its copy of the
        // socket is closed) and logs in on its own at its first command.
        if (ctx_) ::close(api_->get_fd(ctx_));
        ctx_ = nullptr;
        if (keep_ >= 0) ::close(keep_);
        keep_ = -1;
    }

    bool broken() const override { return broken_; }
    uint32_t max_data() const override { return kIscsiMaxData; }

  private:
    // libiscsi calls this from within service, or from destroy_context for a cancelled task. It
    // only records the outcome; wait and finish act on it.
    static void on_done(iscsi_context *, int status, void *, void *self) {
        auto *me = static_cast<iscsi_road *>(self);
        me->status_ = status;
        me->done_ = true;
    }

    int login() {
        static std::atomic<uint32_t> seq{0};
        iscsi_context *ctx = api_->create_context(e_.initiator.c_str());
        if (!ctx) return -ENXIO;
        // A session of its own for every login, so that no login reinstates another one.
        uint32_t n = seq++;
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // The process id, the clock's nanoseconds and the counter are mixed so that processes and
        // successive logins differ. The masks keep the low 24 bits of the mix and the low 16 bits
        // of the counter, which therefore repeats after 65536 logins.
        api_->set_isid_random(ctx, (uint32_t(getpid()) * 2654435761u ^ uint32_t(ts.tv_nsec) ^ n) & 0xFFFFFF,
                              n & 0xFFFF);
        api_->set_targetname(ctx, e_.iqn.c_str());
        api_->set_session_type(ctx, ISCSI_SESSION_NORMAL);
        // With reconnection off, a lost connection comes back as an error that exec can report,
        // instead of libiscsi logging in again by itself.
        api_->set_noautoreconnect(ctx, 1);
        api_->set_timeout(ctx, kSessionTimeoutS);
        if (api_->connect_sync(ctx, e_.portal.c_str()) != 0) {
            api_->destroy_context(ctx);
            return -ENXIO;
        }
        if (api_->login_sync(ctx) != 0) {
            api_->destroy_context(ctx);
            return -EACCES;
        }
        // No LUN is named at login, so that no TEST UNIT READY takes the device's unit attentions.
        api_->set_timeout(ctx, 0);
        // Stored only after a full login, so ctx_ does not point to a half-made session; the
        // failure paths above destroy the context themselves.
        ctx_ = ctx;
        return 0;
    }

    // Serves the session until the task completes; 0 or the host status of the failure.
    uint8_t wait(uint32_t timeout_ms) {
        int64_t deadline = now_ms() + timeout_ms;
        while (!done_) {
            // Worked out anew in each round, so interrupted polls do not extend the limit. With
            // 2500 ms and no answer the polls last about 1000, 1000 and 500 ms, then the command
            // times out.
            int64_t left = deadline - now_ms();
            if (left <= 0) return SGB_DID_TIME_OUT;
            // Asked in each round because the events depend on libiscsi's state: it wants to write
            // only while it has something to send.
            pollfd pf{api_->get_fd(ctx_), short(api_->which_events(ctx_)), 0};
            int n = poll(&pf, 1, int(std::min<int64_t>(left, 1000)));
            if (n < 0 && errno != EINTR) return SGB_DID_NO_CONNECT;
            if (n < 0) continue;
            // Called even when poll ran out with no event, with 0 as events, so that libiscsi gets
            // a turn at least about once a second.
            if (api_->service(ctx_, n > 0 ? pf.revents : 0) < 0) return SGB_DID_NO_CONNECT;
        }
        // Cancelled (the connection dropped), an error of the session or a time-out of its own.
        return (status_ & 0x0F000000) ? SGB_DID_NO_CONNECT : 0;
    }

    void finish(scsi_task *t, const sgb_command &c, sgb_result *r) {
        r->status = uint8_t(status_);
        if (status_ == SCSI_STATUS_CHECK_CONDITION && t->datain.size >= 2 && t->datain.data) {
            // The response's data segment: two length bytes, then the sense as the device gave it.
            uint32_t n = uint32_t(t->datain.data[0]) << 8 | t->datain.data[1];
            // The smallest of three lengths wins: the one the device states, the bytes that
            // arrived after the prefix, and the room in r->sense. A prefix of 0 and 18 in a
            // 20-byte segment gives at most 18 bytes.
            n = std::min<uint32_t>({n, uint32_t(t->datain.size - 2), uint32_t(sizeof r->sense)});
            memcpy(r->sense, t->datain.data + 2, n);
            r->sense_len = n;
        }
        uint32_t len = c.out_len ? c.out_len : c.in_len;
        uint32_t resid = 0;
        // An underflow of 1024 on a 4096-byte read gives in_bytes 3072. The residual is capped at
        // len so that the subtraction cannot wrap, and any other residual state counts as a full
        // transfer.
        if (t->residual_status == SCSI_RESIDUAL_UNDERFLOW)
            resid = uint32_t(std::min<size_t>(t->residual, len));
        if (c.out_len)
            r->out_resid = resid;
        else
            r->in_bytes = len - resid;
    }

    // Ends the session: a logout first when asked, then the connection.
    void drop(bool logout) {
        if (!ctx_) return;
        if (logout) {
            // login switched the library's time-out off for commands, so it is set again here to
            // keep a silent target from holding up the logout. The logout's result does not
            // matter, as the context is destroyed next.
            api_->set_timeout(ctx_, kSessionTimeoutS);
            api_->logout_sync(ctx_);
        }
        api_->destroy_context(ctx_);
        ctx_ = nullptr;
    }

    sgb_entry e_;
    const iscsi_api *api_ = nullptr;
    iscsi_context *ctx_ = nullptr;
    // The bridge's end of the socket pair, -1 when closed. No SCSI data passes through it.
    int keep_ = -1;
    bool broken_ = false;
    volatile bool done_ = false;
    int status_ = 0;
};

// The simulator library of node: entries, found beside the bridge (or named by BVSGBRIDGE_NODE_LIB).
struct node_api {
    bool ok = false;
    int (*open)(const char *);
    int (*ioctl)(int, unsigned long, void *);
    void (*close)(int);
};

// Loads the simulator library once per process and remembers a failure, as libiscsi() does.
const node_api *node_lib() {
    static node_api api;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string path;
        if (const char *p = getenv("BVSGBRIDGE_NODE_LIB")) path = p;
        if (path.empty()) {
            Dl_info info;
            // dladdr on this function's own address names the file that holds this code. From
            // "/opt/b/x.so" the path becomes "/opt/b/libsgbridge_node.so"; without a slash the
            // bare name is left to dlopen's usual search.
            if (dladdr(reinterpret_cast<void *>(&node_lib), &info) && info.dli_fname) {
                path = info.dli_fname;
                size_t slash = path.rfind('/');
                path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libsgbridge_node.so";
            }
        }
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            fprintf(stderr, "sgbridge: cannot load %s: %s\n", path.c_str(), dlerror());
            return;
        }
        api.ok = sym(h, "bvsgnode_open", &api.open) && sym(h, "bvsgnode_ioctl", &api.ioctl) &&
                 sym(h, "bvsgnode_close", &api.close);
        if (!api.ok) fprintf(stderr, "sgbridge: %s lacks a call the bridge needs\n", path.c_str());
    });
    return api.ok ? &api : nullptr;
}

// The sg node's view of the device's address (SG_GET_SCSI_ID), as struct sg_scsi_id lays it out.
struct node_scsi_id {
    int host_no, channel, scsi_id, lun, scsi_type;
    short h_cmd_per_lun, d_queue_depth;
    int unused[2];
};

// Runs commands inside this process through the simulator library. There is no broken state: a
// failed SG_IO is reported for that command alone, and the next one is tried afresh.
class node_road : public sgb_road {
  public:
    ~node_road() override { close(false); }

    int open(const sgb_entry &e, bool cloexec) override {
        api_ = node_lib();
        if (!api_) return -ENXIO;
        fd_ = api_->open(e.node_path.c_str());
        if (fd_ < 0) {
            // fd_ holds a negative errno here. It is put back to -1, the value that means not
            // open, before the error is returned.
            int err = fd_;
            fd_ = -1;
            return err;
        }
        node_scsi_id id{};
        // The address is optional: when the ioctl fails, open still succeeds and address() leaves
        // the entry's own numbers in place.
        if (api_->ioctl(fd_, kSgGetScsiId, &id) == 0) {
            have_id_ = true;
            id_ = id;
        }
        return program_copy(fd_, cloexec);
    }

    void exec(const sgb_command &c, sgb_result *r) override {
        if (fd_ < 0) {
            r->host_status = SGB_DID_NO_CONNECT;
            return;
        }
        // One buffer for the data: the node takes a flat transfer.
        std::vector<uint8_t> buf(c.out_len ? c.out_len : c.in_len);
        if (c.out_len) memcpy(buf.data(), c.out, c.out_len);
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.cmdp = const_cast<uint8_t *>(c.cdb);
        h.cmd_len = c.cdblen;
        h.dxfer_direction = c.out_len ? SG_DXFER_TO_DEV : c.in_len ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        h.dxferp = buf.empty() ? nullptr : buf.data();
        h.dxfer_len = uint32_t(buf.size());
        h.sbp = r->sense;
        // The header's field is one byte wide, so a larger sense buffer must be offered as 255 at
        // most.
        h.mx_sb_len = uint8_t(std::min<size_t>(sizeof r->sense, 255));
        h.timeout = c.timeout_ms;
        int rc = api_->ioctl(fd_, SG_IO, &h);
        // The library returns a negative errno rather than setting errno. It answers -ENODEV once
        // the process is exiting, which is reported as a lost connection.
        if (rc < 0) {
            r->host_status = rc == -ENODEV ? SGB_DID_NO_CONNECT : SGB_DID_ERROR;
            return;
        }
        r->host_status = h.host_status;
        r->status = h.status;
        r->sense_len = h.sb_len_wr;
        if (c.out_len) {
            r->out_resid = uint32_t(std::max(h.resid, 0));
            return;
        }
        // The residual is held between 0 and in_len so that the count cannot wrap: 512 bytes asked
        // with a residual of 112 leave 400 to spread over the spans.
        uint32_t n = c.in_len - uint32_t(std::clamp(h.resid, 0, int(c.in_len))), at = 0;
        for (const sgb_span &s : c.in) {
            if (at >= n) break;
            uint32_t k = std::min(s.len, n - at);
            memcpy(s.p, buf.data() + at, k);
            at += k;
        }
        r->in_bytes = at;
    }

    // There is nobody to take leave of, so the farewell is ignored. Setting fd_ to -1 makes a
    // second call harmless, such as the destructor's after an explicit close.
    void close(bool) override {
        if (fd_ >= 0 && api_) api_->close(fd_);
        fd_ = -1;
    }

    bool broken() const override { return false; }
    uint32_t max_data() const override { return kNodeMaxData; }
    // Replaces the entry's address with the one the node reported at open. The configuration
    // accepts no host, channel, id or lun option for node: targets, so no user setting is
    // overwritten.
    void address(sgb_entry &e) const override {
        if (!have_id_) return;
        e.host = id_.host_no;
        e.channel = id_.channel;
        e.id = id_.scsi_id;
        e.idlun = id_.lun;
    }

  private:
    static constexpr unsigned long kSgGetScsiId = 0x2276;
    static constexpr uint32_t kNodeMaxData = 16u << 20;
    const node_api *api_ = nullptr;
    int fd_ = -1;
    bool have_id_ = false;
    node_scsi_id id_{};
};

}  // namespace

// The classes are hidden in this file, so callers work through sgb_road alone and own the object
// they get.
std::unique_ptr<sgb_road> sgb_node_road() {
    return std::make_unique<node_road>();
}

std::unique_ptr<sgb_road> sgb_channel_road() {
    return std::make_unique<channel_road>();
}

std::unique_ptr<sgb_road> sgb_iscsi_road() {
    return std::make_unique<iscsi_road>();
}
