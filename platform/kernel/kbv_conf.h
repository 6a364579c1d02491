// The configuration node /dev/bvdev/kbvconf: one generic handler. It decodes command number,
// direction and record length from the request word (kbv_req, kbv_abi.h) and hands the record to the
// command registered for that number: an unknown number answers -ENOTTY, a direction other than the
// command's -EINVAL, a null record -EFAULT. A command checks the length itself. Thread-safe; the node
// opens while /dev/bvdev/kbvconf exists under the system root.
//
// Built in, on this process's SAN (san_process) and the SCSI layer's trees (san_tree.h):
//   70  (read-write, 8 + 8n) physical-device statistics: word 0 in is the room n, out the entries
//       filled (at most n); 4 bytes zero; then per attached disk path in description order {host,
//       channel, id, lun as bytes (the LUN cut to 8 bits); queue depth u32}. Another length: -EINVAL.
//   104 (read, 4) the number of Fibre Channel target ports (<fcport> elements of the description).
//   105 (read-write, 4 + 84n) n in; min(n, ports) 84-byte entries out (WWPN in wire order at 0, host
//       i32 at 16, state i32 at 20, the rest zero); word 0 out = entries filled.
// All words little-endian.
#pragma once

#include <cstdint>

struct kbv_node_ops;
const kbv_node_ops *kbv_conf_node();

// A command: rec holds len bytes (the length the request word names). Answers >= 0 or -errno.
typedef int (*kbv_conf_fn)(unsigned nr, uint8_t *rec, uint32_t len);
// Registers the command of a number and its direction (KBV_DIR_*); -1 when the number is taken by
// another function.
int kbv_conf_register(unsigned nr, unsigned dir, kbv_conf_fn fn);

// Test surface: the next n requests of command nr answer -EBUSY (the node or its request is busy).
void kbv_conf_test_busy(unsigned nr, int n);
