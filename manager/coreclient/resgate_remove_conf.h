// Taking a whole stored configuration out of the running core: its SAN clients, the Fibre Channel
// target mode of its ports, its virtual devices, a partner's id range, its iSCSI module entries and
// the virtual HBA's SCSI devices. The last starts the SCSI layer's removal, so these calls live in
// resgate_fc (manager/), above subsystems 6 and 7.
#pragma once

// Device-type masks of the devices a removal takes out (qlnxml_masks.h).
inline constexpr int REMOVE_MASK_PARTNER = 0x7da1f;
inline constexpr int REMOVE_MASK_OWN_NAS = 0x7ffff;
inline constexpr int REMOVE_MASK_OWN = 0x7fa1f;
// The notice number of a partner's configuration removed on failback.
inline constexpr int REMOVE_PRIMARY_NOTICE = 507935;

// partner 0: the server's own configuration, 1: a partner's taken-over one. Every client and device
// is tried; the first non-zero status is the answer; -1 when the file does not read or the node does
// not open (the busy flag is lowered again then). The library's busy and loading flags are raised
// while the clients and devices are removed.
int removeIOResource(const char *confFile, int partner);
// The management FIFO's notice "removePrimary <file> 507935", then removeIOResource(file, 1).
void removePrimary(const char *confFile);
