// Emulation control commands the management daemon drives directly: physical library reset, time zone,
// tape reclamation and its list, storage usage, a library's tape-caching policy, and the refresh of
// every tape's emulation status in the lite tape table. Descriptor convention of conf_fd.h (the
// descriptor goes to tleioctl). No state is kept; every call may run on any thread.
#pragma once

#include <cstdint>

#include "qlnxml.h"

inline constexpr int TLE_RECLAIM_WINDOW = 4096;  // tapes asked for per request (a 16 KB buffer)

// 0 or -1.
int tle_reset_phy_lib(int plib_vid, int fd);
int tle_set_time_zone(int minutes, int fd);
// tleioctl's result.
int tle_reclaim_vtape(int tape_vid, int fd);
int tle_set_storage_usage(int tape_vid, uint32_t total_mb, uint32_t available_mb, int fd);
// 0, also for a device that is not a library with a policy (nothing sent); -1 on failure.
int tle_set_lib_tape_caching_policy(const VirtualDev *vlib, int min_free_percent, int enable, int fd);
// A malloc'ed array of the tapes due for reclamation and its length in *count; null with *count 0 when
// a request failed, -1 without memory; null and *count untouched without a count pointer.
uint32_t *tle_get_reclaim_tape_list(int *count, int fd);
// Stores the emulation's view of every tape of the lite tape table there (never the dynamic
// configuration file). 0; -1 when the device cannot be opened. Nothing is sent without a repository.
int refresh_tle_status(Tessel *tessel, int fd);
