// The fake trees of the Linux SCSI layer under a system root, written from the hardware description:
// sysfs (bus/scsi/devices, class/scsi_device, class/scsi_host, devices/bvsan), /proc/scsi, placeholder
// device nodes, the module nodes, etc/mtab lines of system disks, proc/modules, proc/devices (with the
// I/O core character driver "dudizid" at the <kernel char_major> major), the kernel release and
// var/san/nodes. A path is attached (the SCSI layer knows it) exactly while its
// sys/class/scsi_device/<H:C:T:L> entry exists; the tree writer attaches the paths the description marks
// attached, the kernel request files (scsi add-single-device, host scan, delete) attach and detach
// single paths. Every process reads the same trees, so attachment is seen across processes.
//
// Node names are fixed by description order over every described path, attached or not: /dev/sg<n> for
// each path, /dev/sd<x> for each disk path (a..z, aa..iv), /dev/st<n> and /dev/nst<n> for each tape
// path, and /dev/sd<x>1 for the mounted partition of a system disk (its first path). var/san/nodes
// lists them all ("<node> H:C:T:L"); the placeholders exist only while their path is attached.
//
// Changes to a tree are made under its lock file (san_tree_lock_path), so processes never interleave
// them. The root must not be the real one: every call refuses an empty root with -EPERM.
#pragma once

#include <string>
#include <vector>

#include "san.h"

struct san_node_names {
    std::string sg;      // "/dev/sg3"
    std::string block;   // disks: "/dev/sdb"
    std::string part;    // the mounted partition of a system disk: "/dev/sda1"
    std::string tape;    // tapes: "/dev/st0"
    std::string ntape;   // tapes: "/dev/nst0"
    int disk = -1;       // disks: the index of the "sd" name
};
// Names of every path, by unit and path index.
std::vector<std::vector<san_node_names>> san_tree_names(const san_desc &d);
// The "/dev/sd" name of disk index i ("" from 256 on) and its major number.
std::string san_disk_name(int i);
int san_disk_major(int i);

// Writes the whole tree afresh (the paths the description marks attached). 0, or -errno with *err.
int san_tree_write(const san_desc &d, const std::string &root, std::string *err);
// Attaches or detaches one path and rewrites /proc/scsi/scsi. Attaching an attached path, or detaching
// a detached one, changes nothing. Call with the tree lock held. 0 or -errno.
int san_tree_attach(const san_desc &d, const std::string &root, int unit, int path);
int san_tree_detach(const san_desc &d, const std::string &root, int unit, int path);
bool san_tree_attached(const std::string &root, const san_path &p);
std::string san_tree_lock_path(const std::string &root);

// The kernel request journal var/san/requests: one line per accepted request ("add 1:0:5:0"). Call with
// the tree lock held. 0 or -errno.
int san_tree_journal(const std::string &root, const std::string &line);
