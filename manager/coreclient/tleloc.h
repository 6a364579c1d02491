// Where the emulation keeps each virtual tape, brought into the configuration: the VIDs of every tape
// it holds, the library holding one tape, a tape's location in the dynamic configuration, every tape's
// location and every drive's compression copied into a DynamicInfo (in memory only: the caller holds
// the dynamic-configuration lock and writes it), and moving a tape to the place its configuration
// gives it. Descriptor convention of conf_fd.h. Without a configured repository the gather, the
// location look-up and the location refresh do nothing and answer 0.
#pragma once

#include "qlnxml.h"
#include "qxutil.h"

inline constexpr uint32_t TLE_ERR_MOVE_NO_REPOSITORY = 0x80001300u;
inline constexpr uint32_t TLE_ERR_MOVE_BAD_PARENT = 0x80001600u;

// A tree of tape VIDs: the keys are the VIDs themselves (no storage behind them).
rbtree *tleNewTapeVIDTree();
// Inserts every tape VID of the vault and of the configuration's libraries: the number of failed
// insertions; -1 when the device cannot be opened.
int tleGatherTapeVIDList(Tessel *tessel, rbtree *tree, int fd);
int tleIsTapeVIDInList(rbtree *tree, int vid);
// The loaded library holding the tape, else the repository VID (0 without one).
int tleGetVTapeLocationVID(Tessel *tessel, VirtualDev *tape, int fd);
// The tape's location VID in the dynamic configuration; -1 when unreadable or absent; 0 without an
// argument.
int tleGetDXMLVTapeLocationVID(Tessel *tessel, VirtualDev *tape);
// 0; -1 when the device cannot be opened.
int tleUpdateTapeLocation(Tessel *tessel, DynamicInfo *info, int fd);
int tle_update_vdrive_compression(Tessel *tessel, DynamicInfo *info, int fd);
// The move's result word; 0 with nothing to move; 0x80001300 without parent or repository; 0x80001600
// for a parent of another type.
int tleMoveTape(Tessel *tessel, VirtualDev *tape, int slot, int fd);
