// The iSCSI part of the I/O-core management client: the stored configuration's iSCSI targets, their
// virtual devices and LUNs, and each SAN client's initiators, turned into commands of the iSCSI
// target module behind /dev/bvdev/kbvconf (requests 150 to 158) and into the client access of the
// virtual devices (management codes 4 and 5).
//
// Layers, lowest first:
//   commands    one module command or one client-access change per call; each opens the node with
//               openRetry, sends once and closes. A failing module command answers minus its
//               number; a required text that is missing answers the same without sending anything.
//   client ops  one client's or one target's whole state, built only from the commands.
//   load/update the whole configuration, and one client from an old configuration to a new one, with
//               the undo of what an update had already done when it fails.
//
// Addressing of a client's initiators by initiatorType: stationary (2) one initiator per entry of
// `initiators`, targets assigned per entry name; mobile (1) one initiator without a name, targets
// assigned to the whole `users` text; public (3) one initiator without a name, assignments with an
// empty name. The module name of a target is `fullName` when it is not empty, else `name`.
//
// Thread safety: no state is kept; a configuration is used by one thread at a time. The caller keeps
// ownership of every configuration and record passed in.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// Result codes of the client operations (32-bit, passed on by the management daemon).
inline constexpr int ISCSI_ERR_PROPERTIES = int(0x80331001u);  // properties or an initiator entry missing
inline constexpr int ISCSI_ERR_VDEV_ENTRY = int(0x80331002u);  // a target's device entry missing
inline constexpr int ISCSI_ERR_INITIATOR = int(0x80331003u);   // an initiator could not be set
inline constexpr int ISCSI_ERR_TARGET = int(0x80331004u);      // a target could not be set, or is missing
inline constexpr int ISCSI_ERR_DEV_ASSIGN = int(0x80331005u);  // a device could not be assigned to a target
inline constexpr int ISCSI_ERR_CLIENT_VDEV = int(0x80331006u); // client not added to / removed from a device
inline constexpr int ISCSI_ERR_TARGET_INIT = int(0x80331007u); // a target could not be assigned to an initiator

// Stored initiator types and the type words sent.
enum { ISCSI_TYPE_MOBILE = 1, ISCSI_TYPE_STATIONARY = 2, ISCSI_TYPE_PUBLIC = 3 };

// --- Commands ----------------------------------------------------------------------------------------
// The type word of a stored type byte: 1, 2, 3 as they are, any other 2.
int _getInitiatorType(int stored);
// The attribute word of an access mode: 1 -> 0, 2 -> 0x402, 3 and 4 -> 2, any other -> 0x402.
int _getDevAccessAttr(int access);

// 0; -1 when the node cannot be opened; minus the command number when the command fails or a required
// text is missing (nothing sent then). An absent optional text leaves its field all zero.
int iscsiSetServerParameters(int port);
int iscsiSetTarget(int clientID, const char *targetName, const char *ipAddress);  // name and address required
int iscsiSetInitiator(int clientID, const char *initiatorName, int type, int8_t option, const char *users);
int iscsiAssignDevToTarget(int vid, const char *targetName, int lun, int access);  // name required
int iscsiUnassignDevFromTarget(int vid, const char *targetName);                   // name required
int iscsiAssignTargetToInitiator(const char *initiatorName, const char *targetName, int type);
int iscsiUnassignTargetFromInitiator(const char *initiatorName, const char *targetName, int type);
int iscsiRemoveInitiator(const char *initiatorName, int type);
int iscsiRemoveTarget(const char *targetName);  // name required
// Client access of one device (codes 4 and 5); the access mode is converted inside.
// Add: 0, or -1 for every failure. Delete: 0 (also when the core answers EINVAL: no such access),
// -1 no memory, -2 node not opened, -3 the command failed.
int iscsiAddClientToVdev(int vid, int8_t access, int clientID);
int iscsiDeleteClientFromVdev(int vid, int8_t access, int clientID);

// --- Client operations -------------------------------------------------------------------------------
// Everything one client needs: its access to its targets' devices, its initiators and their target
// assignments. 0, -1 (no configuration or client) or a result code; the first failure ends it and
// nothing done before is undone.
int iscsiSetModuleByISCSIProperties(Tessel *tessel, int clientID);
// Takes one client's initiators and their assignments out (not its device access). 0 or -1.
int iscsiRemoveByISCSIProperties(Tessel *tessel, int clientID);
// One target to all of a client's initiators: 0, -1, ISCSI_ERR_PROPERTIES or ISCSI_ERR_TARGET_INIT
// (a stationary client's earlier assignments undone).
int assignTargetToClient(Tessel *tessel, SANClient *client, int targetID);
// The reverse; single failures are traced. 0 or -1.
int unassignTargetFromClient(Tessel *tessel, SANClient *client, int targetID);
// Every target of a stationary client from one initiator name. 0 or -1.
int unassignTargetsFromInitiator(Tessel *tessel, SANClient *client, const char *initiatorName);
// Unloads the whole iSCSI configuration: clients, then targets. 0 or -1.
int iscsiRemoveFromModule(Tessel *tessel);
// Applies the changed properties of one target: 0, -1, iscsiSetTarget's result, ISCSI_ERR_TARGET or
// ISCSI_ERR_DEV_ASSIGN.
int iscsiUpdateTargetProperties(Tessel *newTessel, Tessel *oldTessel, int targetID);

// --- Load and update ---------------------------------------------------------------------------------
// Loads every target, device and client. 0, -1, ISCSI_ERR_TARGET or ISCSI_ERR_DEV_ASSIGN (the load
// stops there and keeps what it set).
int iscsiInitModule(Tessel *tessel);
// Brings one client from the old configuration to the new one in five phases; a failure in the first
// three undoes what the update did. 0, -1 or a result code.
int iscsiUpdateModuleBySANClientID(Tessel *newTessel, Tessel *oldTessel, int clientID);

// Helpers of the update (exported for its tests).
// The target has the device.
int doesTargetHaveVdev(Tessel *tessel, int targetID, int vid);
// The name is in the user list (exact comparison).
int isUserListed(char **list, int count, const char *name);
// 1 when the two properties' user lists differ, else 0; both lists are freed inside.
int doesUsersNeedUpdate(const ISCSIProperties *a, const ISCSIProperties *b);
