// The core's Stillpoint commands (point-in-time snapshots of a source device, kept in its snapshot
// resource) and the character nodes that present one Stillpoint each. Every command is a request on
// the configuration node /dev/bvdev/kbvconf whose number is the management code; records are 32-bit
// little-endian words, written and read field by field.
//
// Descriptor convention (coreclient.h): -1 opens the node for the call and closes it on every path;
// another descriptor is the caller's. A call that cannot open the node answers -1. A failed command
// answers minus its code, after logSPIoctlError and a trace.
//
// Outputs of the operations that hand out a Stillpoint: any output may be null. text and guid are
// caller buffers of SP_TEXT_LEN (33) bytes: the text zero-filled with at most 32 characters, the
// GUID as 32 lower-case hex digits (empty, all zero bytes, when the Stillpoint has no Stillglass).
//
// Thread safety: no locks of their own; the busy callback is an atomic pointer.
#pragma once

#include <cstdint>

#include "qlnxml.h"

inline constexpr int SP_TEXT_LEN = 33;
inline constexpr int SP_MAX_STILLPOINTS = 256;
inline constexpr int SP_ENUM_RECORD_LEN = 84;
inline constexpr int SP_ITERATOR_LEN = SP_MAX_STILLPOINTS * SP_ENUM_RECORD_LEN;  // 21504
inline constexpr int SP_USAGE_LEN = 48;

// Management codes of the Stillpoint commands.
enum : int {
    SP_CODE_RESOURCE_TO_STILLPOINT = 46,
    SP_CODE_GET_USAGE = 47,
    SP_CODE_SET_SETTINGS = 48,
    SP_CODE_CREATE = 49,
    SP_CODE_ENUMERATE = 50,
    SP_CODE_DELETE = 51,
    SP_CODE_MAP = 52,
    SP_CODE_EXTENT = 53,
    SP_CODE_CREATE_STILLGLASS = 54,
    SP_CODE_DELETE_STILLGLASS = 55,
    SP_CODE_LOCK = 56,
    SP_CODE_UPDATE = 57,
    SP_CODE_STILLPOINT_TO_RESOURCE = 63,
};
// Event ids of logSPIoctlError, by error.
inline constexpr unsigned long SP_EVENT_EINVAL = 15050, SP_EVENT_EIO = 15051, SP_EVENT_ENOMEM = 15052,
                               SP_EVENT_ENOSPC = 15053, SP_EVENT_EEXIST = 15054, SP_EVENT_EBUSY = 15055;

// --- Set-up and settings -------------------------------------------------------------------------------
// Marks the source's snapshot resource accessible in the dynamic configuration (with a handle, in that
// record only), sends 46 {resource, source, flag}; on success purges the temporary Stillpoints and
// answers 0. On failure marks it inaccessible; unless the error is ENODEV, with flag 0 and the setting
// BVRESETSP other than "0" the resource is reset (63) and set up again with flag 1, whose result is
// the answer; else -46.
int spioSetupResourceDelayDXML(int sourceVid, int resourceVid, int flag, int fd, DynamicInfo *handle);
int spioSetupResource(int sourceVid, int resourceVid, int flag, int fd);
// 63 {resource}: 0 or -63.
int spioUndoSetup(int resourceVid, int fd);
// 48 with the flags as 0 or 1, the value sign-extended, the reset word from BVRESETSP: 0 or -48.
int spioSetPolicy(int vid, int flag1, int flag2, int flag3, int value, int fd);
// 47 into the caller's 48-byte record (the VID in its first word): 0 or -47.
int spioGetUsage(int vid, void *record, int fd);

// --- Stillpoints ---------------------------------------------------------------------------------------
// 49; a time stamp of 0 is now, the text cut to 32 characters. 0, or -49 with errno kept.
int spioNewStillpoint(int vid, long timestamp, const char *text, int fd);
// 50: the first Stillpoint after the time stamp (0: the oldest); *ts 0 when there is none. 0 or -50.
int spioNextStillpoint(int vid, long after, long *ts, int *usage, int *value16, char *text, char *guid,
                       int *value80, int fd);
int _spioNextStillpoint(int vid, long after, long *ts, int *usage, int *value16, char *text, char *guid,
                        int *value80, int *priority, int *rollback, int fd);
// 50 in its 21504-byte form: a malloc'ed buffer of 256 records the caller frees, or null.
uint8_t *spioGetIterator(int vid, int fd);
// Record index of that buffer: 0; -1 for a null buffer or an index outside 0 to 255.
int spioIterateNext(const uint8_t *buffer, int index, long *ts, int *usage, int *value16, char *text,
                    char *guid, int *value80);
