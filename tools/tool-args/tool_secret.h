// Reading a password, hash or key from a file for a tool's command line.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

// The first line of a regular file that only its owner may read or write (the line's end left out);
// false, with one line on stderr naming the program and the file, when it cannot be read or others
// may see it. extra_open_flags are added to the open (O_NOFOLLOW where a link must not be followed).
// The read buffer is wiped before it is released.
inline bool tool_read_private_line(const char *program, const std::string &path, std::string *line,
                                   int extra_open_flags = 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        fprintf(stderr, "%s: %s: must be a regular file closed to group and others (chmod 600)\n", program,
                path.c_str());
        close(fd);
        return false;
    }
    char buf[512];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) {
        fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), strerror(errno));
        return false;
    }
    buf[n] = '\0';
    line->assign(buf, strcspn(buf, "\r\n"));
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}
