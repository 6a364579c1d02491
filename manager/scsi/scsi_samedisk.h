// The same-disk test: whether two SCSI addresses (or two GUID texts) reach one physical disk. Both
// must give the same 128 bytes of standard INQUIRY data, sector size (at most 2048) and capacity; then
// one experiment proves it:
//   buffer       (method 0 or 2, when WRITE BUFFER works): a pattern written into the device's data
//                buffer through A, zeros through B, and A must read back zeros;
//   reservation  (method 2 on a kernel release beginning "2.4." without a working WRITE BUFFER): a
//                reservation taken through one path must conflict on the other, both ways;
//   sectors      (otherwise, always for method 1): the first 1 MB and a window near the end, read
//                through both paths, must be equal.
// 1 when the experiment confirmed it, 0 for every failure and difference (traced).
//
// The experiments change what other initiators share: the device's data buffer, and for the
// reservation experiment the reservation. Every reservation a run takes is released before it
// answers, on failure too. Callers run the test only on disks nobody else uses that way meanwhile.
// Re-entrant otherwise; two 64 KB work buffers per call.
#pragma once

#include "scsi_records.h"

int IsSameDisk(const SCSIAddress *a, const SCSIAddress *b, int method);
int IsSameDisk_guid(const char *a_guid_text, const char *b_guid_text, int method);
