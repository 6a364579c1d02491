// Transfer of the server's configuration and system files to and from the saved-file area of the tape
// library emulation's repository.
//
// This build makes the transfer's early decisions only; it packs and sends no files. Thread-safe.
#pragma once

#include "qlnxml.h"

inline constexpr int TLE_XFER_RESTORE = 0;
inline constexpr int TLE_XFER_SAVE = 1;

// Saves (direction TLE_XFER_SAVE) or restores the files of the configuration at path. fd is the
// configuration device's descriptor, or -1 to open /dev/bvdev/kbvconf for the call.
//  -1  a null path or one too long to copy; a save without a configuration ("Tessel shouldn't be NULL
//      when being saved to the repository"); the configuration device cannot be opened; and, past those
//      checks, always: "MGT_ERROR: saved-file transfer is not available", nothing sent.
//   0  a save that has nothing to do: the configuration is not this server's ("Tessel is not local,
//      save nothing to repository" at detail level), it names no repository, or the repository's
//      virtual device is not loaded in the core.
int tleXferFiles(const char *path, int direction, Tessel *tessel, int fd);
