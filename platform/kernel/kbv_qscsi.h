// The pass-through node /dev/bvdev/kqscsi (records and request numbers in kbv_abi.h).
//
// One open per command, any number of descriptors at once. Request kqscsi_request(S) carries one record
// of S bytes: its signature picks the address form (header 100) or the GUID form (header 104); S must
// equal the header plus max(data-out, data-in), the CDB is 1 to 16 bytes, at most one of the two data
// lengths is non-zero. A record that fails a check answers -EINVAL and runs nothing; another command
// number answers -ENOTTY.
//
// Routing: by address, the attached path with that adapter, channel, id and LUN (an 8-bit LUN: units
// above LUN 255 cannot be reached); by GUID, the first attached path in description order that serves
// the GUID in the path map (kbv_pathmap.h; without a store, the description's guid attributes). No such
// path: error word -6, no sense, and the ioctl answers 0. The command runs whole through san_exec on
// this process's SAN before the call returns; commands of several descriptors and processes run in
// parallel as san_exec allows. Holds of the kernel stand-in (requests 35 and 34) are the server's:
// they do not stop these commands. The records carry no time-out and the node applies none.
//
// Outputs (san_linux_status_of): target status = SCSI status >> 1, host status, driver status 8 with
// sense, the sense count and bytes (at most 36 or 32), and the error word: 0 exactly when the command
// completed with GOOD status, else driver << 24 | host << 16 | SCSI status. Data-in: the bytes the unit
// delivered, the rest of the data-in area zero. The ioctl answers 0 whenever the command was carried
// out, whatever its SCSI outcome.
//
// Maximum-transfer query kqscsi_request(12), record kqscsi_maxxfer: answer = 104 + 512 x the <kernel>
// setting qscsi_max_sectors (1024 by default). Records beyond it are not refused; the 22-bit record
// size of the request number is the node's only limit.
#pragma once

#include <cstdint>

struct kbv_node_ops;
const kbv_node_ops *kbv_qscsi_node();

// Test surface: the next n opens fail with err; opens attempted so far; both back to 0.
void kbv_qscsi_test_fail_opens(int n, int err);
uint64_t kbv_qscsi_test_opens();
void kbv_qscsi_test_reset();
