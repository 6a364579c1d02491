// Module utilities: whether a kernel module is loaded and whether this system root's I/O core server
// runs. Every path is resolved under the system root. Re-entrant; nothing is kept between calls.
#pragma once

// The bits is_module_running inspects.
inline constexpr int MGR_MODULE_IO_CORE = 0x200000;  // the I/O core server (tapecore) of this root
inline constexpr int MGR_MODULE_KQLNBASE = 0x8000;   // the base kernel module "kqlnbase"
inline constexpr int MGR_MODULE_QSHBA = 0x2000;      // the kernel module "qshba"

// 1 when a line of /proc/modules begins with the name followed by a blank, 0 when none does (also for a
// null or empty name), -1 when the list cannot be opened ("ERROR: Cannot open %s\n").
int module_of(const char *name);

// The first inspected bit of mask decides: MGR_MODULE_IO_CORE answers 1 when the root's management
// command socket accepts a connection, else 0; MGR_MODULE_KQLNBASE and MGR_MODULE_QSHBA answer
// module_of of their module (1, 0 or -1). Any other mask answers 0.
int is_module_running(int mask);
