// Cache and Emberfield (hot-block cache) resources of a virtual device in the core: the binding of a
// device to its resource device, the services' control actions and parameter words, a member's purge
// from the cache and the Emberfield's block list. Every request is an ioctl of the configuration node
// with a fixed-size record; the parameter and answer words are passed through unchanged.
//
// Descriptor convention of coreclient.h. Array arguments are in-out words of the sizes given.
// Thread safety: any thread; a dynamic configuration passed in is the caller's, who holds its lock.
#pragma once

#include <cstdint>

#include "qlnxml.h"

enum : int {
    BREVAN_RESOURCE_TO_CACHE = 16,
    BREVAN_CACHE_CONTROL = 17,
    BREVAN_RESOURCE_TO_EMBERFIELD = 66,
    BREVAN_EMBERFIELD_PARAMETERS = 67,
    BREVAN_GET_EMBERFIELD_INFO = 68,
};

// Results.
inline constexpr int CACHE_BIND_FAILED = -16;
inline constexpr int EMBERFIELD_BIND_FAILED = -66;
inline constexpr int EMBERFIELD_INFO_FAILED = -68;
inline constexpr int CACHE_IO_ERROR = int(0x80310116u);
inline constexpr int CACHE_CONTROL_OFF_FAILED = int(0x80310111u);  // command 0 and parameters
inline constexpr int CACHE_CONTROL_ON_FAILED = int(0x80310110u);   // command 1 and purges
inline constexpr int CACHE_CONTROL_OTHER_FAILED = int(0x80310112u);
inline constexpr int EMBERFIELD_IO_ERROR = int(0x80310120u);
inline constexpr int EMBERFIELD_OFF_FAILED = int(0x80310122u);
inline constexpr int EMBERFIELD_ON_FAILED = int(0x80310121u);
inline constexpr int EMBERFIELD_FAILED = int(0x80310123u);
// accessibleMask bits of a failed binding.
inline constexpr uint32_t ACCESS_CACHE_FAILED = 4;
inline constexpr uint32_t ACCESS_EMBERFIELD_FAILED = 8;
inline constexpr int EMBERFIELD_INFO_ENTRY = 16;  // bytes of each entry handed to the caller

// Binds the device to its resource (16 {cache, device, new} / 66 {resource, device, new}). On failure
// the service's bit of the device's accessibleMask is set (for the cache only with a cache VID above
// 0), on success cleared (for the cache only with a device VID above 0): in dynamic when given, else
// in this server's dynamic file under its lock. 0, -1 (node), -16 / -66.
int cioSetupResource(int vid, int cacheVid, int isNew, int fd);
int cioSetupResourceDelayDXML(int vid, int cacheVid, int isNew, int fd, DynamicInfo *dynamic);
int efioSetupResource(int vid, int efVid, int isNew, int fd);
int efioSetupResourceDelayDXML(int vid, int efVid, int isNew, int fd, DynamicInfo *dynamic);

// Request 17 with command 0, 1 or 6 for action 0, 1 or any other; *action becomes 1 when the core
// answered command word 1, else 0; answers gets words 2 to 9 (cioCacheControl: 2 to 5).
int _cioCacheControl(int vid, int *action, int answers[8], int fd);
int cioCacheControl(int vid, int *action, int answers[4], int fd);
// Command 9 with the parameters in words 6 to 9, answered back into them.
int cioCacheSetParam(int vid, int params[4], int fd);
// Command 10 with the member's GUID (zero without a text): the request's non-negative answer.
int cioPurgeMemberGuid(int vid, const char *guid, int fd);

// Request 67: action 0 sets the state word 1, action 1 sets it 0, each with the four parameters;
// another action sets nothing. *action becomes 1 when the answered state is not 0; params, answers
// (words 7 to 13) and the two 64-bit values (words 12-13 and 14-15, low word first) are copied out.
int efioEmberfieldParameters(int vid, int *action, int params[4], int answers[7], uint64_t values[2], int fd);
// The same; answers gets words 9 to 13.
int efioEmberfieldPolicy(int vid, int *action, int params[4], int answers[5], int fd);
// Request 67 without parameters; answers gets words 9 to 11.
int efioEmberfieldControl(int vid, int *action, int answers[3], int fd);

// The Emberfield's block list: the first 16 bytes of every entry, in the core's order, in entries
// (malloc'ed, count x 16 bytes; the caller frees it). 0; -68 (the list left empty); -1 (node).
struct EmberfieldInfoList {
    int count;
    uint8_t *entries;
};
int efioGetInfoList(int vid, EmberfieldInfoList *list, int fd);
