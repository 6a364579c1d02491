// The monitor's work once it runs: the first copies of the primary's files, the heartbeat loop and its
// failure decision, the takeover and the failback. Every outside call goes through fm_ops.h.
#pragma once

#include <sys/types.h>

#include "TesselRPC.h"
#include "fmsecret/fm_secret.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;

inline constexpr int FM_FO_NORMAL = 1;   // failover_status and the quorum state byte
inline constexpr int FM_FO_READY = 2;
inline constexpr int FM_FO_DOWN = 3;
inline constexpr int FM_FO_REQUEST = 4;
inline constexpr int FM_FO_CONFIRM = 5;
inline constexpr int FM_QUORUM_SIDE = 1;  // the secondary's quorum entry
inline constexpr int FM_QUORUM_GUID_CHARS = 64;
inline constexpr int FM_LOADING_WAIT_SEC = 180;
inline constexpr int FM_FCFO_PAUSE_SEC = 5;
inline constexpr int FM_RETRY_BUDGET = 15;      // seconds of FmRPCInit in the retries and the resume test
inline constexpr int FM_HANDSHAKE_BUDGET = 5;   // seconds of the hand-shake's procedure 300
inline constexpr int FM_POLL_SEC = 2;           // priselfCheckInterval
inline constexpr int FM_ALREADY_DOWN_SEC = 5;
inline constexpr int FM_DOWN_PAUSE_SEC = 3;     // "sleep 3"
inline constexpr int FM_ADD_ATTEMPTS = 6;
inline constexpr int FM_UPDATER_STOPS = 180;
inline constexpr int FM_UPDATER_PERIOD_SEC = 20;
inline constexpr int FM_PACKAGE_MAX = 0x200000;  // the quorum package with its length word
inline constexpr int FM_SEND_BACK_BUDGET = 10;

// Process-wide state of the loop.
extern int selfStorageok;
extern uint64_t waitloading;  // monotonic microseconds, 0 when none
extern int nTimeRdy;
extern char quanrumguid[FM_QUORUM_GUID_CHARS];
extern int fm_updater_parent;  // the pid an updater checks its parent against

// What one heartbeat keeps across heartbeats.
struct FmLoop {
    BREVAN_HEALTH_STATUS record;
    unsigned char secret[FMS_SECRET_BYTES];
    int netReported;
    int quorumReported;
    int refusedReported;  // 13309 recorded for a refused secure session
    int ipRetake;
};

// Makes the first copies of the primary's configuration; 0 or -1.
int FailoverInit();
// The heartbeat loop; returns only on failure (-1: no secret).
int FailoverModule();
// The start of the loop (the announcement, the secret, the resume decision, the health record): 0, or
// -1 when the secret cannot be read.
int fm_loop_start(FmLoop *loop);
// One heartbeat, its pause included.
void fm_heartbeat(FmLoop *loop);
// Clears the process-wide loop state (for a new start in the same process).
void fm_loop_reset();

int NeedFailover(const BREVAN_HEALTH_STATUS *record);
void ReportFailure(const BREVAN_HEALTH_STATUS *record);
int IsTakeoverNeeded(const char *host, const unsigned char *secret);
int IsWorkingOkay(const unsigned char *image);
int IsFCOptionEnable(const char *path);
int GetPrevFoState();

// 0 when the takeover ran to its end, 1 when the configuration files could not be prepared, -1 when
// the secret or a critical copy is missing.
int PerformTakeOver(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int takeoverAfterSilence);
// Gives the primary its role back; the outcome is the event 13816 or 13817. 0 or -1.
int CancelFailover(BREVAN_HEALTH_STATUS *health, const unsigned char *secret, int removeFlag);
int StoreFoPkToStorage(int storeOnly, const unsigned char *secret);
int sendFOpkgBack(const char *path, const unsigned char *secret, int budget);
int quickRemovePrimaryEx(const char *file, int removalFlag);
int SetIscsiFailover(int status, const char *file);
int IsISCSIOptionEnable(const char *file);

// The updater children's body: state 3 for the primary every 20 seconds while the parent lives.
// Returns when the parent is gone.
void fm_quorum_updater(int kind, pid_t parent);
// Stops an updater: up to 180 SIGTERMs one second apart, 13827 when it is still there.
void fm_stop_updater(pid_t pid);
