// Test equipment: loop devices and a tgtd LUN for the simulated SAN's disks.
#include "san_rig.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// Sets up real storage by running losetup, tgtd and tgtadm, and forwards TCP connections from one
// loopback port to another. Both storage classes start from a sparse file and report failure
// through why_ and ok(), so a caller checks ok() before using the device or target. For tgtd,
// port_ must be chosen before start(), since the control channel, the portal and the socket file
// names derive from it. The portal runs one worker thread that rebuilds its poll set each round
// from state shared under st_->mu; cut(), join() and the destructor change that state first and
// then write to the wake pipe.
std::string quoted(const std::string &s) {
    std::string q = "'";
    // Inside single quotes the shell takes everything literally but the quote itself, so a quote
    // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// ftruncate sets the length without writing data, so a new file takes almost no disk space. There
// is no O_TRUNC: an existing file keeps its contents up to the new size.
bool make_sparse(const std::string &path, uint64_t bytes, std::string *why) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
        *why = "cannot make " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

bool san_rig_privileged(std::string *why) {
    // The comma operator stores the reason and then yields false as the return value.
    if (geteuid() != 0) return *why = "loop devices and tgtd need root", false;
    int rc = -1;
    bvtest_output("command -v tgtd tgtadm losetup >/dev/null 2>&1", &rc);
    if (rc != 0) return *why = "tgtd, tgtadm or losetup is missing (scripts/install-deps installs them)", false;
    return true;
}

SanRigLoop::SanRigLoop(const std::string &image, uint64_t bytes, uint32_t sector) : image_(image) {
    // A sandbox may give root without loop devices; tgtd needs none, so only this rig asks.
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        why_ = "no /dev/loop-control on this machine";
        return;
    }
    if (!make_sparse(image, bytes, &why_)) return;
    int rc = -1;
    // With --show losetup prints the device it picked, ending in a newline that must go because
    // dev_ is used as a path.
    std::string out = bvtest_run("losetup -f --show --sector-size " + std::to_string(sector) + " " + quoted(image), &rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (rc != 0 || out.compare(0, 9, "/dev/loop") != 0) {
        why_ = "losetup: " + out;
        return;
    }
    dev_ = out;
}

SanRigLoop::~SanRigLoop() {
    // dev_ stays empty when setup failed, so there is nothing to detach; the image file is removed
    // in either case.
    if (!dev_.empty()) bvtest_run("losetup -d " + quoted(dev_));
    unlink(image_.c_str());
}

SanRigTgtd::SanRigTgtd(const std::string &image, uint64_t bytes) : image_(image) {
    iqn_ = "iqn.2026-01.test.san:lun" + std::to_string(getpid());
    if (!make_sparse(image, bytes, &why_)) return;
    port_ = bvtest_free_tcp_port();
    if (port_ <= 0) {
        why_ = "no free port";
        return;
    }
    start();
}

SanRigTgtd::~SanRigTgtd() {
    kill_hard();
    unlink(image_.c_str());
}

// tgtd's control channel takes numbers below 32768; the free iSCSI port names it.
int SanRigTgtd::control() const {
    // Keeps the low 15 bits: port 3260 stays 3260, 40000 becomes 7232, and 32768, which would give
    // 0, becomes 1.
    return port_ & 0x7FFF ? port_ & 0x7FFF : 1;
}

// The arguments go into the command line as they are, so a caller quotes whatever needs it, as
// start() does with the image path.
std::string SanRigTgtd::admin(const std::string &args, int *rc) const {
    return bvtest_run("tgtadm -C " + std::to_string(control()) + " --lld iscsi " + args, rc);
}

bool SanRigTgtd::start() {
    std::string log = image_ + ".tgtd.log";
    pid_t pid = fork();
    if (pid < 0) return why_ = "fork", false;
    if (pid == 0) {
        // The signal is tied to the thread that forked, so the daemon also dies when that thread
        // ends before the process does.
        prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives the test
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // The descriptors made by dup2 do not inherit close-on-exec, so tgtd keeps its output on
        // the log while fd itself closes at the exec.
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        std::string ctl = std::to_string(control()), portal = "portal=127.0.0.1:" + std::to_string(port_);
        execlp("tgtd", "tgtd", "-f", "-C", ctl.c_str(), "--iscsi", portal.c_str(), static_cast<char *>(nullptr));
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    pid_ = pid;
    int rc = -1;
    // The daemon answers on its control socket once it is up.
    bool gone = false;
    // A daemon that has died also ends the wait, by returning true; the !gone after the call then
    // turns that into a failure.
    bool up = bvtest_eventually([&] {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return gone = true;
        bvtest_run("tgtadm -C " + std::to_string(control()) + " --op show --mode sys", &rc);
        return rc == 0;
    }, 10000, 20) && !gone;
    // The waitpid above has already reaped the child, so its number may be reused and kill_hard()
    // must not signal it.
    if (gone) pid_ = -1;
    std::string out;
    // The target must exist before its LUN and its binding. Each step runs only if the one before
    // left rc at 0, so out holds the output of the step that failed.
    if (up) out = admin("--op new --mode target --tid 1 -T " + iqn_, &rc);
    if (up && rc == 0) out = admin("--op new --mode logicalunit --tid 1 --lun 1 -b " + quoted(image_), &rc);
    if (up && rc == 0) out = admin("--op bind --mode target --tid 1 -I ALL", &rc);
    // A new daemon knows no accounts, so the one stored by require_chap() is created again here;
    // during construction the name is still empty.
    if (up && rc == 0 && !chap_user_.empty()) {
        out = admin("--op new --mode account --user " + chap_user_ + " --password " + chap_secret_, &rc);
        if (rc == 0) out = admin("--op bind --mode account --tid 1 --user " + chap_user_, &rc);
    }
    if (!up || rc != 0) {
        why_ = "tgtd did not come up: " + out + bvtest_read_file(log);
        kill_hard();
        return false;
    }
    return true;
}

bool SanRigTgtd::require_chap(const std::string &user, const std::string &secret) {
    // Stored before the daemon is asked, so a later restart() applies the same account.
    chap_user_ = user;
    chap_secret_ = secret;
    int rc = -1;
    admin("--op new --mode account --user " + user + " --password " + secret, &rc);
    if (rc == 0) admin("--op bind --mode account --tid 1 --user " + user, &rc);
    return rc == 0;
}

void SanRigTgtd::kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting for the exit means the old process has released its port before start() binds it
    // again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // SIGKILL leaves the daemon no chance to remove its control socket and lock file.
    unlink(("/var/run/tgtd/socket." + std::to_string(control())).c_str());
    unlink(("/var/run/tgtd/socket." + std::to_string(control()) + ".lock").c_str());
}

bool SanRigTgtd::restart() {
    kill_hard();
    return start();
}

// --- a portal that can be cut ---------------------------------------------------------------------

struct SanRigPortal::State {
    std::mutex mu;
    std::vector<std::pair<int, int>> pairs;  // client, target
    bool stop = false;
    std::thread th;
};

SanRigPortal::SanRigPortal(int to_port) : to_port_(to_port), st_(new State) {
    // On failure no thread is started, which is why the destructor tests joinable().
    if (pipe2(wake_, O_CLOEXEC) != 0 || !listen_on()) return;
    st_->th = std::thread([this] { run(); });
}

SanRigPortal::~SanRigPortal() {
    {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->stop = true;
    }
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    // The thread has to end before cut() closes its sockets, and the pipe and State go last
    // because cut() still uses both.
    if (st_->th.joinable()) st_->th.join();
    cut();
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    delete st_;
}

bool SanRigPortal::listen_on() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ is -1 at first, so the kernel picks a free port and getsockname reads it back; after a
    // cut() the same number is bound again.
    a.sin_port = htons(uint16_t(port_ > 0 ? port_ : 0));
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    port_ = ntohs(a.sin_port);
    std::lock_guard<std::mutex> g(st_->mu);
    listen_fd_ = fd;
    return true;
}

