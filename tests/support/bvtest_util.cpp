/*
 * Lets tests run shell commands, write files, build and show SCSI bytes, and probe sockets.
 * Commands go through one popen reader, which bvtest_run extends with stderr and the sense decoder
 * uses in turn. The hex dump and the decoder's arguments share one byte-to-text routine.
 */
#include "bvtest_util.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"

std::string bvtest_output(const std::string &cmd, int *exit_code) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    int st = -1;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        st = pclose(f);
    }
    // The result is -1 when popen or pclose fails or a signal ended the shell; otherwise it is the
    // shell's own exit status.
    if (exit_code) *exit_code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string bvtest_run(const std::string &cmd, int *exit_code) {
    return bvtest_output(cmd + " 2>&1", exit_code);
}

void bvtest_write_file(const std::string &path, const std::string &bytes) {
    bv_mkparents(path);
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bvtest_hex(const void *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto *b = static_cast<const uint8_t *>(p);
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[b[i] >> 4];
        s += kDigits[b[i] & 15];
    }
    return s;
}

std::vector<uint8_t> bvtest_rw10(uint8_t op, uint32_t lba, uint16_t count) {
    std::vector<uint8_t> c(10, 0);
    c[0] = op;
    // For lba 0x01020304 and count 8, bytes 2 to 5 hold 01 02 03 04 and bytes 7 and 8 hold 00 08;
    // the rest stay 0.
    store_be32(c.data() + 2, lba);
    store_be16(c.data() + 7, count);
    return c;
}

// Reads as far as byte 13, so sense must hold at least 14 bytes. The mask keeps the key alone:
// 0x25 in byte 2 prints as 5.
std::string bvtest_sense_kcq(const uint8_t *sense) {
    char b[32];
    snprintf(b, sizeof b, "%x/%02x/%02x", sense[2] & 0xF, sense[12], sense[13]);
    return b;
}

std::string bvtest_hexfile(const std::string &path, const uint8_t *p, size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += bvtest_hex(p + i, 1) + (i % 16 == 15 ? "\n" : " ");
    bvtest_write_file(path, t + "\n");
    return path;
}

std::string bvtest_sense_text(const uint8_t *sense, size_t n) {
    std::string cmd = "sg_decode_sense";
    for (size_t i = 0; i < n; ++i) cmd += " " + bvtest_hex(sense + i, 1);
    return bvtest_run(cmd);
}

int bvtest_connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, since the copy below includes the ending NUL.
    if (fd < 0 || path.size() >= sizeof sa.sun_path) {
        if (fd >= 0) close(fd);
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    close(fd);
    return -1;
}

// Binding with port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, so nothing reserves the port for the caller.
int bvtest_free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// False on a timeout or poll error, and also when data is waiting, in which case one byte of it is
// consumed.
bool bvtest_closed_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    // A peer that closes with bytes of ours still unread resets the connection instead.
    ssize_t n = read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}
