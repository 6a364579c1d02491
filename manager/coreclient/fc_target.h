// The Fibre Channel target commands of the configuration node /dev/bvdev/kbvconf: primitives that take
// an open descriptor (_io_fc_...), wrappers that open and close the node themselves (io_fc_... and the
// alias wrappers, which follow the descriptor convention of coreclient.h), and the initiator and
// name-server queries. Records are built field by field (kbvconf_fc.h): WWPNs are 8 bytes in wire
// order, words little-endian, texts NUL-padded to their room and never read past their NUL.
//
// A null pointer argument answers the operation's failure value and sends nothing. Every failed
// request is traced ("ioctl errno = %d" unless said otherwise) at level 0. Nothing is retried and no
// operation undoes an earlier command. Thread-safe: no state is kept between calls.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// Results (top bit set: handed on to the management daemon's clients).
inline constexpr int FC_MODE_OPEN_FAILED = int(0x80250101u);
inline constexpr int FC_MODE_FAILED = int(0x80250102u);
inline constexpr int FC_MODE_LINK_BUSY = int(0x80250103u);  // the core's 2027
inline constexpr int FC_CLIENT_OPEN_FAILED = int(0x80250801u);
inline constexpr int FC_CLIENT_FAILED = int(0x80250802u);
inline constexpr int FC_SNS_NULL_OUTPUT = int(0x80250805u);
inline constexpr int FC_SNS_SHORT = int(0x80250807u);
inline constexpr int FC_SNS_NO_MEMORY = int(0x800B0100u);
inline constexpr int FC_ASSIGN_EXISTS = -2041;
inline constexpr int FC_SNS_FAILED = -2004;
inline constexpr int FC_PORT_PROPERTIES_FAILED = -119;

// The wait after a port was put into target mode, and after QLogic ports were resynchronised.
inline constexpr uint64_t FC_TARGET_MODE_WAIT_US = 3000000;
inline constexpr uint64_t FC_RESYNC_WAIT_US = 1500000;
inline constexpr int FC_MODE_INITIATOR = 1;
inline constexpr int FC_MODE_TARGET = 2;
inline constexpr int FC_MODE_MONITOR = 55;

// A WWPN text of exactly 16 hexadecimal digits into 8 bytes: true, or false (out untouched, traced
// with the text) for anything else.
bool fc_wwpn_from_text(const char *text, uint8_t out[8]);

// --- Primitives --------------------------------------------------------------------------------------
// 101. 0; the core's 2002 (already in that mode) counts as success. After mode 2 (also after 2002)
// waits 3 s on the clock seam. FC_MODE_LINK_BUSY for 2027, else FC_MODE_FAILED.
int _io_fc_set_target_mode(const uint8_t *wwpn, int mode, int fd);
// 102 with the device's id, inquiry text (36), name (64) and its fourth configuration word
// (blockSize). 0; FC_ASSIGN_EXISTS for the core's 2041; else -1.
int _io_fc_assign_device(const uint8_t *initiator, const uint8_t *target, const VirtualDev *vdev, int direct,
                         int lun, int attribute, int fd);
// 103. 0 or -1.
int _io_fc_unassign_device(const uint8_t *initiator, const uint8_t *target, int vid, int fd);
// 109: the client's name and id, the server name, the five option words. 0 or -2.
int _io_fc_assign_client_wwpn(const SANClient *client, const uint8_t *initiator, const int options[5],
                              const char *serverName, int fd);
