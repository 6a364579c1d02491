// The failover records of a disk label and the quorum disk of a failover pair.
//
// Records on any labelled disk (label type 1 or 2 first; the common road of bvpart_road.h; label codes
// of bvpart.h):
//   - the failover state byte, byte 511 of the header sector: set and read; nothing else in the sector
//     changes (the failover monitor uses 1 normal, 3 primary down, 4 takeover request, 5 confirm);
//   - the quorum GUID, the header's `qguid` attribute (an attribute edit: byte 511 becomes 0);
//   - the failover area, sectors start = header LBA + 10241 up to, not including, end =
//     dataStartAtSectorNo (bounded by the disk); end <= start is a label of an earlier layout without
//     one (0x80000006), as is a header without a readable dataStartAtSectorNo;
//   - the configuration package in that area: a little-endian 32-bit length that counts itself, then
//     the contents, the last sector zero-padded; a reset area holds length 0 and 508 bytes of 55h.
//
// Store: the package's first word must equal its length (at least 4), else 0x80000006 before the
// device is touched; with n = ceil(length / 512) the store is refused (0x80000003, nothing written)
// when end <= start + n, so a package never fills the area to its last sector. The sectors after the
// first are written before the first, which holds the length word: a store that fails or is cut short
// leaves the old length word (over a body that may be mixed; the package carries its own check).
// Read: a stored length above the buffer size answers 0x80000003; otherwise the buffer is filled from
// the area's start, length word included, and never from beyond the area (the rest stays zero). The
// size query answers the stored length, or 0 when it exceeds (end - start + 1) x 512 bytes.
//
// Quorum level, for the failover monitor (always label type 1 and the GUID family): the quorum disk is
// the primary (side 0) or secondary (side not 0) quorum entry of this server's stored configuration.
// Result codes are the 32-bit label patterns: callers compare them unsigned (read as int they are
// negative). No lock guards the records: the two servers reach the disk from different machines and
// each operation is one read of a sector followed by one write of it.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

inline constexpr uint32_t BVPART_FAILOVER_OFFSET = 10241;  // sectors from the header to the failover area

// Address family.
int SetFailOverStateFromBrevanPartitionHdr(int type, const SCSIAddress *addr, int state);
// The state byte (0 to 255) or a code.
int GetFailOverStateFromBrevanPartitionHdr(int type, const SCSIAddress *addr);
// The `qguid` text (BVPART_GUID_TEXT_LEN bytes, emptied first); 0x80000006 when the header has none.
int GetQuorumGUID(int type, const SCSIAddress *addr, char *guid);
// Inserts (in front of owner=) or replaces `qguid`; a GUID that is no UUID text answers 0x80000002.
int UpdateQuorumGUID(int type, const SCSIAddress *addr, const char *guid);
// The area [*start, *end) and the device handle (any output may be null).
int GetFailOverConfigRange(int type, const SCSIAddress *addr, uint32_t *handle, uint32_t *start,
                           uint32_t *end);
int GetFailOverConfigFromBrevanPartition(int type, const SCSIAddress *addr, void *buf, uint32_t size);
// The stored length in *len (0 first).
int GetFailOverConfigSizeFromBrevanPartition(int type, const SCSIAddress *addr, uint32_t *len);
int StoreFailOverConfigToBrevanPartition(int type, const SCSIAddress *addr, const void *package,
                                         uint32_t len);
int ResetFailOverConfigSizeFromBrevanPartition(int type, const SCSIAddress *addr);

// GUID family. The state and package operations take the disk's GUID as text (32 hex digits, dashes
// between pairs allowed; anything else answers 0x80000002), the quorum-GUID and range operations its
// 16 bytes.
int SetFailOverStateFromBrevanPartitionHdr_guid(int type, const char *disk, int state);
int GetFailOverStateFromBrevanPartitionHdr_guid(int type, const char *disk);
int GetQuorumGUID_guid(int type, const uint8_t *disk, char *guid);
int UpdateQuorumGUID_guid(int type, const uint8_t *disk, const char *guid);
int GetFailOverConfigRange_guid(int type, const uint8_t *disk, uint32_t *start, uint32_t *end);
int GetFailOverConfigFromBrevanPartition_guid(int type, const char *disk, void *buf, uint32_t size);
int GetFailOverConfigSizeFromBrevanPartition_guid(int type, const char *disk, uint32_t *len);
int StoreFailOverConfigToBrevanPartition_guid(int type, const char *disk, const void *package, uint32_t len);
int ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID(int type, const char *disk);

// Quorum level. chooseQuanrumDiskGuid copies at most 36 characters of the chosen entry's GUID into out
// (callers pass a zeroed buffer of 64 bytes) and answers 1 when there is one, else 0 (no configuration,
// no entry, an empty GUID). host is not read: only this server's own configuration is asked.
int chooseQuanrumDiskGuid(const char *host, char *out, int side);
// The state byte of the disk, or the code when it cannot be read.
int CheckQuorumDiskAccess(const char *guid);
// CheckQuorumDiskAccess with every answer above 255 (every code) turned into 255.
int GetFailOverStatefromStorageEx(const char *guid);
// -1 when no quorum disk is configured.
int GetFailOverStatefromStorage(const char *host, int side);
// 0 for every record answer below 256, else that answer.
int SetFailOverStateToStorageEx(const char *guid, int state);
int SetFailOverStateToStorage(const char *host, int state, int side);
// The read's answer, or -1 when no quorum disk is configured.
int GetFailOverConfigfromStorageEx(const char *host, void *buf, uint32_t size, int side);
// The package length on the primary-entry quorum disk in *len (0 after a failed read, untouched when no
// quorum disk is configured); always answers 0.
int GetFailOverConfigSizefromStorageEx(const char *host, uint32_t *len);
// 0 for a stored package, the code of a failed store, -1 when no quorum disk is configured; the
// fourth argument is not read.
int SetFailOverConfigToStorageEx(const char *host, const void *package, uint32_t len, int unused, int side);
