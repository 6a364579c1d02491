// Small services of the disk-label code: which result codes deserve a retry on another path, the
// cylinder-head-sector arithmetic of PC partition tables, little-endian stores, 64 KB rounding, the
// geometry and partition-table re-read of a block device, the pass-through node's transfer limit, GUID
// texts, identifier texts and the CRC-32.
//
// All helpers are re-entrant and keep no state. re_read_partition blocks its caller 2 to 4 seconds (on
// the clock seam).
#pragma once

#include <cstdint>

// 1 for the codes 0x80000000 to 0x80000005 (worth another path), 0 for every other value.
int IsSCSIRetryNeed(int code);

// Converts text into count bytes, two hex digits (either case) a byte, '-' skipped; stops at the end
// of the text or the first other character, the bytes not reached become 0. Answers dest.
uint8_t *GUIDmemcpyHex(uint8_t *dest, const char *text, int count);
// A GUID text as the console entry points take it: exactly 32 hex digits, '-' only between pairs.
// true and the 16 bytes in out, or false (out untouched).
bool guid_text_to_bytes(const char *text, uint8_t *out);

// Disk geometry: cylinder size in sectors, heads, sectors per track, cylinders.
struct DiskGeometry {
    uint32_t cylinderSize, heads, sectors, cylinders;
};
// A partition-table CHS triple: head; sector in bits 0-5 with cylinder bits 8-9 in bits 6-7; cylinder
// bits 0-7. And its unpacked form.
struct CHS {
    uint8_t head, sector, cylinder;
};
struct LongCHS {
    uint32_t head, sector, cylinder;
};

// The default geometry (64 heads, 32 sectors, cylinder size 2048, cylinders = sectors / 2048), then,
// when name is a block device that answers HDIO_GETGEO with heads and sectors, its geometry. Answers 0.
int get_cylindersize(const char *name, DiskGeometry *geometry, uint32_t sector_count);
// Syncs, waits 2 s and asks the block device to re-read its partition table (once more after a
// failure). Failures are traced, not reported.
void re_read_partition(const char *name);
// The address of an open SCSI device node into the outputs (zeroed first): 0, or 1 when a request fails.
int retrieve_ACSL(int fd, int reserved, int *host, int *channel, int *id, int *lun);
// No disk counts as reserved: 0.
int Reserved_Disk(uint32_t handle);
// Device handles hold no descriptor: nothing to do.
void close_sg_deviceX(uint32_t handle);
// Sectors per pass-through request: (the node's maximum-transfer answer - 104) / 512, from 128 to 2048;
// 128 when the node cannot be opened or asked. Asks the node on every call.
int get_max_sector_count();

// Arithmetic.
uint32_t roundSectorsTo64KBoundary(uint32_t sectors);
void store4_little_endian(void *dest, uint32_t value);
uint32_t get_little_endian(const void *src);
LongCHS ulong_to_longchs(uint32_t lba, const DiskGeometry *g);
CHS longchs_to_chs(LongCHS chs, const DiskGeometry *g);
CHS ulong_to_chs(uint32_t lba, const DiskGeometry *g);
LongCHS chs_to_longchs(CHS chs);
uint32_t longchs_to_ulong(LongCHS chs, const DiskGeometry *g);
uint32_t chs_to_ulong(CHS chs, const DiskGeometry *g);
int is_equal_chs(CHS a, CHS b);

// Texts.
// The host name up to its first '.' into buffer (256 bytes); empty when it cannot be had.
void getNodeNameEx(char *buffer);
// In place: each of len characters that is '<', '>', '"', '&', '\'' or outside 0x20-0x7E becomes '_'.
void AdjStr(char *text, int len);
// Copies len characters, each of AdjStr's set as two lower-case hex digits; dest has room for 2 x len
// + 1 and is NUL-terminated.
void AdjStr2(const char *src, char *dest, int len);
// Every byte as two lower-case hex digits; dest has room for 2 x len + 1.
void AdjStr3(const uint8_t *src, char *dest, int len);
// An identifier text into out (64 bytes): kind 'W' "W" and every byte in hex; 'S' and 'V' the letter,
// the prefix, then at most 63 bytes, letters and digits as they are and others in hex; kind 0 the
// prefix and the bytes so; any other kind, or len of 0 or less, an empty text. Cut to 63 characters.
// Answers the text's length.
int convertID(int kind, const char *prefix, int len, const uint8_t *bytes, char *out);
// The CRC-32 (reflected table 0xEDB88320) from start over len bytes, no final inversion; stored in
// *out and answered.
uint32_t Crc32(uint32_t start, uint32_t len, const void *buf, uint32_t *out);
