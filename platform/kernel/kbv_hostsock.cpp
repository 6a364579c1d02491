// The host channel's listener.
#include "kbv_hostsock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_abi.h"
#include "kbv_host.h"
#include "kbv_node.h"

namespace {

// Listens on a local socket and runs host commands for the peers that connect. Starting creates
// the socket and a detached accept thread, which checks each peer's user id and hands the
// connection to a detached thread of its own. That thread reads a request, carries it out and
// writes the answer before reading the next, and releases its initiator when the connection ends.
// Stopping wakes the accept thread through a pipe; connections already being served carry on. The
// mutex guards the listening descriptor and the pipe between start and stop.
std::mutex g_mu;
// -1 means not listening. The accept thread works on its own copies of the descriptors and never
// reads these globals.
int g_listen_fd = -1;
// Atomic because the accept thread raises it and connection threads lower it without taking g_mu.
std::atomic<int> g_serving{0};
int g_stop_pipe[2] = {-1, -1};

// Reads n bytes by the deadline (on the clock seam). 0, 1 when the peer closed, -ETIMEDOUT.
int read_by(int fd, void *buf, size_t n, uint64_t deadline) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        uint64_t now = bv_mono_us();
        if (now >= deadline) return -ETIMEDOUT;
        // Real waits of at most a quarter of a second, so a deadline passed on a test clock is seen.
        pollfd pf{fd, POLLIN, 0};
        // Rounded up to whole milliseconds: 1 us left gives a 1 ms wait, where rounding down would
        // give 0 and spin. 300000 us left gives 300, capped to 250.
        int r = poll(&pf, 1, int(std::min<uint64_t>((deadline - now + 999) / 1000, 250)));
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        ssize_t k = read(fd, p, n);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return 1;
        p += k;
        n -= size_t(k);
    }
    return 0;
}

// The server's read of one request: it may be awaited without limit, but once its first byte is there
// the whole request must follow within timeout_ms. 0, 1 (end of stream or a frame over the bound),
// -ETIMEDOUT.
int read_request(int fd, uint8_t *op, std::vector<uint8_t> *body, uint32_t timeout_ms) {
    pollfd pf{fd, POLLIN, 0};
    // A hang-up also ends this wait; the read that follows then finds end of stream and 1 is
    // returned.
    while (poll(&pf, 1, -1) < 0)
        if (errno != EINTR) return 1;
    uint64_t deadline = bv_mono_us() + uint64_t(timeout_ms) * 1000;
    uint8_t head[5];
    if (int rc = read_by(fd, head, 5, deadline)) return rc;
    uint32_t len = load_le32(head);
    // Bounded before the resize, so the peer's length cannot demand more than the largest valid
    // request.
    if (len < 1 || len > KBVH_MAX_REQUEST) return 1;
    *op = head[4];
    body->resize(len - 1);
    return body->empty() ? 0 : read_by(fd, body->data(), body->size(), deadline);
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    store_le32(b.data() + at, v);
}

std::vector<uint8_t> word_answer(int v) {
    std::vector<uint8_t> b;
    put32(b, uint32_t(v));
    return b;
}

// Accepts root and the user this process runs as, by the credentials the kernel recorded for the
// peer. If they cannot be read, the peer is refused.
bool peer_allowed(int fd) {
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
    return cr.uid == 0 || cr.uid == geteuid();
}

