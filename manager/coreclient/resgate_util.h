// Small routines the I/O-core management client shares: hexadecimal text to bytes and back, the
// comparison functions handed to sorting and to ordered trees, the names of the per-device character
// nodes, the major number of the core's character driver, seconds since boot, whether a configuration
// is this server's, whether the core has a device loaded, and the process-wide repository list.
//
// Thread safety: every call may run on any thread. The major-number cache is atomic; the repository
// list is read and changed only under rep_list_mut.
#pragma once

#include <cstdint>
#include <map>
#include <pthread.h>
#include <string>

#include "qlnxml.h"

// --- Hexadecimal text ---------------------------------------------------------------------------------

// Produces exactly n bytes from text, two digits (either case) a byte, high digit first. A '-' where a
// byte would start is skipped, so GUID texts with dashes give 16 bytes. Decoding stops at the text's
// end or at any other character (a byte half given included): the bytes not reached become 0, and
// nothing past the terminator is read. A null text gives n zero bytes. Answers dest (null for a null
// dest). memcpy_hex is the same routine under the name the WWPN lists use.
void *memcpyHex(void *dest, const char *text, int n);
void *memcpy_hex(void *dest, const char *text, int n);
// Writes 2n lower-case digits and a NUL into dest (room for 2n + 1); answers dest, null when either
// pointer is null.
char *strcpyHexEncode(char *dest, const void *bytes, int n);
// The same into a new text the caller frees; null for a null pointer or without memory.
char *strdupHexEncode(const void *bytes, int n);

// --- Comparisons (negative, 0 or positive, as sort comparators answer) ---------------------------------

// The first 32-bit words (virtual device ids) of two records, a minus b (its sign when the difference
// leaves the int range).
int compareVID(const void *a, const void *b);
// Two texts without regard to case; a null text sorts first.
int compareGUID(const void *a, const void *b);
int compareHost(const void *a, const void *b);
// qsort's comparator over an array of DeviceAlias pointers: by group_num.
int compareAliasGroup(const void *a, const void *b);
// Two alias lists: -1 when either is null; the count difference when the counts differ or are 0; else
// the first difference of host, channel, id or lun, path by path (a null path differs); 0 when equal.
int cmpSCSIAliasing(const SCSIAliasing *a, const SCSIAliasing *b);

// Item of the disk list of the merge import: one segment of a physical device.
struct PDevSegmentItem {
    DynamicDiskSegment *segment;
    PhysicalDev *pdev;
};
// Item of the table list of the merge import: a data set's change-map segment or one of its sections
// (the other null), and the device.
struct VDevSegmentItem {
    UmapSegment *umapSegment;
    PDevSection *section;
    VirtualDev *vdev;
};
// qsort's comparators over arrays of those items. Physical: the segment's GUID (without regard to
// case), then its data-set number, then its sequence number. Virtual: the device's GUID (without
// regard to case); then, when both have a section, the sections' sequence numbers; a change-map item
// before a section item (-(section's sequence + 1), or sequence + 1 the other way round); else 0.
int compareDynamicDiskSegmentsPhysical(const void *a, const void *b);
int compareDynamicDiskSegmentsVirtual(const void *a, const void *b);

// --- Names and numbers --------------------------------------------------------------------------------

// Room of the character-node names below.
inline constexpr size_t CHARDEV_NAME_LEN = 256;
// "/dev/bvdev/kbvdev<id>.tmp" into buffer (CHARDEV_NAME_LEN bytes); null for a null argument.
char *getTempCharDevName(const VirtualDev *vdev, char *buffer);
// "/dev/bvdev/<charDevName>" when the device has a non-empty charDevName, else the temporary name;
// null for a null argument, and for a charDevName that would leave /dev/bvdev (one holding '/', or
// "." or "..") or does not fit.
char *getCharDevName(const VirtualDev *vdev, char *buffer);
// The major number of the core's character driver: the leading number of the first line of
// /proc/devices that holds "dudizid", or -1. A found number is kept; after -1 a later call looks again.
int getBrevanCharDevMajor();
// Whole seconds since the system started, also stored through result when given.
long time_since_boot(long *result);
// 1 when the configuration's name is this host's node name (without regard to case), else 0 (also
// for a null configuration or name).
int isLocalTessel(const Tessel *tessel);
// 1 while the core has the virtual device loaded (/proc/brevan/<vid> exists), else 0; 0 for a
// negative VID. The descriptor plays no part. isVDevLoadedForDel is the same call.
int isVDevLoaded(int vid, int fd);
int isVDevLoadedForDel(int vid, int fd);
// 0, doing nothing; kept for callers that expect them.
int io_iscsi_health_check();
int dbkup_rm_log();

// --- Repository list ----------------------------------------------------------------------------------

// One entry: a host and the VID of its tape library repository, and whether it was loaded when the
// entry was made. 264 bytes, the host cut to 255 characters.
struct RepositoryHost {
    char host[256];
    int32_t vid;
    int32_t loaded;
};
static_assert(sizeof(RepositoryHost) == 264);
struct RepositoryHostLess {
    bool operator()(const std::string &a, const std::string &b) const {
        return compareHost(a.c_str(), b.c_str()) < 0;
    }
};
typedef std::map<std::string, RepositoryHost, RepositoryHostLess> RepositoryListTree;
// The process-wide list, keyed by host name without regard to case; null until the first insertion.
// Read and changed only under rep_list_mut.
extern pthread_mutex_t rep_list_mut;
extern RepositoryListTree *repositoryList;
// Inserts or replaces the entry of its host, creating the list first; 0, or -1 without memory.
int add_repository_list(const RepositoryHost &entry);
// Removes the entry of that name; 0 (also when there is none); -1 for a null name or before the list
// exists.
int remove_repository_list(const char *name);
