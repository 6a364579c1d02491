// What the partner fake keeps: the user table it authenticates against and the registry of machines it
// has given a machine secret.
//
// Users file: one user a line, "name:crypt-hash[:salt]" (blank lines and lines starting with '#' are
// skipped); the optional salt replaces the one derived from the hash, for tests. The file must not be
// open to group or others. A user's id is its line number.
//
// Registry: the file "machines" in the state directory (0700), a sequence of 108-byte machine records
// (little-endian): machine id (4), handle (20), secret (48), name (32, NUL-padded), extra (4). It is
// rewritten whole through a temporary file, fsync and rename, mode 0600.
//
// Both are thread-safe; both wipe the hashes and secrets they hold when they go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fakepartner {

struct UserEntry {
    std::string name;
    std::string hash;  // the stored crypt string
    std::string salt;  // what procedure 3 sends, without its NUL; empty when none can be derived
    int line = 0;
};

class UserTable {
  public:
    UserTable() = default;
    ~UserTable();
    UserTable(const UserTable &) = delete;
    UserTable &operator=(const UserTable &) = delete;

    bool load(const std::string &path, std::string *err);
    // Null when the name is unknown.
    const UserEntry *find(const std::string &name) const;

  private:
    std::vector<UserEntry> users_;
};

// The salt a stored hash carries: the first 2 characters of a 13-character DES hash, otherwise the text
// up to and including the third '$' ("$1$saltsalt$"); empty when it has neither form.
std::string salt_of_hash(const std::string &hash);

// Writes dir/name whole through dir/name.tmp, fsync and rename, mode 0600, so a reader sees the old file
// or the new one, never a part. 0, or -errno.
int write_file_atomic(const std::string &dir, const std::string &name, const void *data, size_t len);

inline constexpr size_t MACHINE_RECORD_BYTES = 108;
inline constexpr size_t MACHINE_NAME_BYTES = 32;

struct MachineRecord {
    int32_t machine_id = 0;
    uint8_t handle[20] = {};
    uint8_t secret[48] = {};
    char machine_name[MACHINE_NAME_BYTES] = {};
    int32_t extra = 0;
};
void machine_record_store(const MachineRecord &m, uint8_t out[MACHINE_RECORD_BYTES]);
void machine_record_load(const uint8_t in[MACHINE_RECORD_BYTES], MachineRecord *m);

class MachineRegistry {
  public:
    MachineRegistry() = default;
    ~MachineRegistry();
    MachineRegistry(const MachineRegistry &) = delete;
    MachineRegistry &operator=(const MachineRegistry &) = delete;

    // Takes the state directory (made 0700 when missing; refused when open to group or others) and
    // loads its registry. Without a call the registry lives in memory only.
    bool open(const std::string &state_dir, std::string *err);
    bool find(const uint8_t handle[20], MachineRecord *out) const;
    // Registers a machine, or gives a known handle a new secret under its old id. Answers the id, or 0
    // (and changes nothing) when the registry cannot be written.
    int32_t add(const std::string &name, const uint8_t handle[20], const uint8_t secret[48],
                std::string *err);
    // Merges records in: one whose handle is known replaces that record whole, the others are added as
    // they come (names cut to 31 characters, as a reload would). False, with nothing changed, when the
    // registry cannot be written.
    bool merge(const std::vector<MachineRecord> &in, std::string *err);
    std::vector<MachineRecord> all() const;

  private:
    bool save_locked(const std::vector<MachineRecord> &recs, std::string *err) const;

    mutable std::mutex mu_;
    std::string dir_;
    std::vector<MachineRecord> recs_;
};

}  // namespace fakepartner
