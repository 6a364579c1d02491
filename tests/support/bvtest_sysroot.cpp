#include "bvtest_sysroot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "qlnlog.h"

namespace {
int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
}  // namespace

// A loopback address of 127.64.0.0/10 of this process and root, so that every server a test starts
// binds its own address, its fixed ports included: the process id in bits 6 to 21, a counter
// (1 to 62) below, so the last byte is never 0 or 255.
// Process ids come round again: an address whose UDP port 11577 is still held (a server outliving
// the process that had this id) is passed over, since a server that cannot take its port does not
// start.
std::string bvtest_bind_address() {
    static std::atomic<unsigned> counter{0};
    uint32_t a = 0;
    for (int tries = 0; tries < 62; ++tries) {
        const unsigned n = counter++ % 62 + 1;
        a = 0x7F400000u | (uint32_t(getpid()) & 0xFFFFu) << 6 | n;
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(11577);
        sa.sin_addr.s_addr = htonl(a);
        const bool free_port = bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(probe);
        if (free_port) break;
    }
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

BvTestSysroot::BvTestSysroot() {
    if (const char *old = getenv("BVROOT")) {
        old_root_ = old;
        had_old_ = true;
    }
    if (const char *old = getenv("BVBINDADDR")) {
        old_bind_ = old;
        had_old_bind_ = true;
    }
    setenv("BVBINDADDR", bvtest_bind_address().c_str(), 1);
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bvroot.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    setenv("BVROOT", root_.c_str(), 1);
    for (const char *d : {"/dev", "/tmp/.bv", "/proc", "/sys", "/etc", "/var/run", "/var/log/brevan",
                          "/usr/local/brevan"})
        bv_mkdirs(root_ + d);
    tlog_reopen();
    QLNReopenEventLog();
}

BvTestSysroot::~BvTestSysroot() {
    if (getenv("BV_KEEP_SYSROOT") == nullptr) nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (had_old_)
        setenv("BVROOT", old_root_.c_str(), 1);
    else
        unsetenv("BVROOT");
    if (had_old_bind_)
        setenv("BVBINDADDR", old_bind_.c_str(), 1);
    else
        unsetenv("BVBINDADDR");
    tlog_reopen();
    QLNReopenEventLog();
}

std::string bvtest_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bvtest_source_dir() {
    const char *s = getenv("BV_SOURCE_DIR");
    return s && *s ? s : BV_SOURCE_DIR_DEFAULT;
}

std::string bvtest_binary_dir() {
    const char *s = getenv("BV_BINARY_DIR");
    return s && *s ? s : BV_BINARY_DIR_DEFAULT;
}
