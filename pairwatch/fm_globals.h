// The monitor's process-wide state: set once at start (options, environment, configuration) and read
// everywhere. The monitor is single-threaded; nothing here is locked.
#pragma once

inline constexpr int FM_NAME_CHARS = 128;  // room of a server name, NUL included
inline constexpr int FM_MAX_IP = 32;       // interfaces used from the configuration
inline constexpr int FM_IP_CHARS = 16;     // room of a dotted address, NUL included

inline constexpr int FM_STATE_MONITORING = 1;
inline constexpr int FM_STATE_TAKEOVER = 3;

extern char szPrimary[FM_NAME_CHARS];
extern char szSecondary[FM_NAME_CHARS];
extern char aryIP[FM_MAX_IP][FM_IP_CHARS];
extern int ipCount;
extern char aryMIP[FM_MAX_IP][FM_IP_CHARS];
extern int mipCount;
extern int nHbInterval;
extern int nAutoRecoveryDelay;
extern int bFailAny;
extern int bFCEnabled;
extern int bGetFailoverInfo;
extern int stateFailover;
extern int debug;
extern int current_dbg_level;

// Environment (read once by fm_read_environment).
inline constexpr int FM_RPC_TIMEOUT_DEFAULT = 30;
inline constexpr int FM_RPC_TIMEOUT_MIN = 5;
inline constexpr int FM_LOG_SIZE_DEFAULT = 0x20000;
inline constexpr int FM_NONETWORKCHECK_DEFAULT = 1;
inline constexpr int FM_QUORUM_REQ_DEFAULT = 10;
inline constexpr int FM_QUORUM_CON_DEFAULT = 90;
extern int fcforpc_to;
extern int bEnvSet;
extern int log_size;
extern int bFCFO_ALL;
extern int bIsOstrin;
extern int nonetworkcheck;
extern int nQuorumReq;
extern int nQuorumCon;

// Options.
extern int forceStart;
extern int setRecover;
extern int killrunningfm;
extern int rpt_status;

extern char pipename[FM_NAME_CHARS];
extern int pipe_ref_cnt;
extern char cmdname[FM_NAME_CHARS];
