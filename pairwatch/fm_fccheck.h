// The standby-port check: when the primary reports a Fibre Channel link down, whether the secondary's
// own standby ports for the primary's target ports are down too, in which case a takeover would not
// help. The table aryFCA holds the local configuration's target ports, each with a second WWPN of the
// same adapter and the standby WWPN the secondary uses for it (a zero first byte: absent).
#pragma once

#include <cstdint>

inline constexpr int FM_MAX_FCA = 64;
inline constexpr int FM_WWPN_BYTES = 8;
inline constexpr int FM_WWPN_TEXT_CHARS = 32;  // room of printwwpn's text
inline constexpr int FM_FC_PORT_LINK_DOWN = 3;
inline constexpr int FM_OSTRIN_PORTS = 12;

struct FmFCAEntry {
    uint8_t target[FM_WWPN_BYTES];
    uint8_t second[FM_WWPN_BYTES];
    uint8_t standby[FM_WWPN_BYTES];
};
extern FmFCAEntry aryFCA[FM_MAX_FCA];
extern int numFCA;      // entries used
extern int numPassive;  // of them with a standby WWPN
// For an Ostrin array, the bit of each target port in the primary's link-down byte.
extern const int fc_mapping[FM_OSTRIN_PORTS];

// Rebuilds aryFCA and bFCEnabled from a stored configuration; an unreadable file changes nothing.
void RefreshFCOptionConfigFM(const char *path);

// 1 when the primary's link-down must not cause a takeover (a standby port of the secondary is down
// too), 0 when it must, a negative value when the core's port list cannot be read. With
// BVFCFO_STANDBY_ALL every down port is weighed: 1 when at least one is covered by a standby port and
// every down port that a table entry names (as target or standby) is covered.
int fc_standby_link_down(int linkDownBits);

// 1 when the primary's configuration copy (<home>/etc/<primary>/brevan.conf) uses the WWPN as a target
// port; 0 otherwise or when it does not read.
int isStandybyBeingUsed(const uint8_t wwpn[FM_WWPN_BYTES]);

// fc_mapping[port] on an Ostrin array for ports 0 to 11; 0 for any other port or array.
int shift_fc(int port);

// "WWPN " and 16 lower-case hexadecimal digits into text (FM_WWPN_TEXT_CHARS).
void printwwpn(const uint8_t wwpn[FM_WWPN_BYTES], char *text);