// The Stillpoint before the one of time stamp ts (ts 0: the newest). 0; -1 when ts is not found;
// -50. *prev is 0 when there is none before, the other outputs then untouched.
int spioPrevStillpoint(int vid, long ts, long *prev, int *usage, int *value16, char *text, int fd);
// 51 {vid, first, second}: deletes those newer than second up to first; first == second deletes that
// one. 0 or -51.
int spioDelStillpoint(int vid, long first, long second, int fd);
// 53: 0 or -53.
int spioGetExtent(int vid, long ts, int *cursor, int *value, int fd);
// 56 {vid, lock 1|0, kind 0 normal|1 rollback, ts}: 0 or -56.
int spioLockStillpoint(int vid, long ts, int lock, int kind, int fd);
int spioLockNormal(int vid, long ts, int fd);
int spioUnlockNormal(int vid, long ts, int fd);
int spioLockRollback(int vid, long ts, int fd);
int spioUnlockRollback(int vid, long ts, int fd);
// 57 with kind 1 (priority) or 4 (rollback value): 0 or -57.
int spioSetPriority(int vid, long ts, int priority, int fd);
int spioSetRollback(int vid, long ts, int rollback, int fd);

// --- Walks (from the oldest; a failed command ends the walk as if the list ended there) -----------
int spioStillpointExisted(int vid, long ts, int fd);   // 1 or 0
int spioStillglassExisted(int vid, long ts, int fd);   // 1 when it carries a Stillglass, else 0
int isRollbackStillpoint(int vid, long ts, int fd);    // 1 when its rollback flag is set, else 0
int spioInRollback(int vid, int fd);                   // 1 when any rollback flag is set, else 0
int spioGetPriority(int vid, long ts, int fd);         // its priority, or -1
int spioGetLastStillpointUsage(int vid, int fd);       // the newest one's usage, or -1
int spioGetCount(int vid);                             // the count on a descriptor of its own; -50
int spioGetStillpointCount(int vid, int fd);
int spioGetStillglassCount(int vid, int fd);

// --- Policies ------------------------------------------------------------------------------------------
// Deletes the temporary Stillpoints (no Stillglass, rollback flag 0, text beginning with a blank), at
// most 512: 0 or the first failing delete's result.
int purgeTmpStillpoint(int vid, int fd);
// Deletes the oldest unprotected ones (no Stillglass, priority 0, rollback 0, not busy) down to keep
// plain ones; a device with 256 or more, not all with a Stillglass, always loses one.
int purgeOldStillpoint(int vid, int keep, int fd);
// Deletes every Stillpoint newer than ts unless one of them carries a Stillglass (-1): 0, or the
// delete's result.
int mergeNewerStillpoint(int vid, long ts, int fd);
// (source VID, time stamp) -> non-zero while that Stillpoint is in use; null: none is.
typedef int (*StillpointBusyFn)(int vid, long ts);
void setStillpointBusyCallback(StillpointBusyFn fn);
// One event-log record ("brevancomm", category 2, type 'E') for a failed command 46 to 57 with an
// errno of the table (EINVAL EIO ENOMEM ENOSPC EEXIST EBUSY); nothing for anything else.
void logSPIoctlError(int code, int vid, int err);

// --- Stillpoint nodes ----------------------------------------------------------------------------------
// Results of addStillpointCharDev beside the minor.
inline constexpr int SP_NODE_NO_MAJOR = int(0x80290110u);
inline constexpr int SP_NODE_NO_MINOR = int(0x80290111u);
inline constexpr int SP_NODE_FAILED = int(0x80290112u);
// "/dev/bvdev/kbvdev<vid>@YYYYmmdd-HHMMSS" (local time) into buffer, which holds PATH_MAX bytes; the
// buffer, or null for a null buffer or a time that cannot be converted.
char *getStillpointDevPath(int vid, long ts, char *buffer);
// The time stamp in a node path (after its last '@', as local time), or 0.
long getCharDevStillpoint(const char *path);
// Makes the node (group 0, mode 0660; a node there with a foreign major is replaced): its minor, or
// one of the codes above. buffer (PATH_MAX) receives the path. The minor is not mapped here.
int addStillpointCharDev(int vid, long ts, char *buffer);
// The minor of the node of (vid, ts), or -1. buffer (PATH_MAX) receives the path.
int getStillpointCharDevMinor(int vid, long ts, char *buffer);
// 52 {vid, map, minor, ts}: 0, -52, or -1 when the node cannot be opened.
int spioRawMapper(int vid, int map, long ts, int minor, int fd);
int spioMapCharDev(int vid, long ts, int minor, int fd);
int spioUnmapCharDev(int vid, long ts, int minor, int fd);
// Unmaps and removes the node of (vid, ts): the removal's 0 or -1; -1 when there is none.
int delStillpointCharDev(int vid, long ts);
// Every node of the VID ("kbvdev<vid>@..."): 0, or -1 when /dev/bvdev cannot be opened.
int delAllStillpointCharDev(int vid);
// "<ts> (YYYY-mm-dd HH:MM:SS)" into buffer, the date bounded by size; null for a null buffer.
char *logSPString(char *buffer, int size, long ts);
