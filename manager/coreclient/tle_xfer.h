// Transfer of the server's configuration and system files to and from the saved-file slot of the tape
// library emulation's repository (tleio.h): the stored configuration, the product's settings files
// and the operating system's network, name-service, time, FTP and module settings. Every fixed path
// lies below the system root. Tools (tar, the secure-shell script) run with argument vectors, never
// through a shell. Thread-safe; no state between calls.
#pragma once

#include "qlnxml.h"

inline constexpr int TLE_XFER_RESTORE = 0;
inline constexpr int TLE_XFER_SAVE = 1;

// Saves (direction non-zero) or restores (TLE_XFER_RESTORE) the files of the configuration at path.
// fd is the configuration device's descriptor, or -1 to open /dev/bvdev/kbvconf for the call.
//  -1  a null path or one above 511 bytes; a save without a configuration ("Tessel shouldn't be NULL
//      when being saved to the repository"); the configuration device cannot be opened; the save or
//      the restore of the slot failed (the interface and secure-shell steps of a restore still run).
//   0  done; or a save that has nothing to do: the configuration is not this server's ("Tessel is
//      not local, save nothing to repository" at detail level), it names no repository, or the
//      repository's virtual device is not loaded in the core.
// The interface files (ifcfg-eth*, ifcfg-bond*) travel as the entry "ifcfg-NIC.tar", made in a
// private folder under the root's /tmp and removed after the save; a restore extracts it there and
// installs only regular interface files into the layout's interface folder.
int tleXferFiles(const char *path, int direction, Tessel *tessel, int fd);

// Archives the regular ifcfg-eth* and ifcfg-bond* files of dir, by their plain names, into archive
// (nothing when there are none). Always 0; a failing tar is a detail trace.
int saveNICs(const char *dir, const char *archive);
