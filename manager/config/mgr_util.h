// Module and process control: starting and stopping the server's modules through the product's
// control script, the I/O core's restart script and the option tool, and inspecting modules through
// /proc. One 32-bit mask names modules throughout (the MGR_MODULE_ bits). Every fixed path (/proc, the
// product home, the control FIFO) is resolved under the system root.
//
// Programs are started with fork and execve and an argument vector built here, never through a command
// interpreter (mgr_spawn.h); each call waits for its child. Thread-safe; no state between calls. Traces
// go under the management library's identity: errors at level 0, the wait line above 1, command echoes
// above 2.
#pragma once

// The module bits.
inline constexpr int MGR_MODULE_AUTH = 0x1;            // "auth": identity manager, process "pellwick"
inline constexpr int MGR_MODULE_SERVER = 0x2;          // "server": kernel module "dudizid"
inline constexpr int MGR_MODULE_LOG = 0x4;             // "log": process "brevanlog"
inline constexpr int MGR_MODULE_COMM = 0x8;            // "comm": process "brevancomm"
inline constexpr int MGR_MODULE_NAS = 0x20;            // "nas": process "brevansmbd"
inline constexpr int MGR_MODULE_SNMPD = 0x200;         // "snmpd": process "brevansnmpd", our own agent
inline constexpr int MGR_MODULE_FM = 0x400;            // "fm": process "pairwatch"
inline constexpr int MGR_MODULE_SM = 0x800;            // "sm": process "brevansm"
inline constexpr int MGR_MODULE_TGT = 0x1000;          // "tgt"
inline constexpr int MGR_MODULE_QSHBA = 0x2000;        // kernel module "qshba"
inline constexpr int MGR_MODULE_ISCSI = 0x4000;        // "iscsi"
inline constexpr int MGR_MODULE_KQLNBASE = 0x8000;     // the base kernel module "kqlnbase"
inline constexpr int MGR_MODULE_IPTRUNKING = 0x10000;  // "iptrunking"
inline constexpr int MGR_MODULE_TLE = 0x20000;         // "tle"
inline constexpr int MGR_MODULE_BVTOP = 0x40000;       // "bvtop"
inline constexpr int MGR_MODULE_BMR = 0x80000;         // "bmr": process "xbios"
inline constexpr int MGR_MODULE_CALLHOME = 0x100000;   // "callhome": process "callhome"
inline constexpr int MGR_MODULE_IO_CORE = 0x200000;    // the I/O core server (tapecore) of this root
inline constexpr int MGR_MODULE_ROZADI = 0x400000;     // "rozadi": process "rozadi"
inline constexpr int MGR_MODULE_TLEUPCALL = 0x800000;  // "tleupcall"
inline constexpr int MGR_MODULE_NDMP = 0x1000000;      // "ndmp": process "ndmp"

// The control script's word of a bit, or null for a bit without one (or not exactly one bit).
const char *mgr_module_word(int bit);

// Runs the control script, <home>/bin/<BVPRODDIR> (default "brevan"; it must be one file name), with
// the arguments "brevan", action and the words of the mask's bits in the script's order (reversed for
// "stop"), in <home>/bin. 0 once the script has run (its exit status is not examined), -1 when it is
// missing ("stat errno = %d"), BVPRODDIR is not a file name, memory is short, no process can be made or
// the wait fails.
int exec_modules(const char *action, int mask);
void start_modules(int mask);
void stop_modules(int mask);
// "stop", then "start" only when the stop answered 0 or more: -1, or the start's result.
int restart_modules(int mask);

// Runs <home>/bin/brevanio with "restart", "-f": 0, or -1 (missing, no process, failed wait).
int restart_zavivu();
// Runs <home>/bin/brevanoptions with the two arguments: 0; -1 tool missing, -2 cannot fork, -3 the
// wait failed. A null argument is passed as an empty one.
int set_option(const char *first, const char *second);

// 1 when a line of /proc/modules begins with the name followed by a blank, 0 when none does (also for a
// null or empty name), -1 when the list cannot be opened ("ERROR: Cannot open %s\n").
int module_of(const char *name);

// The first inspected bit of mask decides: MGR_MODULE_IO_CORE answers 1 when the root's management
// command socket accepts a connection, else 0; MGR_MODULE_KQLNBASE and MGR_MODULE_QSHBA answer
// module_of of their module (1, 0 or -1). Any other mask answers 0.
int is_module_running(int mask);

// The id of the first process of /proc whose status names it name, 0 when there is none, -1 when /proc
// cannot be read ("opendir errno = %d"), a status file holds no "Name:" field, or reading the folder
// fails four times in a row. pid_of2 answers only a process whose command line (at most 255
// characters, separators as blanks) holds neither exclude1 nor exclude2 (a null or empty one excludes
// nothing); the walk goes on past the others.
int pid_of(const char *name);
int pid_of2(const char *name, const char *exclude1, const char *exclude2);

// Masks of the modules found running, and found missing or failed, or the negative code of the check
// whose look-up failed (-1 identity manager, -3 kernel module, -4 to -16 the daemons; -10 also when the
// SNMP agent cannot be asked).
int get_running_modules();
int get_failed_modules();

// Asks the SNMP agent on 127.0.0.1 for sysObjectID with <home>/bin/snmpget; the read community (setting
// BVSNMPCOMMUNITY, default "public") and version 2c go to the child in a private configuration file
// named by SNMPCONFPATH, never on its command line. 1 when the agent reports the product's identity, 0
// when another, -1 when it cannot be asked or its answer does not read.
int is_brevan_snmpd();

// Sets trace levels of the running system: a core level 0 to 3 and an emulation level 0 or 1 go to the
// core's control FIFO (/tmp/.zavivucntl) as "debug=%d" and "tledebug=%d" lines, written once without
// waiting and only into a FIFO of root or our own user that others cannot write; a Fibre Channel level
// 1 to 7 runs <home>/bin/brevan_test fc-debug<n>. Other values leave that part alone.
void MGR_UTIL_setDebugLevel(int coreLevel, int fcLevel, int tleLevel);
