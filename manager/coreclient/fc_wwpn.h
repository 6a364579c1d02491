// The WWPN assignment model: a client's Fibre Channel device entry (FCDev) of the stored configuration
// turned into the core's state, the client's attachment to the device (management codes 4 and 5) and
// one device assignment per (initiator, target) pair (configuration requests 102 and 103).
//
// Target expansion of an entry whose targetWwpn is "*" (compared exactly), over the configuration's
// adapters in order:
//   takeover rule (the configuration is not this server's, isLocalTessel 0, while a whole
//   configuration loads, isResLoading 1): the adapter's passWwpn when not empty, then for an
//   alias-capable adapter every non-empty entry of its StandbyAliasWWPNList;
//   normal rule: for an alias-capable adapter every non-empty entry of its AliasWWPNList, for any
//   other adapter in mode 2 its wwpn.
// Initiators: the explicit initiatorWwpn, else every WWPN of the client. Pairs initiator-major.
// A WWPN text that is not 16 hexadecimal digits is never sent: the pair fails (traced with the text).
//
// Thread safety: the calls keep no state; a configuration is used by one thread at a time.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// The access attribute of management codes 4 and 5 and of request 102: 1 -> 0, 2 -> 0x402, 3 and 4 ->
// 2, any other -> 0x402. Removal always uses FC_ATTR_REMOVE.
inline constexpr int FC_ATTR_READONLY = 0;
inline constexpr int FC_ATTR_SHARED = 2;
inline constexpr int FC_ATTR_EXCLUSIVE = 0x402;
inline constexpr int FC_ATTR_REMOVE = FC_ATTR_EXCLUSIVE;
int access2attrib(int access);
// "access_READONLY", "access_WRITE", "access_WRITEORREAD", "access_WRITENONEXCL", "access_Unknown".
const char *access2str(int access);
// module begins "mpt" or "qla" (case-sensitive) and maxAliasCount > 0.
int isAliasCapable(const PhysicalAdapter *adapter);
// The first address text of a failover server, or null.
const char *fcFailoverAddress(const FailoverServer *server);

// A list of pairs of owned texts; room 16, growing by 16.
struct WWPNPair {
    char *initiator;
    char *target;
};
struct WWPNPairList {
    int count;
    WWPNPair **pairs;
};
inline constexpr int WWPN_PAIR_LIST_STEP = 16;
// Makes room for one more pair and allocates it (texts null): the pair, or null without memory.
WWPNPair *reallocWWPNPairList(WWPNPairList *list);
void freeWWPNPairList(WWPNPairList *list);

// The byte-form pair list: circular, doubly linked, with a head node (next = prev = head when empty).
struct BinWWPNNode {
    BinWWPNNode *next, *prev;
    uint8_t initiator[8];
    uint8_t target[8];
};
void init_bin_wwpn_list(BinWWPNNode *head);
// Converts both texts and appends a node: 0; -12 without memory; -22 for a text that is not a WWPN.
int bin_wwpn_for_target(BinWWPNNode *head, const char *initiator, const char *target);
// Frees every node but the head, which is left empty.
void free_bin_wwpn_list(BinWWPNNode *head);
// "<I:" 16 upper-case digits "-T:" 16 digits ">" and a NUL: 39 characters into buffer (room 40).
inline constexpr int BIN_WWPN_STR_LEN = 39;
char *bin_wwpn2str(const BinWWPNNode *node, char *buffer);
// Every pair of an entry (takeover or normal rule) into head: 0, or bin_wwpn_for_target's failure.
int build_wwpn_for_client(Tessel *tessel, const SANClient *client, const FCDev *fcdev, BinWWPNNode *head);

// The pairs of one entry by the normal rule; null when the client has no initiator WWPNs or memory
// runs out. The caller frees it with freeWWPNPairList and free.
WWPNPairList *_fcGetAssignedWWPNList(Tessel *tessel, const SANClient *client, const FCDev *fcdev);
// Whether both texts of pair equal both texts of one of list's pairs.
int is_wwpn_map_in_the_list(const WWPNPair *pair, const WWPNPairList *list);
// out gets copies of the pairs of from not in other: 0 (also for a null or empty from), -1 null out,
// -2 no room, -3 a pair not copied.
int get_diff_wwpn_map(const WWPNPairList *from, const WWPNPairList *other, WWPNPairList *out);

// One entry into the core: by difference when oldTessel has the client's entry for the device, else
// code 4 and request 102 per pair (every pair tried; the first non-zero result, else 0). -4 for a
// null configuration or a VID it lacks, or a failed code 4.
int _fcAssignDeviceInfo(Tessel *oldTessel, Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd);
// Old pairs not in the new list removed (103, stop at the first failure), new ones added (102, only
// when no removal failed); a changed LUN, or an entry missing on one side, replaces every pair. -1
// when neither side has the entry; else the last command's result (0 when none was sent).
int _fcUpdateAssginedWWPNs(Tessel *oldTessel, Tessel *newTessel, int clientId, int vid, int fd);
// 103 per pair (the first non-zero result kept), then code 5; its failure gives -5 unless a result is
// set already or its errno is EINVAL.
int _fcUnassignDeviceInfo(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd);
// All or nothing for management requests: -22 for a null argument, -2 for a VID not in the
// configuration, -errno of the open or of the first refused pair, after which every pair assigned here
// is removed again; 0.
int io_assign_fc_wwpn(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd);
// 103 per pair, going on after failures: -errno of the first failure, else 0 (the same checks).
int io_unassign_fc_wwpn(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd);

// A target port (8 bytes) given to, or taken from, every Fibre Channel client entry whose targetWwpn
// is "*": 102 (LUN, attribute 0) or 103 per initiator. The last command's result (0 none); -1 when
// the node cannot be opened; FC_NO_CONFIGURATION for a null configuration.
inline constexpr int FC_NO_CONFIGURATION = int(0x80020200u);
int _fcAssignTargetToAllClients(Tessel *tessel, const uint8_t *target, int fd);
int _fcUnassignTargetFromAllClients(Tessel *tessel, const uint8_t *target, int fd);

// 114 for the entry's initiator(s): the first non-zero result.
int _fcDetachDevice(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd);
// Every entry of the client: -1 null argument, 0 when fcEnabled is clear, -114 on a failure.
int _fcDetachClient(Tessel *tessel, const SANClient *client, int fd);
