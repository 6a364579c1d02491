/*
 * Loads the user table, keeps the machine registry in memory and on disk, and supplies the atomic
 * file write that the registry relies on. Both loaders read through read_private_file(), parse
 * into a local list and replace the live one only when the whole file was good. Registry changes
 * work the same way: add() and merge() edit a copy under the mutex, save_locked() writes it out,
 * and the copy becomes current only if that succeeded. Buffers that held hashes or secrets are
 * cleansed along the way, on failure paths too.
 */
#include "fp_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <openssl/crypto.h>

#include "bv_byteorder.h"

namespace fakepartner {

namespace {

void wipe(std::string &s) {
    // clear() alone would leave the bytes in memory, and a plain memset before it could be
    // optimised away; OPENSSL_cleanse is not.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string sys_error(const std::string &what) {
    return what + ": " + strerror(errno);
}

// Reads a whole file that must be a regular file closed to group and others.
bool read_private_file(const std::string &path, std::string *bytes, std::string *err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = sys_error(path);
        return false;
    }
    // Type and mode are checked on the open descriptor, not on the path, so they describe the very
    // file that is read below.
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *err = sys_error(path);
    } else if (!S_ISREG(st.st_mode)) {
        *err = path + ": not a regular file";
        ok = false;
    } else if (st.st_mode & 077) {
        *err = path + ": open to group or others (mode 0600 wanted)";
        ok = false;
    }
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = sys_error(path);
            ok = false;
        }
        if (n <= 0) break;
        bytes->append(buf, size_t(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    return ok;
}

}  // namespace

// ---- users ----

UserTable::~UserTable() {
    for (UserEntry &u : users_) wipe(u.hash);
}

std::string salt_of_hash(const std::string &hash) {
    if (hash.size() == 13) return hash.substr(0, 2);
    size_t pos = std::string::npos;
    // Each pass finds the next '$', starting one past the last. In "$1$saltsalt$qj" they lie at 0,
    // 2 and 11, so the result is the first 12 characters, "$1$saltsalt$".
    for (int i = 0, from = 0; i < 3; i++, from = int(pos) + 1) {
        pos = hash.find('$', size_t(from));
        if (pos == std::string::npos) return "";
    }
    return hash.substr(0, pos + 1);
}

bool UserTable::load(const std::string &path, std::string *err) {
    std::string text;
    bool ok = read_private_file(path, &text, err);
    std::vector<UserEntry> users;
    int line_no = 0;
    for (size_t pos = 0; ok && pos < text.size();) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then passes the size and
        // the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Counted before blank lines and comments are skipped, since this number becomes the
        // user's id and must match the line in the file.
        line_no++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        UserEntry u;
        u.line = line_no;
        u.name = line.substr(0, c1);
        // For "given:abJnggxhB/yWI:$1$other$" the colons are at 5 and 19, so the hash is the 13
        // characters between them. Without a second colon, npos takes the rest of the line.
        if (c1 != std::string::npos) u.hash = line.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        // A second colon decides it, even with nothing after it: "name:hash:" gives an empty salt,
        // not the derived one.
        u.salt = c2 == std::string::npos ? salt_of_hash(u.hash) : line.substr(c2 + 1);
        wipe(line);
        // A colon left in the salt means the line had a fourth field, which is refused.
        if (u.name.empty() || u.hash.empty() || u.salt.find(':') != std::string::npos) {
            *err = path + ": line " + std::to_string(line_no) + ": not name:crypt-hash[:salt]";
            wipe(u.hash);
            ok = false;
            break;
        }
        users.push_back(std::move(u));
    }
    wipe(text);
    if (!ok) {
        for (UserEntry &u : users) wipe(u.hash);
        return false;
    }
    // The old table stays in force until the new file has parsed completely. Replacing it ends the
    // life of entries that find() returned pointers to, so those must not be kept across a load().
    for (UserEntry &u : users_) wipe(u.hash);
    users_ = std::move(users);
    return true;
}

const UserEntry *UserTable::find(const std::string &name) const {
    for (const UserEntry &u : users_) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// ---- machines ----

void machine_record_store(const MachineRecord &m, uint8_t out[MACHINE_RECORD_BYTES]) {
    // Fields are placed at fixed offsets instead of copying the struct, so the file does not
    // depend on padding or host byte order. The sizes add up to the record: 4 + 20 + 48 + 32 + 4 =
    // 108.
    store_le32(out, uint32_t(m.machine_id));
    memcpy(out + 4, m.handle, 20);
    memcpy(out + 24, m.secret, 48);
    memcpy(out + 72, m.machine_name, MACHINE_NAME_BYTES);
    store_le32(out + 104, uint32_t(m.extra));
}

void machine_record_load(const uint8_t in[MACHINE_RECORD_BYTES], MachineRecord *m) {
    m->machine_id = int32_t(load_le32(in));
    memcpy(m->handle, in + 4, 20);
    memcpy(m->secret, in + 24, 48);
    memcpy(m->machine_name, in + 72, MACHINE_NAME_BYTES);
    // The name in the file may fill all 32 bytes; forcing the last one to NUL lets it be used as a
    // C string.
    m->machine_name[MACHINE_NAME_BYTES - 1] = '\0';
    m->extra = int32_t(load_le32(in + 104));
}

MachineRegistry::~MachineRegistry() {
    if (!recs_.empty()) OPENSSL_cleanse(recs_.data(), recs_.size() * sizeof recs_[0]);
}

bool MachineRegistry::open(const std::string &state_dir, std::string *err) {
    struct stat st;
    if (lstat(state_dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(state_dir.c_str(), 0700) != 0) {
            *err = sys_error(state_dir);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        *err = state_dir + ": not a directory";
        return false;
    } else if (st.st_mode & 077) {
        *err = state_dir + ": open to group or others (mode 0700 wanted)";
        return false;
    }
    std::string path = state_dir + "/machines";
    std::vector<MachineRecord> recs;
    // No file yet is not an error: the registry starts empty, and the file appears with the first
    // successful save.
    if (access(path.c_str(), F_OK) == 0) {
        std::string bytes;
        if (!read_private_file(path, &bytes, err)) return false;
        if (bytes.size() % MACHINE_RECORD_BYTES != 0) {
            *err = path + ": not a whole number of 108-byte machine records";
            wipe(bytes);
            return false;
        }
        for (size_t off = 0; off < bytes.size(); off += MACHINE_RECORD_BYTES) {
            MachineRecord m;
            machine_record_load(reinterpret_cast<const uint8_t *>(bytes.data()) + off, &m);
            recs.push_back(m);
        }
        wipe(bytes);
    }
    // Reached only when the directory and file were accepted, so a refused open() leaves the
    // registry as it was.
    std::lock_guard<std::mutex> lk(mu_);
    dir_ = state_dir;
    recs_ = std::move(recs);
    return true;
}

bool MachineRegistry::find(const uint8_t handle[20], MachineRecord *out) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const MachineRecord &m : recs_) {
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
        // much of a handle matched.
        if (CRYPTO_memcmp(m.handle, handle, 20) == 0) {
            *out = m;
            return true;
        }
    }
    return false;
}

