// FIFOs of the management side: the management FIFO "/tmp/.quelanix" (text lines to the management
// daemon), the server's response FIFO "/tmp/.zavivuipc" and its control FIFO "/tmp/.zavivucntl".
//
// The FIFOs live in a world-writable directory, so every open here refuses what another local user
// could have planted: symbolic links, files that are not FIFOs, FIFOs of another owner or ones that
// group or others may write. Paths are documented ones, resolved through the system root by callers.
//
// Thread safety: every call may be made from any thread; a reader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>

// Longest record or line (with its NUL) that goes out in one write: below PIPE_BUF, so all or nothing.
inline constexpr size_t MGT_FIFO_MAX_WRITE = 512;

// Where a FIFO write failed, for the caller's own messages.
enum mgt_fifo_stage { MGT_FIFO_OK = 0, MGT_FIFO_OPEN, MGT_FIFO_WRITE };

// Creates a private FIFO at path: the old name is removed, the FIFO made with mode 0600 and opened
// read-write, non-blocking, without following links; it must then be a FIFO of the effective user
// with no group or other permission bits. Anything else is removed and made once more. Returns the
// descriptor (still non-blocking), or a negative errno value when the second attempt fails too.
int mgt_fifo_create_private(const char *path);

// Opens an existing FIFO for one write: read-write, non-blocking, close-on-exec, links not followed;
// it must be a FIFO owned by root or by the effective user and not writable by group or others.
// Returns the descriptor, -13 for anything that is not such a FIFO (a link, a file, a foreign FIFO),
// or another negative errno value (-2 when it is missing).
int mgt_fifo_open_writer(const char *path);

// One locked write to an existing FIFO: open as above, exclusive whole-file lock (waiting for it; a
// failed lock is reported through *lock_err and the write goes on), one write of all len bytes, unlock
// and close. Returns len, or a negative errno value: -11 when the FIFO is full (nothing written).
// *stage tells where it failed; *lock_err is 0 or the lock's negative errno value.
int mgt_fifo_write_once(const char *path, const void *buf, size_t len, mgt_fifo_stage *stage, int *lock_err);

// Reading side: bytes of one FIFO taken through a 512-byte buffer. A read that finds no data blocks
// in select; a failed read is logged by the owner's log function and the FIFO is made afresh.
struct mgt_fifo_reader {
    std::string path;
    int fd = -1;
    int wake_fd = -1;  // optional: readable means stop (mgt_fifo_reader_getchar answers -125)
    unsigned char buf[512];
    int next = 0;
    int avail = 0;
    void (*log)(int level, const char *fmt, ...) = nullptr;
};

// Creates the FIFO privately (mgt_fifo_create_private) and makes the descriptor blocking. Returns 0 or
// the negative error of the creation.
int mgt_fifo_reader_open(mgt_fifo_reader *r, const char *path);
// The next byte (0 to 255), -125 when wake_fd became readable, or the negative error of a failed
// re-creation after a failed read.
int mgt_fifo_reader_getchar(mgt_fifo_reader *r);
// Drops the buffered bytes and whatever can be read without waiting: the way back to a record start
// after bytes that cannot be a record.
void mgt_fifo_reader_discard(mgt_fifo_reader *r);
// Closes the FIFO (the name stays) and empties the buffer.
void mgt_fifo_reader_close(mgt_fifo_reader *r);
