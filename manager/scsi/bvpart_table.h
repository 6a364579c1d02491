// The segment table of a disk label: the text of the disk's segment list (printed and parsed by the
// configuration library, qlnxml_segtable.h), stored here as opaque bytes from header LBA + 1 on, at most
// 0x500000 bytes (10240 sectors), its byte length in the header's `size` attribute.
//
// Every operation takes the label type (1 or 2) first, runs the common road (bvpart_road.h) and answers
// 0 or a label code (bvpart.h). Lengths are byte counts.
//
// Guarded write (WriteBrevanSegmentTableEx), in this order, nothing written before step 7:
//   1. type (0x80000002), length at most 0x500000 (0x80000003), expected GUID text and sector count
//      given (0x80000006); a null buffer with a length answers 0x80000002;
//   2. probe (0x80000002), recognise (0x80000005; 0x80000006 for a table that does not fit the disk),
//      read the header (0x80000004);
//   3. the disk's sector count equals the expected one, else 0x8000000A;
//   4. the header's GUID equals the expected text without regard to case, else 0x8000000A (none: 6);
//   5. the change-token guard (updateBrevanChecksum): any refusal answers 0x80000006;
//   6. `size` set to the length (0x80000006), byte 511 (the failover state) set to 0;
//   7. the text written from header LBA + 1, then the header sector (0x80000004 for either).
// The text goes first so that a failed or interrupted write leaves the old header: its `size` and token
// are changed only once every byte they describe is on the disk. The old and the new text share the
// area, so a write that stops part-way leaves the old header over a text that may be torn; the table
// text's own end line (qlnxml_segtable.h) makes such a text parse to nothing rather than to a mix.
// WriteBrevanSegmentTable runs steps 1 (without the GUID and count), 2, 6 and 7. Erasing sets `size`
// to 0 and byte 511 to 0 in one header write; the text stays on the disk.
//
// Read (ReadBrevanPartitionTableEx): the header sector goes to the caller's 512 bytes; an expected
// sector count other than 0 and an expected GUID other than null are checked as in the write (8000000A);
// a `size` above the output's size answers 0x80000003 with the length given; a `size` of 0 answers 0
// with nothing read (the output untouched); otherwise the output's first byte is set to NUL and `size`
// bytes are read into it (not NUL-terminated: the caller uses the length).
//
// No lock is taken: the change token detects only a writer that changed the table before the header
// was read.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

// Address family.
int WriteBrevanSegmentTableEx(int type, const SCSIAddress *addr, const char *guid, uint32_t sectors,
                              const void *buf, uint32_t len, const char *expected, const char *token);
int WriteBrevanSegmentTable(int type, const SCSIAddress *addr, const void *buf, uint32_t len);
int ReadBrevanPartitionTableEx(int type, const SCSIAddress *addr, const char *guid, uint32_t sectors,
                               void *header, void *table, uint32_t table_size, uint32_t *len);
int ReadBrevanPartitionTable(int type, const SCSIAddress *addr, void *header, void *table,
                             uint32_t table_size, uint32_t *len);
// The stored length in *len (0 first).
int GetBrevanSegmentTableSize(int type, const SCSIAddress *addr, uint32_t *len);
int EraseBrevanSegmentTable(int type, const SCSIAddress *addr);

// GUID family (the disk's 16-byte GUID).
int WriteBrevanSegmentTableEx_guid(int type, const uint8_t *disk, const char *guid, uint32_t sectors,
                                   const void *buf, uint32_t len, const char *expected, const char *token);
int WriteBrevanSegmentTable_guid(int type, const uint8_t *disk, const void *buf, uint32_t len);
int ReadBrevanPartitionTableEx_guid(int type, const uint8_t *disk, const char *guid, uint32_t sectors,
                                    void *header, void *table, uint32_t table_size, uint32_t *len);
int GetBrevanSegmentTableSize_guid(int type, const uint8_t *disk, uint32_t *len);
int EraseBrevanSegmentTable_guid(int type, const uint8_t *disk);
// The disk's GUID as text, read without checks.
int ReadBrevanPartitionTable_guid(int type, const char *disk, void *header, void *table, uint32_t table_size,
                                  uint32_t *len);

// Console entry points: the disk's GUID as text (32 hex digits, dashes between pairs allowed; anything
// else answers 0x80000002 and sends nothing). The Ex write and the read check the header against the
// address text itself as the expected GUID. The size query and the erase use label type 1; the size
// query answers 0x80000005 for any failure.
int ConsoleWriteBrevanSegmentTableExGUID(int type, const char *disk, uint32_t sectors, const void *buf,
                                         uint32_t len, const char *expected, const char *token);
int ConsoleReadBrevanPartitionTableGUID(int type, const char *disk, uint32_t sectors, void *header,
                                        void *table, uint32_t table_size, uint32_t *len);
int ConsoleWriteBrevanSegmentTableGUID(int type, const char *disk, const void *buf, uint32_t len);
int ConsoleGetBrevanSegmentTableSizeGUID(int ignored, const char *disk, uint32_t *len);
int ConsoleEraseBrevanSegmentTableGUID(int ignored, const char *disk);
