/*
 * Gives the process-wide state its storage: variables without an initializer start as zero or an
 * empty string, the others start from their defaults, and the failover state starts as monitoring.
 */
#include "fm_globals.h"

char szPrimary[FM_NAME_CHARS];
char szSecondary[FM_NAME_CHARS];
char aryIP[FM_MAX_IP][FM_IP_CHARS];
int ipCount;
char aryMIP[FM_MAX_IP][FM_IP_CHARS];
int mipCount;
int nHbInterval;
int nAutoRecoveryDelay;
int bFailAny;
int bFCEnabled;
int bGetFailoverInfo;
int stateFailover = FM_STATE_MONITORING;
int debug;
int current_dbg_level;

int fcforpc_to = FM_RPC_TIMEOUT_DEFAULT;
int bEnvSet;
int log_size = FM_LOG_SIZE_DEFAULT;
int bFCFO_ALL;
int bIsOstrin;
int nonetworkcheck = FM_NONETWORKCHECK_DEFAULT;
int nQuorumReq = FM_QUORUM_REQ_DEFAULT;
int nQuorumCon = FM_QUORUM_CON_DEFAULT;

int forceStart;
int setRecover;
int killrunningfm;
int rpt_status;

char pipename[FM_NAME_CHARS];
int pipe_ref_cnt;
char cmdname[FM_NAME_CHARS] = "pairwatch";