// Owns fd and the initiator for the life of the connection. Every way out of the loop is a break,
// so the clean-up at the end always runs.
void serve(int fd) {
    init_tlog("kbv_hostsock");
    kbv_initiator *ini = nullptr;
    bool attached = false;
    uint8_t op;
    std::vector<uint8_t> body;
    // Data-in of the connection's commands; it only grows, and only the bytes a command delivered
    // are sent, so it is not cleared between them.
    std::vector<uint8_t> in;
    const uint32_t timeout_ms = kbv_host_frame_timeout_ms();
    // An answer the peer does not take within the time-out ends the connection.
    timeval tv{time_t(timeout_ms / 1000), suseconds_t(timeout_ms % 1000 * 1000)};
    // When it expires, send fails with EAGAIN, which write_full reports as a failed write.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (;;) {
        int rc = read_request(fd, &op, &body, timeout_ms);
        if (rc == -ETIMEDOUT)
            tlog_msg(0, "kbv host channel: a frame not complete within %u ms; connection closed", timeout_ms);
        if (rc != 0) break;
        std::vector<uint8_t> ans;
        const uint8_t *tail = nullptr;  // sent after ans
        size_t tail_len = 0;
        if (op == 1 && body.size() == 12 && !attached) {
            // Created on the first attach and kept, so a failed attach or a detach can be followed
            // by another attach on the same connection.
            if (!ini) ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
            int r = ini ? kbv_host_attach(ini, load_le32(&body[0]), int(load_le32(&body[4])),
                                          int(load_le32(&body[8])), 0, 0, 0, 0)
                        : -ENODEV;
            // Only a positive result counts as attached; the peer gets the value either way.
            attached = r > 0;
            ans = word_answer(r);
        } else if (op == 2 && attached && body.size() >= 1 && body[0] >= 1 && body[0] <= 16 &&
                   body.size() >= size_t(1 + body[0] + 4)) {
            // The branch condition has already proved that the CDB and the room word are present.
            // With a 10-byte CDB the room is at offset 11 and data out starts at 15, so a 15-byte
            // body carries no data out.
            uint8_t cdblen = body[0];
            const uint8_t *cdb = &body[1];
            uint32_t room = load_le32(&body[1 + cdblen]);
            size_t out_at = 1 + cdblen + 4;
            uint32_t out_len = uint32_t(body.size() - out_at);
            // Ends the connection without an answer, which the client sees as a reset.
            if (room > KBVH_MAX_DATA || (room && out_len)) break;
            if (in.size() < room) in.resize(room);
            kbv_host_result res{};
            int r = kbv_host_exec_sync(ini, cdb, cdblen, out_len ? &body[out_at] : nullptr, out_len,
                                       room ? in.data() : nullptr, room, &res);
            // Both reported lengths are clamped to the buffers behind them, so the copies cannot
            // run past the sense array or the room. The client also rejects data longer than the
            // room it asked for.
            uint32_t sl = std::min<uint32_t>(res.sense_len, sizeof res.sense);
            uint32_t dl = std::min<uint32_t>(res.data_in_len, room);
            put32(ans, uint32_t(r));
            put32(ans, uint32_t(res.raw_status));
            ans.push_back(res.scsi_status);
            put32(ans, sl);
            ans.insert(ans.end(), res.sense, res.sense + sl);
            put32(ans, dl);
            // Sent from the buffer without a copy; nothing touches it until the frame has been
            // written.
            tail = in.data();
            tail_len = dl;
        } else if (op == 3 && body.size() == 1 && attached) {
            int r = kbv_host_detach(ini, body[0] != 0);
            // Cleared whatever the detach answered, so the clean-up below does not detach a second
            // time.
            attached = false;
            ans = word_answer(r);
        } else if (op == 4 && body.size() == 17) {
            // Needs no attachment: it goes to the control node, opened for this one request. A
            // nonzero first byte selects pause, zero resume.
            pdev_guid_req g;
            memcpy(g.pdev_guid, &body[1], 16);
            int cfd = bv_open("/dev/kbvioctl", O_RDWR);
            unsigned nr = body[0] ? KBV_NR_PAUSE_PDEV_GUID : KBV_NR_RESUME_PDEV_GUID;
            // errno is captured here, before bv_close can change it.
            int r = cfd < 0 ? -errno : bv_ioctl(cfd, KBV_ALIAS_REQ(nr, sizeof g), &g) < 0 ? -errno : 0;
            if (cfd >= 0) bv_close(cfd);
            ans = word_answer(r);
        } else {
            // Unknown ops, wrong sizes and requests in the wrong state, such as a second attach or
            // a command before attaching, all end here unanswered.
            tlog_msg(0, "kbv host channel: malformed frame (op %d, %zu bytes), closing", op, body.size());
            break;
        }
        if (!kbvh_write_frame2(fd, op, ans.data(), ans.size(), tail, tail_len)) break;
    }
    // Reached while still attached when the peer leaves without a detach; the detach must come
    // before the initiator is freed.
    if (attached) kbv_host_detach(ini, true);
    if (ini) kbv_host_free(ini);
    close(fd);
    // Last, so the count still includes a connection that is detaching.
    g_serving--;
}

void accept_loop(int lfd, int stop_fd) {
    init_tlog("kbv_hostacc");
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, including the hang-up when the write end closes, so stopping works
        // even if the byte was not written. Checked before accepting, so stop wins over a waiting
        // peer.
        if (p[1].revents) break;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_allowed(fd)) {
            tlog_msg(0, "kbv host channel: peer refused");
            close(fd);
            continue;
        }
        // Raised before the thread exists, so its decrement can never come first.
        g_serving++;
        std::thread(serve, fd).detach();
    }
    close(lfd);
    close(stop_fd);
}

}  // namespace

std::string kbv_hostsock_path() {
    return bv_path(KBVH_SOCKET_PATH);
}

int kbv_hostsock_start() {
    std::lock_guard<std::mutex> g(g_mu);
    // A second start while listening succeeds and changes nothing.
    if (g_listen_fd >= 0) return 0;
    std::string path = kbv_hostsock_path();
    std::string dir = path.substr(0, path.rfind('/'));
    if (bv_mkdirs(dir) != 0 || chmod(dir.c_str(), 0700) != 0) return -errno;
    sockaddr_un sa;
    int fd = kbvh_unix_socket(path, &sa);
    if (fd < 0) return fd;
    // Removes a socket file left by an earlier run, which would make bind fail.
    unlink(path.c_str());
    // 0777 without 0177 leaves 0600, so the socket file has no wider mode even between bind and
    // chmod. The mask is process-wide, hence restored at once.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0 ||
        pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    // Set only once every step has succeeded, so a failed start can be tried again.
    g_listen_fd = fd;
    std::thread(accept_loop, fd, g_stop_pipe[0]).detach();
    tlog_msg(1, "kbv host channel listening on %s", path.c_str());
    return 0;
}

// Does not wait for the accept thread or for open connections.
void kbv_hostsock_stop() {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_listen_fd < 0) return;
    unlink(kbv_hostsock_path().c_str());
    ssize_t w = write(g_stop_pipe[1], "x", 1);
    (void)w;
    close(g_stop_pipe[1]);
    // The read end is only forgotten here; accept_loop closes it along with the listening socket.
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
    g_listen_fd = -1;
}

// May stay above zero after a stop, until the remaining peers are done.
int kbv_hostsock_connections() {
    return g_serving.load();
}
