// SAN clients in the running core: a client's access to its virtual devices (management codes 4 and 5)
// with its Fibre Channel side (initiator WWPNs, client options, per-pair device assignments of its
// FCDev entries, fc_wwpn.h), the attachment of every client of one device, and the core's small
// service requests (write cache, Fibre Channel disk reset, attached clients, health check), the
// host/repository cache of the object repository and the limit on concurrent NAS file-system checks.
//
// Descriptor convention of coreclient.h. Results are those each operation names; the first failure
// wins where several steps are tried, and nothing sent before a failure is undone.
//
// Thread safety: init_obj_repository shares its cache under rep_list_mut; the others keep no state.
// A configuration is used by one thread at a time.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// Results of the client operations.
inline constexpr int SANCLIENT_ADD_FAILED = -4;
inline constexpr int SANCLIENT_REMOVE_FAILED = -5;
inline constexpr int SANCLIENT_WWPN_ASSIGN_FAILED = -109;
inline constexpr int SANCLIENT_WWPN_UNASSIGN_FAILED = -110;
inline constexpr int SANCLIENT_OPTION_FAILED = -108;
inline constexpr int SANCLIENT_DEVICE_ASSIGN_FAILED = -102;
inline constexpr int SANCLIENT_DEVICE_UNASSIGN_FAILED = -103;

// --- One client ----------------------------------------------------------------------------------------
// Code 4 {vid, 1, id, attribute} for every assignment whose device is loaded, not a replica held for
// another client's server and not in Stillpoint rollback; with fcEnabled the client's WWPNs, its
// options (fcClient only) and its loaded FCDev entries. 0, -4, -109, -108, -102; -1 for a null
// configuration or client.
int addSANClient(Tessel *tessel, SANClient *client, int fd);
// addSANClient for the client named like the server (without regard to case); -1 when there is none.
int addLocalClient(Tessel *tessel, int fd);
// Code 5 for every assignment, then with fcEnabled request 110 per initiator and the FCDev entries'
// unassignment: 0, -5, -110, -103 (every step tried).
int removeSANClient(Tessel *tessel, SANClient *client, int fd);
int removeLocalClient(Tessel *tessel, int fd);
// The Fibre Channel side alone. Add: -1 for a null configuration or a client that is not an FC
// client; 0 at once without fcEnabled; -109; -102. Remove: 0, -110, -103.
int addFibreChannelSANClient(Tessel *tessel, SANClient *client, int fd);
int removeFibreChannelSANClient(Tessel *tessel, SANClient *client, int fd);
// Adapters of mode 1 or 2 into their mode (unless skipModes), then every client's Fibre Channel side:
// 0; -1 for a null configuration. The file forms read the configuration and open the node: -1 when
// either fails. The removal leaves the server's own client alone.
int _addFibreChannelResource(Tessel *tessel, int skipModes, int fd);
int addFibreChannelResource(const char *confFile, int skipModes);
int removeFibreChannelResource(const char *confFile);
// The client that stands for any initiator: attached as a SAN client and then over Fibre Channel, or
// the reverse. -1 without one or when the node cannot be opened.
int addGenericFCClient(Tessel *tessel, int fd);
int removeGenericFCClient(Tessel *tessel, int fd);
// Every client of one device: 0; -4 (the walk goes on); -1 for a device not in the configuration, not
// loaded or in Stillpoint rollback, or when the node cannot be opened; -109, -108, -102 at once.
int _addSANClientByVID(Tessel *tessel, int vid, int fd);
int addSANClientByVID(Tessel *tessel, int vid);

// --- Service requests ----------------------------------------------------------------------------------
// Request 30 of /dev/bvdev/kqscsi into the caller's 12-byte record: 0 or -1.
int io_dudizid_health_check(void *record);
// 58 {vid, 1|0}: 0 or -58.
int setWriteCacheEnabled(int vid, int enable, int fd);
// 123 {target WWPN, 8 bytes}: 0 or -1 (also for a WWPN text that is not 16 hexadecimal digits).
int io_fc_reset_disk(const char *targetWwpn);
// Code 11: 1 when a listed client of the device is attached; else 0 (also on failure); -1 when the
// node cannot be opened.
int isClientConnected(int vid, int fd);
// The VID of host's tape library repository when the core has it loaded, else -1. The host names a
// configuration folder under <home>/etc: a name that is empty, longer than 255 characters, "." or
// "..", or holds a character other than letters, digits, '-', '_' and '.' answers -1 and reads
// nothing. The configuration is read once per host and cached. cmd, when given, receives
// exec_mgtcmd's address.
typedef int (*MgtCmdFn)(int code, void *record, int length);
int init_obj_repository(const char *host, MgtCmdFn *cmd);
// -1 when the dynamic configuration is null, or when more NAS devices are in a file-system check
// (state 7 to 12) than the NAS configuration's limit (above 0) allows; else 0.
int checkMaxFscking(VirtualDev *vdev, DynamicInfo *dynamic, const char *nasConfFile);
