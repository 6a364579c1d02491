// The identity manager's lookup program, 542329156 version 1, served over the SAN RPC layer from a
// table of machines. Test equipment: it stands in for the outside service that hands a server the
// caller ID and 48-byte secret of the machine named in an authentication call.
//   procedure 2: arguments 64, the 64-byte name (each character a zero byte and the character), the
//   4-byte address the client reached; results: status (0 found, 2 unknown name), caller ID (-1 when
//   unknown), an empty opaque, the secret (empty when unknown).
// Other procedures answer 3, other versions 2, arguments that do not decode 4. Every lookup writes
// one log line (name, caller ID, address, status), never the secret.
//
// Threads: the callback runs with the transport's critical section held; the table and the log are
// set before listening.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr uint32_t IDMGR_VERSION = 1;
inline constexpr uint32_t IDMGR_LOOKUP = 2;
enum : uint32_t { IDMGR_FOUND = 0, IDMGR_UNKNOWN = 2 };

struct IdmgrMachine {
    std::string name;  // at most 31 ASCII characters
    int32_t caller;
    std::vector<uint8_t> secret;  // 48 bytes from a table file; tests may give other lengths
};

// Reads a regular file of the running user closed to group and others. False with *err otherwise.
bool idmgr_read_private_file(const std::string &path, std::string *bytes, std::string *err);
// Hexadecimal digits (surrounding white space ignored) into bytes; false when not hexadecimal.
bool idmgr_parse_hex(const std::string &text, std::vector<uint8_t> *bytes);
// The table: one machine a line, "NAME CALLER_ID SECRET" with the secret as 96 hexadecimal digits;
// blank lines and lines starting with '#' are skipped. False with *err (file and line) otherwise.
bool idmgr_load_table(const std::string &path, std::vector<IdmgrMachine> *machines, std::string *err);

void idmgr_set_table(std::vector<IdmgrMachine> machines);
void idmgr_set_log(FILE *log);  // null: no log
void idmgr_program_callback(int type, void *params);
uint64_t idmgr_lookups();
