// Everything the heartbeat loop, the takeover and the failback reach outside their own logic: the
// partner, the neighbour libraries, the programs and scripts, and the two quorum-updater children. The
// table holds the real functions from the start of the process; a scenario test replaces entries and
// runs the whole logic in one process on the test clock. Sleeps and times are not here: they go through
// the clock seam.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "TesselRPC.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;

// Which updater a spawn starts: the takeover's (while devices are added) or the failback's.
inline constexpr int FM_UPDATER_ADD = 0;
inline constexpr int FM_UPDATER_REMOVE = 1;

struct FmOps {
    // The partner.
    int (*get_health)(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget);
    int (*set_health)(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget);
    int (*set_state_hb)(const BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int state);
    // Procedure 300 on a client of its own (FmRPCInit with the budget): 0, FM_NO_CLIENT, or the
    // runtime's error of the call.
    int (*get_health_direct)(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget);
    int (*all_comm_okay)();
    int (*get_latest_sxml)(const unsigned char *secret);
    void (*heartbeat_copy)(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int *sendBack);
    // Procedure 307 with szSecondary and the bytes: the connection status (FM_NO_CLIENT, -999 with a
    // client, 0 after the call) and the call's error and result in *call_err.
    int (*send_package)(const char *data, int len, const unsigned char *secret, int budget, int *call_err);
    int (*read_secret)(const char *server, unsigned char *secret);

    // The neighbours.
    int (*choose_quorum)(const char *host, char *guid, int side);
    int (*check_quorum)(const char *guid);
    int (*set_quorum_state)(const char *host, int state, int side);
    int (*get_quorum_state)(const char *host, int side);
    int (*store_quorum_package)(const char *host, const void *package, uint32_t len, int unused, int side);
    int (*phy_devs_okay)();
    int (*remove_schedules)(const char *file);
    int (*add_primary)(const char *file);
    int (*quick_remove)(const char *file, int flag);
    int (*iscsi_status)(int status);
    int (*manage_ip)(int start, int count, int updateStates, int retries);
    int (*network_check)();
    int (*fc_standby_down)(int linkDownBits);
    int (*merge_failover)(const char *newPath, const char *first, const char *second, int variant);
    int (*merge_failback)(const char *newPath, const char *secondary, const char *primary);
    void (*set_secondary_state)(int state);
    void (*set_primary_state)(int state);
    int (*prev_fo_state)();
    int (*refresh_config)();  // GetFailoverInfo(1)
    int (*read_config)();     // GetFailoverInfo(0)
    unsigned char *(*attach_health)();
    // fopkg DIR OP ("check", "pack", "packfo").
    int (*fopkg)(const char *dir, const char *op);

    // Programs and scripts.
    int (*script)(const char *name);  // <home>/bin/<name> through the shell
    int (*reboot)();                  // <home>/bin/rebootf through the shell
    void (*logger)(const char *text);

    // The updater children: a new one (its pid, or -1 when no process could be made), a signal to it,
    // and a reap without waiting (the pid once it has ended, else 0).
    pid_t (*spawn_updater)(int kind);
    int (*signal_child)(pid_t pid, int sig);
    pid_t (*reap_child)(pid_t pid);
};

extern FmOps fmops;
// The real functions.
FmOps fm_real_ops();
