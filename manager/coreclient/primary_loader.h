// The loader of a partner's configuration into the local I/O core at a takeover, and its removal at a
// failback, on the failover monitor's thread. Both tell the management daemon through the management
// FIFO ("addPrimary <file> 507935"; "removePrimary <file> 507935" before and "removePrimary <file> 0"
// after the unload) and prepare the emulation's outside tape tables. The load is addIOResource's
// (resgate_load.h), so these calls live in resgate_fc (manager/); the flag stays in libresgate.
#pragma once

#include "qlnxml.h"

// 1 while addPrimary loads a partner's configuration, else 0.
extern int inAddPrimary;

// The notice number of a takeover load and of a failback unload's start.
inline constexpr int PRIMARY_NOTICE = 507935;

// The partner's repository in recovery mode, the outside tables, then addIOResource(file, 1), the
// notice and the virtual HBA's devices. A null file is this server's own configuration file. The load's
// result (0 after a load), or -1 when the configuration does not read.
int addPrimary(const char *file);
// -1 without tleRepository; 0 when it is loaded already; else _addVirtualDev's result with the
// library's recover flag raised around it.
int addRepositoryInRecoveryMode(Tessel *tessel);
// The partner's loaded devices out of the core in one code 44 {cmd, n, VIDs ascending}, after the
// repository left the emulation; its ports back, its id range given back when the configuration is
// this server's, the dynamic status cleared and the cache of the "brevan.dat" beside the file synced.
// 0; -1 for a null file (nothing sent), an unreadable configuration, a failed open or a failed code 44
// (both notices are sent in every case but the first).
int quickRemovePrimary(const char *file, int cmd);
