// Small stores several processes share under the system root: a file rewritten whole (temporary file,
// fsync, rename) while a lock file is held, so a reader never sees half a change and two writers never
// lose each other's change.
#pragma once

#include <string>
#include <sys/types.h>

// Holds an exclusive lock (flock) on the lock file for its life, making the file and its folders when
// they are missing. Blocks until the lock is had; held() is false when the file could not be opened.
class BvFileLock {
public:
    explicit BvFileLock(const std::string &lock_path);
    ~BvFileLock();
    BvFileLock(const BvFileLock &) = delete;
    BvFileLock &operator=(const BvFileLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Replaces the file with text: written to path + ".tmp", synced, renamed over path. 0 or -errno; on
// failure the old file stays as it was.
int bv_file_replace(const std::string &path, const std::string &text, mode_t mode = 0644);

// Appends text to the file in one write (made with its folders when missing). 0 or -errno.
int bv_file_append(const std::string &path, const std::string &text);
