// The check that the secondary is not itself cut off before it takes over for a silent primary:
// <home>/bin/gping with six argument slots, the monitor addresses marked "h" then "g", then the
// addresses of the primary's clients; exit code 0 alone means the secondary's network is good.
#pragma once

inline constexpr int FM_GPING_SLOTS = 6;
inline constexpr int FM_GPING_SLOT_CHARS = 20;  // 19 characters and the NUL

// Fills the slots as the check passes them (clients from <home>/etc/<primary>/brevan.conf; only dotted
// addresses, so nothing from the partner's file can reach gping as an option).
void fm_gping_slots(char slots[FM_GPING_SLOTS][FM_GPING_SLOT_CHARS]);

// 0 when the network is good, and always when nonetworkcheck is set; else gping's exit code (1 when it
// could not be started), FM_CHILD_SIGNALLED when a signal ended it, -1 when no process could be made.
int CheckNetworkConnection();

// /bin/ping -c1 -i1 -w1 ADDRESS: its exit code, FM_CHILD_SIGNALLED, or -1 (no process, or a text that is
// not a dotted address).
int CallPing(const char *address);
