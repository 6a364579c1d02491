// Character nodes of virtual devices under /dev/bvdev (one minor 0 to 255 each, mapped to the device in
// the core by request 59 of the configuration node), and the removal of Stillglass views the stored
// configuration no longer knows.
//
// Nodes are made with the core's major, group 0 and mode 0660. Node names come from getCharDevName and
// getTempCharDevName (resgate_util.h), which refuse names that would leave /dev/bvdev. Descriptor
// convention of coreclient.h (the node is opened only when a request is sent). Thread-safe as far as
// the node calls are; two callers making nodes at once may pick the same free minor.
#pragma once

#include "qlnxml.h"

inline constexpr int CHARDEV_MAX_MINORS = 256;
inline constexpr int CODE_RAW_VDEV_MAP = 59;
inline constexpr int CODE_STOP_RAWDEV = 45;

// The device's node: 0 when it exists or was made (a previous device's node, or the temporary one, is
// renamed to it first); -1 for a null device, no major or minor, a failed open or a failed creation
// other than EEXIST; -59 when request 59 fails.
int addCharDev(VirtualDev *vdev, int fd);
int _addCharDev(VirtualDev *vdev, VirtualDev *previous, int fd);
// 0 for the device types without a node; -1 for a null device; else _removeCharDev with the
// temporary name when the device has no charDevName.
int removeCharDev(VirtualDev *vdev, int fd);
int removeTempCharDev(VirtualDev *vdev, int fd);
// 0 when there is no node; else the deletion's 0 or -1 (after which 59 {0, vid, minor} is sent, its
// failure only traced); -1 for a null device or a failed open.
int _removeCharDev(VirtualDev *vdev, int temporary, int fd);
// The lowest minor 0 to 255 that no node of the core's major in /dev/bvdev has, or -1.
int getAvailableMinor();
// 1 when the device's node exists, else 0.
int isCharDevExisted(VirtualDev *vdev);
// 55 {vid, ts, GUID}: 0; -55 for a null GUID text or a failed request; -1 when the node cannot be
// opened.
int removeStillglass(int vid, long ts, const char *guid, int fd);
// For every loaded Stillpoint-enabled device, at most 256 Stillpoints: removes each Stillglass the
// configuration has no device of. The number removed, or -1 for a null configuration.
int cleanUpZAVivuStillglasses(Tessel *tessel);
