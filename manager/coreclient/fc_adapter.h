// The Fibre Channel facts of the configuration's adapters kept in step with the core's target driver:
// each port's WWPN and mode, its loop address and alias room, the remembered identities of each port
// (AdapterWWPNList) that recognise a port after a standby or takeover role changed its WWPN; the
// resynchronisation of QLogic ports; and the active path of a back-end device from the core's alias
// manager. Configuration changes are made in memory only; the caller writes the configuration.
// WWPN texts made here are 16 lower-case hex digits; texts are compared exactly.
//
// Thread safety: no state between calls; a configuration is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml.h"

// Rooms of the lists grown here.
inline constexpr int FC_ADAPTER_STEP = 10;
inline constexpr int FC_ADAPTER_WWPN_STEP = 8;

// The number of changes made from the target-port list (0: none, fcEnabled clear, the list not read,
// no memory). Ports of adapters the list does not name lose their three WWPN texts (not counted).
int updateAdapterFCInfo(Tessel *tessel);
// The remembered identities rebuilt from the adapters that have a WWPN: 0, or -1 (null, fcEnabled
// clear, no memory).
int rebuildAdapterWWPNList(Tessel *tessel);
// Request 138 for an adapter with a WWPN: alpa = " %02x" of the loop byte, maxAliasCount from the
// answer. 0 (also without a WWPN); -1 when the node cannot be opened, the WWPN text is not one or the
// request fails.
int fill_adapter_alpa(PhysicalAdapter *adapter, int fd);
// fill_adapter_alpa for every adapter on one descriptor: 0, or -1 (null, the node not opened).
int fill_fc_alpa(Tessel *tessel, int fd);
// Request 135 for every adapter numbered within [first, last] (first -1 or first > last: every SCSI
// host adapter) whose info holds "QLogic", then one pause of 1.5 s when any was sent. The last
// request's result (0 none, also with fcEnabled clear), -1 for a null configuration or a node that
// cannot be opened. (In library resgate_fc.)
int resyncFibreChannel(Tessel *tessel, int first, int last);

// Management code 15's record of one device's active paths.
inline constexpr int FC_ALIAS_CODE = 15;
inline constexpr size_t FC_ALIAS_RECORD_LEN = 10856;
inline constexpr uint8_t FC_ALIAS_ACTIVE_PATH = 0xFB;
inline constexpr size_t FC_ALIAS_GUID_AT = 5;
inline constexpr size_t FC_ALIAS_COUNT_AT = 612;
inline constexpr size_t FC_ALIAS_PATHS_AT = 616;
inline constexpr uint32_t FC_ALIAS_MAX_PATHS = 512;
// The record the alias manager filled for the device of guid (malloc'ed, the caller frees it), or
// null: a failed query, a null guid, an answer that claims more than 512 paths. The node is opened
// and closed by the descriptor convention although the query goes through the command IPC.
uint8_t *getActiveAliasPath(const char *guid, int fd);