void SanRigPortal::cut() {
    std::lock_guard<std::mutex> g(st_->mu);
    for (auto &p : st_->pairs) {
        shutdown(p.first, SHUT_RDWR);
        close(p.first);
        close(p.second);
    }
    st_->pairs.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
}

bool SanRigPortal::join() {
    bool ok = listen_on();
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    return ok;
}

void SanRigPortal::run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
        // The wake pipe goes in first, so fds[0] below always means the pipe.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(st_->mu);
            if (st_->stop) return;
            if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
            for (auto &p : st_->pairs) fds.push_back({p.first, POLLIN, 0}), fds.push_back({p.second, POLLIN, 0});
        }
        // An EINTR passes through with all revents still zero, so the round does nothing and the
        // loop polls again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char c[64];
            if (read(wake_[0], c, sizeof c) < 0) {
            }
            continue;   // the sets changed: poll the new ones
        }
        std::lock_guard<std::mutex> g(st_->mu);
        for (auto &f : fds) {
            if (!f.revents) continue;
            if (f.fd == listen_fd_) {
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(uint16_t(to_port_));
                if (t < 0 || connect(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                    close(c);
                    if (t >= 0) close(t);
                    continue;
                }
                st_->pairs.push_back({c, t});
                continue;
            }
            // If the pair was dropped earlier in this pass, its other descriptor matches nothing
            // here and is skipped.
            for (size_t i = 0; i < st_->pairs.size(); ++i) {
                auto [c, t] = st_->pairs[i];
                if (f.fd != c && f.fd != t) continue;
                int other = f.fd == c ? t : c;
                ssize_t n = read(f.fd, buf.data(), buf.size());
                bool ok = n > 0;
                // A write may take less than asked: if 40000 of 65536 bytes go out, the next write
                // sends 25536 from offset 40000.
                for (ssize_t off = 0; ok && off < n;) {
                    ssize_t w = write(other, buf.data() + off, size_t(n - off));
                    if (w <= 0) ok = false;
                    else off += w;
                }
                // End of file on one side (n is 0) closes both, so a half-closed connection does
                // not survive the forwarder.
                if (!ok) {
                    close(c);
                    close(t);
                    st_->pairs.erase(st_->pairs.begin() + long(i));
                }
                break;
            }
        }
    }
}
