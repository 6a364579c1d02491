// Stand-ins of the Linux SCSI layer on the simulated SAN, reached through the platform's node wrappers
// (kbv_node.h) like every other node:
//
// - /dev/sg<n>: the sg driver's version-2 interface (write a struct sg_header, the CDB and the data-out
//   bytes; the command runs at the write; the next read returns the header and the data-in bytes, 36 +
//   the bytes the unit delivered, or -1/EAGAIN when nothing waits: it never blocks; at most 16 replies
//   wait), SG_GET_SCSI_ID, SG_GET_VERSION_NUM (the <kernel> sg_version, 30536 by default) and SG_IO.
// - /dev/sd<x>, /dev/sd<x><n> (a partition answers as its disk), /dev/st<n>, /dev/nst<n>, /dev/sr<n>,
//   /dev/scd<n>: SCSI_IOCTL_GET_IDLUN, SCSI_IOCTL_GET_BUS_NUMBER, and for disks HDIO_GETGEO (the
//   described heads and sectors, 64 and 32 by default; cylinders from the capacity in 512-byte
//   sectors, at most 65535; start 0) and BLKRRPART (answers 0, journalled).
// - Kernel request files, written with bv_write: /proc/scsi/scsi ("scsi add-single-device H C I L",
//   "scsi remove-single-device H C I L"; reading it gives the listing), the sysfs delete file of a path
//   (any text) and /sys/class/scsi_host/host<N>/scan ("C I L", each a number or "-"). Blanks around the
//   words and one trailing line feed are accepted; anything else is -1/EINVAL and changes nothing. An
//   accepted request is journalled in var/san/requests and then changes the trees (san_tree.h).
//
// Node names come from var/san/nodes; a node opens only while its path is attached (its placeholder
// exists), and a descriptor whose path has been detached since answers -1/ENODEV. Commands run whole
// through san_exec on this process's SAN (san_process) before the call returns.
//
// Not modelled: time-outs of the nodes, SG_IO scatter lists (iovec_count), the sg version-3 write/read
// interface, reading replies of commands another process wrote, and host scans that name channels or
// ids no description has (they attach nothing).
#pragma once

#include <cstdint>

struct kbv_node_ops;

// The nodes, ended by a null entry, for the platform's node registry.
const kbv_node_ops *const *scsilayer_nodes();

// The record of SCSI_IOCTL_GET_IDLUN: dev_id = id | lun << 8 | channel << 16 | host << 24 (low 8 bits
// each) and the host's unique id.
struct scsilayer_idlun {
    uint32_t dev_id;
    uint32_t host_unique_id;
};
static_assert(sizeof(scsilayer_idlun) == 8);
