// Request 31: parameter lines relayed to the server's control FIFO.
#include "kbv_param.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"

namespace {

constexpr unsigned kSetParameter = 31;
constexpr char kControlFifo[] = "/tmp/.zavivucntl";

// The first words of the lines the server has keywords for; anything else (an "exit" above all) stays
// here.
const char *const kRelayed[] = {"inqdata",           "mirror-sync-cmdsout", "mirror-sync-blksize",
                                "replication-microscan", "replication-cmdsout", "window-size"};

bool relayed_word(const std::string &line) {
    const std::string first = line.substr(0, line.find(' '));
    for (const char *w : kRelayed)
        if (first == w) return true;
    return false;
}

// One locked write of the whole line to the server's FIFO, refusing what another local user could have
// planted there (a link, a file, a FIFO of another owner or one that others may write), as the
// management side's FIFO writers do (this folder cannot link theirs: they sit above it). len or -errno;
// -EAGAIN when the FIFO is full, -ENXIO without a reader.
int write_fifo(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st{};
    int r;
    if (fstat(fd, &st) != 0) {
        r = -errno;
    } else if (!S_ISFIFO(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
               (st.st_mode & (S_IWGRP | S_IWOTH))) {
        r = -EACCES;
    } else {
        flock(fd, LOCK_EX);
        ssize_t n = write(fd, line.data(), line.size());
        r = n == ssize_t(line.size()) ? int(n) : n < 0 ? -errno : -EIO;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return r;
}

int set_parameter(unsigned, uint8_t *rec, uint32_t len) {
    std::string line(reinterpret_cast<const char *>(rec), len);
    // One line only: a record with a line end or a NUL inside could smuggle a second command.
    if (line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos || !relayed_word(line)) {
        tlog_msg(2, "kbvconf: parameter line not relayed: '%.32s'", line.c_str());
        return 0;
    }
    line += '\n';
    int r = write_fifo(bv_path(kControlFifo), line);
    if (r < 0)
        tlog_msg(2, "kbvconf: parameter line not relayed (%s): '%.32s'", strerror(-r), line.c_str());
    return 0;
}

}  // namespace

kbv_conf_fn kbv_param_model(unsigned nr) {
    return nr == kSetParameter ? set_parameter : nullptr;
}
