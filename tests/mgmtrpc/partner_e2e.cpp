/*
 * Runs the fake partner as a child process and gives tests the client side to talk to it.
 * PartnerProcess keeps a state directory and a users file under a private root; tests place files
 * there with put and read the calls back from the journal. On the client side, connect opens a
 * plain session, register_machine obtains a machine secret over a secured one, and resume uses
 * that secret to secure a new connection. Client owns both the RPC handle and its socket.
 */
#include "partner_e2e.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bvtest_util.h"
#include "secure_rig.h"

using namespace qlnrpc;
using namespace mgmtrpc;

namespace partner_e2e {

PartnerProcess::PartnerProcess(const std::vector<std::string> &extra) {
    state_ = root_.path() + "/state";
    users_ = root_.path() + "/users";
    bvtest_write_file(users_, std::string(kUser) + ":" + qlnrpc_test::RIG_DES_HASH + "\n");
    chmod(users_.c_str(), 0600);
    restart(extra);
}

// Answers -1 when no process is running, which makes it harmless on the first start and on a
// second stop.
int PartnerProcess::stop() {
    int st = fake_ ? fake_->end_input() : -1;
    fake_.reset();
    return st;
}

// The state directory and users file carry over to the new process, but extra options do not and
// must be passed again.
void PartnerProcess::restart(const std::vector<std::string> &extra) {
    stop();
    std::vector<std::string> args = {"--state", state_, "--users", users_};
    args.insert(args.end(), extra.begin(), extra.end());
    fake_ = std::make_unique<qlnrpc_test::FakeProcess>(args, root_.path() + "/fake.err");
    EXPECT_GT(fake_->port(), 0) << fake_->output() << errors();
}

std::string PartnerProcess::errors() const {
    return bvtest_read_file(root_.path() + "/fake.err");
}

std::string PartnerProcess::trace() const {
    return bvtest_read_file(root_.path() + "/var/log/brevan/fake-partner.trace");
}

std::vector<std::string> PartnerProcess::journal() const {
    std::vector<std::string> lines;
    std::string text = bvtest_read_file(state_ + "/calls.log");
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "journal ends in a partial line";
            break;
        }
        lines.push_back(text.substr(p, nl - p));
        p = nl + 1;
    }
    return lines;
}

// Counts the lines that contain every needle, in whatever order; an empty list counts all lines.
size_t PartnerProcess::journal_count(const std::vector<std::string> &needles) const {
    size_t n = 0;
    for (const std::string &l : journal()) {
        bool all = true;
        for (const std::string &k : needles) all &= l.find(k) != std::string::npos;
        n += all;
    }
    return n;
}

void PartnerProcess::put(const std::string &name, const std::string &bytes) const {
    // Written under another name in the same directory and then renamed, so the running fake sees
    // either the old file or the complete new one.
    std::string tmp = state_ + "/." + name + ".new";
    bvtest_write_file(tmp, bytes);
    ASSERT_EQ(rename(tmp.c_str(), (state_ + "/" + name).c_str()), 0);
}

Client &Client::operator=(Client &&o) noexcept {
    if (this != &o) {
        reset();
        c_ = o.c_;
        fd_ = o.fd_;
        o.c_ = nullptr;
        o.fd_ = -1;
    }
    return *this;
}

void Client::reset() {
    // The handle goes first, while its socket is still open; destroy leaves a handed-in socket
    // alone, so it is closed here.
    if (c_) c_->cl_ops->cl_destroy(c_);
    if (fd_ >= 0) close(fd_);
    c_ = nullptr;
    fd_ = -1;
}

Client connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return {};
    }
    // A handed-in socket is used as it is and left open by the client's destroy.
    CLIENT *c = qln_clnttcp_create(&a, TesselRPC_PROG, TesselRPC_VERS, &fd, 0, 0);
    if (c == nullptr) {
        close(fd);
        return {};
    }
    return Client(c, fd);
}

bool register_machine(uint16_t port, const char *machine_name, unsigned char secret[QLN_SECRET_BYTES],
                      uint32_t *machine_id) {
    Client c = connect(port);
    uint32_t id = 0;
    // Stops at the first step that fails. The order matters: the password is sent only once the
    // connection is secured, and a machine is added only by a logged-in user.
    bool ok = c && qln_clnttcp_secure(c.get()) == RPC_SUCCESS &&
              qln_clnttcp_user_auth(c.get(), kUser, kPassword) == RPC_SUCCESS &&
              qln_clnttcp_add_machine(c.get(), machine_name, &id, secret) == RPC_SUCCESS;
    if (machine_id) *machine_id = id;
    return ok;
}

Client resume(uint16_t port, const char *machine_name, const unsigned char secret[QLN_SECRET_BYTES]) {
    Client c = connect(port);
    // A refused handshake yields an empty Client, so callers test the result before use.
    if (c && qln_clnttcp_secure_machine(c.get(), machine_name, secret) != RPC_SUCCESS) c.reset();
    return c;
}

void set_timeout(CLIENT *c, long ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    EXPECT_TRUE(c->cl_ops->cl_control(c, CLSET_TIMEOUT, &tv));
}

void set_host(char host[128], const std::string &name) {
    memset(host, 0, 128);
    // A name of 128 bytes or more fills the field and leaves no terminating zero.
    memcpy(host, name.data(), std::min<size_t>(name.size(), 128));
}

bool missing(const std::string &path) {
    return access(path.c_str(), F_OK) != 0;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The i / 251 term keeps the bytes from repeating every 256: with seed 4, byte 0 is 28 and
    // byte 256 is 29.
    for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

}  // namespace partner_e2e
