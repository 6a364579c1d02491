// The host channel's client and frame format.
#include "kbv_hostclient.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bv_byteorder.h"

namespace {

// Sends requests over a Unix stream socket and decodes the answers, using length-prefixed frames
// that the listener also writes through this code. A caller connects, attaches, issues commands
// and closes; each request goes through exchange, which writes one frame and blocks until one
// answer frame has arrived. Nothing here locks a connection, so calls on one kbvh_conn must not
// overlap. Deadlines are taken on the monotonic clock, so a change of wall time does not shorten
// or lengthen a wait.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads n bytes by the deadline (ms on the monotonic clock, -1 none). 0, -ECONNRESET, -ETIMEDOUT.
int read_full(int fd, void *buf, size_t n, int64_t deadline) {
    // The time left is worked out afresh on each pass, so a frame arriving in small pieces cannot
    // extend the deadline.
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return -ETIMEDOUT;
            pollfd pf{fd, POLLIN, 0};
            int r = poll(&pf, 1, int(left));
            if (r < 0 && errno != EINTR) return -ECONNRESET;
            // A poll that ran out or was interrupted goes back to the top, where the deadline
            // check decides whether to give up.
            if (r <= 0) continue;
        }
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -ECONNRESET;
        p += k;
        n -= size_t(k);
    }
    return 0;
}

// Loops because a stream send may take only part of the buffer. An expired send time-out, which
// the listener sets on its sockets, also ends in false, and part of the frame may already have
// gone out by then.
bool write_full(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    store_le32(b.data() + at, v);
}

// Answers carry no sequence number; the echoed op is the one check that an answer belongs to its
// request. That is why requests are strictly one at a time.
int exchange(kbvh_conn *c, uint8_t op, const std::vector<uint8_t> &req, std::vector<uint8_t> *ans) {
    if (c->fd < 0) return -EBADF;
    if (!kbvh_write_frame(c->fd, op, req.data(), req.size())) return -EPIPE;
    uint8_t aop;
    int rc = kbvh_read_frame(c->fd, &aop, ans, KBVH_MAX_ANSWER, c->timeout_ms);
    if (rc) return rc;
    return aop == op ? 0 : -EPROTO;
}

// For ops whose answer is a single 32-bit word. *result is written only when 0 is returned.
int word_answer(kbvh_conn *c, uint8_t op, const std::vector<uint8_t> &req, int *result) {
    std::vector<uint8_t> ans;
    int rc = exchange(c, op, req, &ans);
    if (rc) return rc;
    if (ans.size() != 4) return -EPROTO;
    *result = int(load_le32(ans.data()));
    return 0;
}

}  // namespace

bool kbvh_write_frame(int fd, uint8_t op, const uint8_t *body, size_t len) {
    uint8_t head[5];
    // The length counts the op byte but not itself: a one-byte body gives length 2 and 6 bytes on
    // the wire.
    store_le32(head, uint32_t(len + 1));
    head[4] = op;
    return write_full(fd, head, 5) && (len == 0 || write_full(fd, body, len));
}

bool kbvh_write_frame2(int fd, uint8_t op, const uint8_t *head, size_t head_len, const uint8_t *tail,
                       size_t tail_len) {
    // The frame header and head share one buffer so they leave in one send, while tail is sent
    // straight from the caller's memory and must stay unchanged until this returns.
    std::vector<uint8_t> first(5 + head_len);
    store_le32(first.data(), uint32_t(head_len + tail_len + 1));
    first[4] = op;
    if (head_len) memcpy(first.data() + 5, head, head_len);
    return write_full(fd, first.data(), first.size()) && (tail_len == 0 || write_full(fd, tail, tail_len));
}

