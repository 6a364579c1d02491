// The monitor's event records: one table of every id with its type letter and text, and one call that
// records an event under the source "DIVOZA_ZAZE" and traces it as "<text>||<arguments>".
#pragma once

#include <initializer_list>

enum FmEventId : unsigned long {
    FM_EV_STARTED = 13000,
    FM_EV_BACKUP_STATIC = 13002,
    FM_EV_BACKUP_DYNAMIC = 13003,
    FM_EV_BACKUP_AUTH = 13004,
    FM_EV_STOPPED = 13008,
    FM_EV_SYNC_CONFIG = 13009,
    FM_EV_NONBLOCK_FAILED = 13101,
    FM_EV_RUN_ERROR = 13102,
    FM_EV_AUTH_FAILED = 13300,
    FM_EV_BACKUP_STATIC_FAILED = 13302,
    FM_EV_BACKUP_DYNAMIC_FAILED = 13303,
    FM_EV_RENAME_FAILED = 13304,
    FM_EV_WRITE_FAILED = 13305,
    FM_EV_OPEN_FAILED = 13306,
    FM_EV_BACKUP_AUTH_FAILED = 13307,
    FM_EV_MISSING_PRIMARY_INFO = 13308,
    FM_EV_COMM_FAILED = 13309,
    FM_EV_IP_OBTAIN_FAILED = 13316,
    FM_EV_IP_RELEASE_FAILED = 13317,
    FM_EV_STOP_FAILED = 13319,
    FM_EV_UPDATE_CONFIG_FAILED = 13320,
    FM_EV_PRIMARY_FAILURE = 13800,
    FM_EV_TAKING_OVER = 13801,
    FM_EV_QUORUM_CONFIRMED = 13803,
    FM_EV_VDEV_RELEASED = 13805,
    FM_EV_IP_RELEASED = 13808,
    FM_EV_FAILOVER_DONE = 13809,
    FM_EV_FAILBACK_STARTED = 13811,
    FM_EV_IP_ADDED = 13812,
    FM_EV_QUORUM_RETURNED = 13814,
    FM_EV_VDEV_ADDED = 13815,
    FM_EV_PRIMARY_RESTORED = 13816,
    FM_EV_FAILBACK_FAILED = 13817,
    FM_EV_HEARTBEAT_LOST = 13820,
    FM_EV_NETWORK_UNREACHABLE = 13821,
    FM_EV_STORAGE_INCOMPLETE = 13822,
    FM_EV_FORCED_TAKEOVER = 13823,
    FM_EV_ENV_RPC_TIMEOUT = 13824,
    FM_EV_ENV_QUORUM_REQ = 13825,
    FM_EV_ENV_QUORUM_CON = 13826,
    FM_EV_QUORUM_CHILD_STUCK = 13827,
    FM_EV_QUORUM_FAILED = 13845,
    FM_EV_PRIMARY_SHUT_DOWN = 13848,
    FM_EV_STANDBY_LINK_DOWN = 13850,
};

inline constexpr char FM_EVENT_SOURCE[] = "DIVOZA_ZAZE";
inline constexpr int FM_EVENT_CATEGORY = 2;

struct FmEventDef {
    FmEventId id;
    char type;  // 'I', 'W', 'E' or 'C'
    const char *text;
};

// The table entry of an id, or null.
const FmEventDef *fm_event_def(unsigned long id);
// Every entry, in id order, and their number.
const FmEventDef *fm_event_table(int *count);

// Records the event with its table type (or `type` when not 0: 'C' for 13305 after a failed failback
// merge, 'W' or 'C' for 13820) and traces it. Arguments are texts for %1..%n. Returns the event
// library's result, or -22 for an id the table does not hold.
int fm_event(unsigned long id, std::initializer_list<const char *> args = {}, char type = 0);