// 110. 0 or -2.
int _io_fc_unassign_client_wwpn(const uint8_t *initiator, int fd);
// 108 with bit 0 = (authMode == 1), bit 1 = vsa, bit 2 = third. 0 or FC_CLIENT_FAILED.
int _io_fc_set_client_auth_mode(int clientId, int authMode, int vsa, int third, int fd);
// 139 (block size 520 or 512; its failure is traced and passed by), then 108. 0 or FC_CLIENT_FAILED.
int _io_fc_set_client_option(int clientId, int authMode, int vsa, int is520, int third, int fd);
// 114. 0 or -1.
int _io_fc_detach_device(const uint8_t *initiator, int vid, int fd);
// 113. 0 or -2.
int _io_fc_change_target_wwpn(const uint8_t *current, const uint8_t *next, int fd);
// 119 with the server name (128) and the first IPv4 address of hostName (a name or dotted text). A
// host that does not resolve answers -119 before any request; so does a failed request.
int _io_fc_set_port_properties(const uint8_t *wwpn, const char *serverName, const char *hostName, int fd);
// 135. 0 or -2.
int _io_fc_resync(const uint8_t *wwpn, int fd);
// 136, 140, 141, 142 (write-only words). 0, or the errno of the failure (EINVAL for a null argument).
int _io_fc_add_alias(const uint8_t *port, const uint8_t *alias, uint8_t loop, int fd);
int _io_fc_remove_alias(const uint8_t *port, const uint8_t *alias, int fd);
int _io_fc_activate_alias(const uint8_t *port, const uint8_t *alias, int fd);
int _io_fc_deactivate_alias(const uint8_t *port, const uint8_t *alias, int fd);

// --- Wrappers: open with openRetry, the primitive, close. A failed open traces "open errno = %d" and
// answers -1, FC_MODE_OPEN_FAILED (target mode) or FC_CLIENT_OPEN_FAILED (client auth and option).
int io_fc_set_target_mode(const uint8_t *wwpn, int mode);
int io_fc_assign_device(const uint8_t *initiator, const uint8_t *target, const VirtualDev *vdev, int direct,
                        int lun, int attribute);
int io_fc_unassign_device(const uint8_t *initiator, const uint8_t *target, int vid);
int io_fc_assign_client_wwpn(const SANClient *client, const uint8_t *initiator, const int options[5],
                             const char *serverName);
int io_fc_unassign_client_wwpn(const uint8_t *initiator);
int io_fc_set_client_auth_mode(int clientId, int authMode, int vsa, int third);
int io_fc_set_client_option(int clientId, int authMode, int vsa, int is520, int third);
int io_fc_detach_device(const uint8_t *initiator, int vid);
int io_fc_change_target_wwpn(const uint8_t *current, const uint8_t *next);
int io_fc_set_port_properties(const uint8_t *wwpn, const char *serverName, const char *hostName);
int io_fc_resync(const uint8_t *wwpn);
// The alias wrappers: the both-directions words, the descriptor convention; 0 or -1.
int addFCAlias(const uint8_t *port, const uint8_t *alias, uint8_t loop, int fd);
int removeFCAlias(const uint8_t *port, const uint8_t *alias, int fd);
int activateFCAlias(const uint8_t *port, const uint8_t *alias, int fd);
int deactivateFCAlias(const uint8_t *port, const uint8_t *alias, int fd);

// --- Queries -----------------------------------------------------------------------------------------
// 106: the number of entries of an initiator, or -1.
int io_fc_get_initiator_num(const uint8_t *initiator);
// Entries of an initiator (292 bytes each, passed through unread), malloc'ed; the caller frees.
struct FCInitiatorList {
    int count;
    uint8_t *entries_val;
};
// 106 then 107: 0 with the list filled (count 0 leaves it empty), or -1.
int io_fc_get_initiator_info(FCInitiatorList *list, const uint8_t *initiator);
// 126: the number of name-server entries of a port, or -1.
int io_fc_get_sns_count(const uint8_t *port, int fd);
// 127 for n entries of 16 bytes into buffer; *total gets the core's total. n; n itself when it is 0 or
// less (nothing sent); -1; -2004 for the core's 2004.
int io_fc_get_sns(const uint8_t *port, uint8_t *buffer, int n, int *total, int fd);
// Count, then the entries into a new array (freed by the caller), kept only when the answer equals the
// count. 0 (a null list and count 0 when the port has none); the count's result when it is below 0;
// FC_SNS_NULL_OUTPUT; FC_SNS_NO_MEMORY; -2004; FC_SNS_SHORT for any other failure.
int io_fc_get_sns_info(const uint8_t *port, uint8_t **entries, int *count, int *total);
