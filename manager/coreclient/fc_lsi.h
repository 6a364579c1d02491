// The persistent binding table of an LSI Fibre Channel adapter port, read and written through the
// adapter utility <home>/util/lsiutil and the port's table file <home>/etc/lsiport<N>.pbind (0600).
// The utility is started without a shell, with an argument vector ({"lsiutil", "-p", N, ...}), every
// signal unblocked and SIGCHLD's default action (mgr_spawn.h); 127 is its status when it cannot be
// started. A table line is 20 two-digit lower-case hex fields in seven comma-separated groups,
//   00,<target id>,<node name bytes 0-3>,<4-7>,<port name bytes 0-3>,<4-7>,<flag><number>
// ("%02x,%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x%02x%02x,%02x%02x"): flag FF
// not bound, 80 bound but not persistent, 00 both; number the running count of bound entries written
// before it (FF for an entry not bound). Lines that do not give 20 fields are skipped. In library resgate_fc. Thread-safe; nothing kept between calls.
#pragma once

#include <cstdint>

struct LSIPortMapping {
    int32_t targetId;
    int32_t persistent;
    int32_t bound;
    uint8_t portName[8];
    uint8_t nodeName[8];
};
static_assert(sizeof(LSIPortMapping) == 28);

inline constexpr int LSI_BINDING_FAILED = int(0x80080200u);
inline constexpr int LSI_EXEC_FAILED = 127;

// The utility with -p port -X file: its exit status (0 to 255), or -1 (the wait failed, a negative
// port, a null file).
int getLSIPersistentBindingToFile(int port, const char *file);
// -p port -Z, then -p port -Y file: the second run's status (when its wait fails: the first's, or -1).
int setLSIPersistentBindingFromFile(int port, const char *file);
// Exports the table (the old file deleted first) and parses it: 0, or LSI_BINDING_FAILED (the file
// does not open, the array cannot grow; what was read stays). *entries is malloc'ed, the caller frees.
int getLSIPersistentBinding(int port, LSIPortMapping **entries, int *count);
// Writes the table file and imports it: 0, or LSI_BINDING_FAILED when the file cannot be made. The
// utility's status is not part of the result.
int setLSIPersistentBinding(int port, const LSIPortMapping *entries, int count);
// Reads the table, binds every unbound entry whose node name no other entry has, writes it back. The
// read's failure is answered without writing.
int rebindLSIPersistentBinding(int port);
