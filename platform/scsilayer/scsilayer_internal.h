// Shared by the SCSI layer stand-in's sources.
#pragma once

#include <string>

struct kbv_node_ops;

// The "H:C:T:L" var/san/nodes gives a node; false when it lists none.
bool scsilayer_node_hctl(const char *node, std::string *hctl);
// Appends one line to the kernel request journal under the tree lock; 0 or -errno.
int scsilayer_journal(const std::string &line);

const kbv_node_ops *scsilayer_proc_node();     // /proc/scsi/scsi
const kbv_node_ops *scsilayer_delete_node();   // /sys/class/scsi_device/<H:C:T:L>/device/delete
const kbv_node_ops *scsilayer_scan_node();     // /sys/class/scsi_host/host<N>/scan