int kbvh_read_frame(int fd, uint8_t *op, std::vector<uint8_t> *body, uint32_t max, int timeout_ms) {
    // One deadline covers both header and body.
    int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : -1;
    uint8_t head[5];
    if (int rc = read_full(fd, head, 5, deadline)) return rc;
    uint32_t len = load_le32(head);
    // Checked before the resize, so a bad length never sizes the buffer. The body is then left
    // unread, and the stream can no longer be used for framing.
    if (len < 1 || len > max) return -EPROTO;
    *op = head[4];
    body->resize(len - 1);
    return body->empty() ? 0 : read_full(fd, body->data(), body->size(), deadline);
}

int kbvh_unix_socket(const std::string &path, sockaddr_un *sa) {
    *sa = sockaddr_un{};
    sa->sun_family = AF_UNIX;
    // Uses >= to keep room for the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof sa->sun_path) return -ENAMETOOLONG;
    memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

// Expects a closed *c, since c->fd is overwritten; on failure *c is left untouched.
int kbvh_connect(kbvh_conn *c, const std::string &path) {
    sockaddr_un sa;
    int fd = kbvh_unix_socket(path, &sa);
    if (fd < 0) return fd;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // Saved first because close may change errno.
        int e = errno;
        close(fd);
        return -e;
    }
    c->fd = fd;
    return 0;
}

void kbvh_close(kbvh_conn *c) {
    if (c->fd >= 0) close(c->fd);
    // Makes a second close do nothing and later calls answer -EBADF.
    c->fd = -1;
}

int kbvh_attach(kbvh_conn *c, uint32_t vdev, int client_id, int mode, int *result) {
    std::vector<uint8_t> req;
    put32(req, vdev);
    put32(req, uint32_t(client_id));
    put32(req, uint32_t(mode));
    return word_answer(c, 1, req, result);
}

int kbvh_detach(kbvh_conn *c, bool quiet, int *result) {
    return word_answer(c, 3, {uint8_t(quiet ? 1 : 0)}, result);
}

int kbvh_hold(kbvh_conn *c, const uint8_t *guid, bool on, int *result) {
    std::vector<uint8_t> req{uint8_t(on ? 1 : 0)};
    req.insert(req.end(), guid, guid + 16);
    return word_answer(c, 4, req, result);
}

int kbvh_exec(kbvh_conn *c, const uint8_t *cdb, uint8_t cdblen, const void *data_out, uint32_t out_len,
              uint32_t in_room, kbvh_answer *a) {
    // A command moves data one way or not at all. The listener drops the connection on these same
    // combinations, so they are refused before anything is sent.
    if (cdblen < 1 || cdblen > 16 || in_room > KBVH_MAX_DATA || out_len > KBVH_MAX_DATA ||
        (in_room && out_len))
        return -EINVAL;
    std::vector<uint8_t> req, ans;
    req.reserve(1 + cdblen + 4 + out_len);
    req.push_back(cdblen);
    req.insert(req.end(), cdb, cdb + cdblen);
    put32(req, in_room);
    auto *d = static_cast<const uint8_t *>(data_out);
    if (out_len) req.insert(req.end(), d, d + out_len);
    int rc = exchange(c, 2, req, &ans);
    if (rc) return rc;
    // 13 bytes are the fixed part: result 4, raw status 4, SCSI status 1, sense length 4.
    if (ans.size() < 13) return -EPROTO;
    a->call_result = int(load_le32(&ans[0]));
    a->raw_status = int(load_le32(&ans[4]));
    a->scsi_status = ans[8];
    uint32_t sl = load_le32(&ans[9]);
    // Widened to size_t so a huge sense length cannot wrap the sum and pass the check; the extra 4
    // are the data length that follows the sense.
    if (ans.size() < 13 + size_t(sl) + 4) return -EPROTO;
    a->sense.assign(ans.begin() + 13, ans.begin() + 13 + sl);
    uint32_t dl = load_le32(&ans[13 + sl]);
    // The size must match exactly: 18 bytes of sense and 512 of data make 17 + 18 + 512 = 547.
    // Fields of *a set above keep their values even when this fails.
    if (ans.size() != 17 + size_t(sl) + dl || dl > in_room) return -EPROTO;
    a->data_in.assign(ans.begin() + 17 + sl, ans.end());
    return 0;
}
