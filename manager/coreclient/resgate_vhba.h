// The server's own use of its virtual libraries and drives: the devices marked for local use are
// presented on the virtual HBA (SCSI host 32, channel 0, the id and LUN of their settings). These
// calls start the SCSI layer's requests, so they live in resgate_fc (manager/), above subsystems 6 and 7.
#pragma once

#include "qlnxml.h"

inline constexpr int VHBA_HOST = 32;
inline constexpr int VHBA_CHANNEL = 0;

// add_scsi (or remove_scsi) for every virtual drive (type 21) and library (type 20) whose settings are
// marked for local use; failures are traced. -1 always.
int proc_add_qlnhba_devices(Tessel *tessel);
int proc_remove_qlnhba_devices(Tessel *tessel);
// Reserves the marked devices in the emulation and, when there are any, rescans the virtual HBA for
// them (confFile and dynFile passed through to the rescan): the rescan's result, else the emulation's.
int reserveResForVTLLocalSystem(Tessel *tessel, const char *confFile, const char *dynFile);
// Releases the devices no longer reserved: the emulation's result.
int unreserveResForVTLLocalSystem(Tessel *tessel);