std::vector<MachineRecord> MachineRegistry::all() const {
    std::lock_guard<std::mutex> lk(mu_);
    return recs_;
}

int32_t MachineRegistry::add(const std::string &name, const uint8_t handle[20], const uint8_t secret[48],
                             std::string *err) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<MachineRecord> recs = recs_;
    MachineRecord *m = nullptr;
    int32_t next = 1;
    for (MachineRecord &r : recs) {
        // One above the highest id in use: ids 1 and 7 give 8, and an empty registry gives 1.
        if (r.machine_id >= next) next = r.machine_id + 1;
        if (CRYPTO_memcmp(r.handle, handle, 20) == 0) m = &r;
    }
    if (m == nullptr) {
        // This may move the vector's storage, so m is set afterwards; no pointer into it is held
        // at this point.
        recs.emplace_back();
        m = &recs.back();
        m->machine_id = next;
        memcpy(m->handle, handle, 20);
    }
    memcpy(m->secret, secret, 48);
    // Clears the old name first, or a shorter new one would leave its tail behind. At most 31
    // bytes are copied, which keeps the final NUL.
    memset(m->machine_name, 0, sizeof m->machine_name);
    memcpy(m->machine_name, name.data(), std::min(name.size(), MACHINE_NAME_BYTES - 1));
    // Taken before the cleanup, because after a failed save the record m points to is wiped.
    int32_t id = m->machine_id;
    bool ok = dir_.empty() || save_locked(recs, err);
    if (ok) recs.swap(recs_);
    // After the swap recs holds the previous list, and after a failed save the rejected one;
    // either way its secrets are wiped here.
    OPENSSL_cleanse(recs.data(), recs.size() * sizeof recs[0]);
    return ok ? id : 0;
}

bool MachineRegistry::merge(const std::vector<MachineRecord> &in, std::string *err) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<MachineRecord> recs = recs_;
    for (const MachineRecord &m : in) {
        MachineRecord *known = nullptr;
        // Searches the growing copy, so when two incoming records share a handle the later one
        // replaces the earlier. Ids are kept as they come, not renumbered.
        for (MachineRecord &r : recs) {
            if (CRYPTO_memcmp(r.handle, m.handle, 20) == 0) known = &r;
        }
        if (known == nullptr) {
            recs.push_back(m);
            known = &recs.back();
        } else {
            *known = m;
        }
        known->machine_name[MACHINE_NAME_BYTES - 1] = '\0';
    }
    bool ok = dir_.empty() || save_locked(recs, err);
    if (ok) recs.swap(recs_);
    OPENSSL_cleanse(recs.data(), recs.size() * sizeof recs[0]);
    return ok;
}

// The caller holds mu_ and passes the candidate list, which is not yet recs_.
bool MachineRegistry::save_locked(const std::vector<MachineRecord> &recs, std::string *err) const {
    std::vector<uint8_t> bytes(recs.size() * MACHINE_RECORD_BYTES);
    for (size_t i = 0; i < recs.size(); i++)
        machine_record_store(recs[i], bytes.data() + i * MACHINE_RECORD_BYTES);
    int rc = write_file_atomic(dir_, "machines", bytes.data(), bytes.size());
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    if (rc != 0) {
        // sys_error() reads errno, so the returned code is put back there first.
        errno = -rc;
        *err = sys_error(dir_ + "/machines");
    }
    return rc == 0;
}

int write_file_atomic(const std::string &dir, const std::string &name, const void *data, size_t len) {
    std::string path = dir + "/" + name;
    std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted run would make O_EXCL fail. Writers of the same name
    // share this path, so callers must serialise them, as the classes here do with their mutexes.
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    const char *p = static_cast<const char *>(data);
    int rc = 0;
    // write() may take only part of the data: if 100 of 108 bytes went out, the next pass sends
    // the last 8.
    for (size_t off = 0; rc == 0 && off < len;) {
        ssize_t n = write(fd, p + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            rc = -errno;
        else if (n == 0)
            rc = -EIO;
        else
            off += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (rc == 0 && fsync(fd) != 0) rc = -errno;
    if (close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    // The rename itself is an entry in the directory, so that is synced as well. The new file is
    // already in place by then, and the result stays 0 whatever this step does.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace fakepartner
