// The partner fake's state directory beside its machine registry (fp_store.h):
//   health, static.conf, dynamic.conf   inputs a test writes; read afresh at every call
//   received/                           what callers sent: health.<host>, update.<n> (n from 1)
//   calls.log                           the call journal, one line per call, and the primary role's
//                                       transitions ("<monotonic time> role <what>")
// Files under received/ are written whole through a temporary file, fsync and rename, mode 0600. The
// journal is opened for appending (0600) and takes each line in one write, before the call's reply goes
// out, so a client that has its answer finds the whole line.
//
// Journal line: "<seconds>.<microseconds> conn <n> new <0|1> secured <0|1> prog 0x<hex> proc <n>[ <note>] <outcome>
// [ why <reason>]", with the outcome of CallReport (fp_server.h); new is 1 on the first call a connection
// carried (connection numbers start again at 1 when the fake does). It holds no record bytes and no secret.
//
// Without a directory nothing is kept: inputs read as missing, writes answer -EROFS, no journal.
// Thread-safe: one mutex guards every file, and with_lock() runs other state work (the registry)
// under it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fp_server.h"

namespace fakepartner {

class PartnerState {
  public:
    PartnerState() = default;
    ~PartnerState();
    PartnerState(const PartnerState &) = delete;
    PartnerState &operator=(const PartnerState &) = delete;

    // dir exists and is closed to group and others (the registry's open checks it). Makes received/
    // (0700) and opens the journal.
    bool open(const std::string &dir, std::string *err);
    bool has_dir() const { return !dir_.empty(); }

    // A whole input file: 0 with its bytes, -ENOENT when it is missing, -EFBIG when it is larger than
    // max bytes, -errno when it cannot be read (a file that is not regular: -EINVAL).
    int read_input(const std::string &name, size_t max, std::string *bytes);
    // Writes received/<name>: 0 or -errno.
    int store_received(const std::string &name, const void *data, size_t len);
    // Stores a package as received/update.<n>, n one above the highest there; 0 or -errno, and the name.
    int store_update(const void *data, size_t len, std::string *name);
    // Appends the call's line (time through the clock seam).
    void journal(const CallReport &r);
    // Replaces or removes an input file (the primary role's own state): 0 or -errno.
    int write_input(const std::string &name, const void *data, size_t len);
    int remove_input(const std::string &name);
    // Appends "<monotonic seconds>.<microseconds> role <text>": a transition of the primary role.
    void note(const std::string &text);

    template <class F>
    auto with_lock(F f) {
        std::lock_guard<std::mutex> lk(mu_);
        return f();
    }

  private:
    void append_line(const std::string &line);
    std::mutex mu_;
    std::string dir_;
    int journal_fd_ = -1;
    uint64_t next_update_ = 1;
};

// A host name or other peer text as a journal field: bytes outside '!' to '~', and '\', as \xNN.
std::string journal_text(const std::string &s);

}  // namespace fakepartner
