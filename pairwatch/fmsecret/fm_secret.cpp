/*
 * Finds and saves the secret of a server in a file of fixed-size records. Look-ups and saves both
 * get their folder from secret_dir, read the records in order with read_record and compare names
 * with same_name. A look-up copies out the secret of the first match. A save makes the folders and
 * the file where needed, then rewrites the matching record or adds one after the last whole
 * record.
 */
#include "fm_secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fm_config.h"
#include "qlnxml.h"

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The folder of the file: this server's configuration folder, or its sibling named directoryName.
bool secret_dir(const char *directoryName, std::string *dir) {
    char conf[1024];
    if (!XMLGetConfPathByIP(nullptr, conf, sizeof conf)) return false;
    *dir = conf;
    if (directoryName == nullptr) return true;
    if (!fm_valid_folder_name(directoryName)) return false;
    // With a configuration folder /srv/etc/main and the name partner, the cut at the last slash
    // gives /srv/etc/partner. A path without a slash has no sibling, so it fails.
    size_t slash = dir->rfind('/');
    if (slash == std::string::npos) return false;
    *dir = dir->substr(0, slash) + "/" + directoryName;
    return true;
}

// A look-up names the server whole, so a longer name never finds the record of its first 32 characters;
// a save compares the name as it would be stored, so registering again replaces the record.
bool same_name(const unsigned char rec[FMS_RECORD_BYTES], const char *server, bool as_stored) {
    char name[FMS_NAME_BYTES];
    memcpy(name, rec, FMS_NAME_BYTES);
    name[FMS_NAME_CHARS] = '\0';
    if (!as_stored && strlen(server) > FMS_NAME_CHARS) return false;
    return strncasecmp(name, server, FMS_NAME_CHARS) == 0;
}

ssize_t read_record(int fd, unsigned char rec[FMS_RECORD_BYTES]) {
    ssize_t r;
    do {
        r = read(fd, rec, FMS_RECORD_BYTES);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Every folder of the path from the root down, 0700 where made.
bool make_dirs(const std::string &dir) {
    // Starting at 1 skips the root slash: for /a/b the folder /a is made at 2 and /a/b at 4.
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
    }
    // mkdir reports EEXIST for a plain file too, so the end of the path is checked to be a folder.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int lookup(const char *server, unsigned char secret[FMS_SECRET_BYTES], const char *directoryName) {
    std::string dir;
    if (server == nullptr || secret == nullptr || !secret_dir(directoryName, &dir)) return -1;
    int fd = open((dir + "/" + FMS_FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    unsigned char rec[FMS_RECORD_BYTES];
    int rc = -1;
    for (;;) {
        // End of file, a short tail and a read error all end the search here, and secret is left
        // as the caller passed it.
        if (read_record(fd, rec) != ssize_t(FMS_RECORD_BYTES)) {
            printf("error getting the secret. server = %s\n", server);
            break;
        }
        if (same_name(rec, server, false)) {
            memcpy(secret, rec + FMS_NAME_BYTES, FMS_SECRET_BYTES);
            rc = 0;
            break;
        }
    }
    memset(rec, 0, sizeof rec);
    close(fd);
    return rc;
}

}  // namespace

int get_ssl_secret(const char *server, unsigned char secret[FMS_SECRET_BYTES]) {
    return lookup(server, secret, nullptr);
}

int get_ssl_secret_ex(const char *server, unsigned char secret[FMS_SECRET_BYTES], const char *directoryName) {
    // Null is refused because lookup would take it for the default folder.
    if (directoryName == nullptr) return -1;
    return lookup(server, secret, directoryName);
}

int getSharedSecret(const char *server, unsigned char secret[FMS_SECRET_BYTES]) {
    return get_ssl_secret(server, secret);
}

int save_ssl_secret(const char *server, const unsigned char secret[FMS_SECRET_BYTES],
                    const char *directoryName) {
    std::string dir;
    if (server == nullptr || secret == nullptr || !secret_dir(directoryName, &dir) || !make_dirs(dir))
        return -1;
    std::string path = dir + "/" + FMS_FILE_NAME;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) return -1;
    // The mode given to open counts only when the file is created, so an existing file needs this
    // before the secret is written.
    if (fchmod(fd, kFileMode) != 0) {
        close(fd);
        return -1;
    }
    unsigned char rec[FMS_RECORD_BYTES];
    int rc = -1;
    bool found = false;
    off_t at = 0;
    while (read_record(fd, rec) == ssize_t(FMS_RECORD_BYTES)) {
        if (same_name(rec, server, true)) {
            found = true;
            // The name bytes stay as read: saving "Primary" over "primary" keeps the old spelling.
            memcpy(rec + FMS_NAME_BYTES, secret, FMS_SECRET_BYTES);
            // The read has already moved the file offset past this record, so the write names the
            // record's start.
            rc = pwrite(fd, rec, FMS_RECORD_BYTES, at) == ssize_t(FMS_RECORD_BYTES) ? 0 : -1;
            break;
        }
        at += off_t(FMS_RECORD_BYTES);
    }
    if (!found) {
        // After the last whole record, so a torn tail is overwritten rather than misaligning the file.
        memset(rec, 0, sizeof rec);
        // At most 32 characters are copied into the zeroed record, so byte 32 stays NUL.
        strncpy(reinterpret_cast<char *>(rec), server, FMS_NAME_CHARS);
        memcpy(rec + FMS_NAME_BYTES, secret, FMS_SECRET_BYTES);
        rc = pwrite(fd, rec, FMS_RECORD_BYTES, at) == ssize_t(FMS_RECORD_BYTES) ? 0 : -1;
        if (rc != 0) printf("unable to save secret, server=%s\n", server);
    }
    memset(rec, 0, sizeof rec);
    // A failed sync or close turns even a completed write into -1.
    if (fsync(fd) != 0) rc = -1;
    if (close(fd) != 0) rc = -1;
    return rc;
}
