// The iSCSI target module stand-in: the outside target driver that lets iSCSI initiators reach the
// server's virtual devices. Its state (targets, initiators, devices assigned to targets, targets
// assigned to initiators, the portal) is set by the target-module commands 150 to 158 and 162 on
// /dev/bvdev/kbvconf and kept in a store under the system root ("/var/lib/kbv/iscsi"), so that any
// process may set it and the state outlives a restart of the server, as a loaded module's would.
//
// The target itself runs in the server's process on the kernel stand-in's host-side API (kbv_host.h):
// every session becomes host initiators attached with the client id of its initiator record, one per
// LUN, in the mode the LUN's attribute gives. The portal and the target's limits are settings of the
// store beside the command records.
#pragma once

#include <cstdint>

#include "kbv_abi.h"
#include <string>
#include <vector>

// Command numbers and record lengths of the target-module commands (request word: 0x40LLLLNN).
enum {
    ISCSI_SET_PARAMETERS = 150,
    ISCSI_SET_TARGET = 151,
    ISCSI_SET_INITIATOR = 152,
    ISCSI_ASSIGN_DEV_TO_TARGET = 153,
    ISCSI_UNASSIGN_DEV_FROM_TARGET = 154,
    ISCSI_ASSIGN_TARGET_TO_INITIATOR = 155,
    ISCSI_UNASSIGN_TARGET_FROM_INITIATOR = 156,
    ISCSI_REMOVE_INITIATOR = 157,
    ISCSI_REMOVE_TARGET = 158,
    ISCSI_TARGET_SET_STATUS = 162,
};
enum { KISCSI_NAME_LEN = 224 };
enum { KISCSI_MOBILE = 1, KISCSI_STATIONARY = 2, KISCSI_PUBLIC = 3 };
// What the target takes at most, unless the store says otherwise: sessions in the full feature phase,
// connections on the portal (logins in progress included), and seconds a login may take.
enum { KISCSI_DEFAULT_SESSIONS = 64, KISCSI_DEFAULT_CONNECTIONS = 128, KISCSI_DEFAULT_LOGIN_TIMEOUT_S = 15 };

// Record layouts of the commands: lengths and byte offsets; words little-endian, texts NUL-padded in
// KISCSI_NAME_LEN bytes (at most 223 characters, so a text always ends in a NUL).
enum {
    KISCSI_PARAMETERS_LEN = 8,  // two words
    KISCSI_TARGET_LEN = 228,    // targetName, clientID
    KISCSI_TARGET_CLIENT_AT = 224,
    KISCSI_INITIATOR_LEN = 464,  // clientID, initiatorType, initiatorName, users, option, 4 zero bytes
    KISCSI_INITIATOR_CLIENT_AT = 0,
    KISCSI_INITIATOR_TYPE_AT = 4,
    KISCSI_INITIATOR_NAME_AT = 8,
    KISCSI_INITIATOR_USERS_AT = 232,
    KISCSI_INITIATOR_OPTION_AT = 456,
    KISCSI_LUN_LEN = 236,  // targetName, vid, lun, attribute
    KISCSI_LUN_VID_AT = 224,
    KISCSI_LUN_LUN_AT = 228,
    KISCSI_LUN_ATTR_AT = 232,
    KISCSI_UNLUN_LEN = 228,  // targetName, vid
    KISCSI_UNLUN_VID_AT = 224,
    KISCSI_ACCESS_LEN = 452,  // initiatorName, targetName, initiatorType (155 and 156)
    KISCSI_ACCESS_TARGET_AT = 224,
    KISCSI_ACCESS_TYPE_AT = 448,
    KISCSI_RMINIT_LEN = 228,  // initiatorName, initiatorType
    KISCSI_RMINIT_TYPE_AT = 224,
    KISCSI_RMTARGET_LEN = 224,  // targetName
};

// The request word of a write-only (direction 1) command of len bytes.
constexpr unsigned long kiscsi_request(unsigned nr, unsigned len) {
    return kbv_req(KBV_DIR_WRITE, nr, len);
}

struct kiscsi_target {
    std::string name;
    int client_id = 0;
};
struct kiscsi_initiator {
    int client_id = 0;
    int type = KISCSI_STATIONARY;
    std::string name;   // stationary: the initiator's iSCSI name; empty for public
    std::string users;  // mobile: user names, separated by commas or blanks
    int option = 0;     // kept as given; the stand-in gives it no meaning
};
struct kiscsi_lun {
    std::string target;
    uint32_t vid = 0;
    int lun = 0;
    int attribute = 0;
};
struct kiscsi_access {
    std::string initiator;  // a stationary initiator's name, a mobile record's user list; empty: public
    std::string target;
    int type = KISCSI_STATIONARY;
};
struct kiscsi_config {
    std::vector<kiscsi_target> targets;
    std::vector<kiscsi_initiator> initiators;
    std::vector<kiscsi_lun> luns;
    std::vector<kiscsi_access> access;
    int status = 0;                     // the last ISCSI_TARGET_SET_STATUS word
    std::string address = "127.0.0.1";  // portal
    int port = 3260;
    int max_sessions = KISCSI_DEFAULT_SESSIONS;
    int max_connections = KISCSI_DEFAULT_CONNECTIONS;
    int login_timeout_s = KISCSI_DEFAULT_LOGIN_TIMEOUT_S;
};

// True for a valid iSCSI name: "iqn.YYYY-MM.reversed.domain[:anything]", "eui." and 16 hex digits,
// "naa." and 16 or 32 hex digits; at most 223 bytes; lower case, digits, '-', '.', ':'.
bool kiscsi_valid_name(const std::string &name);

// The store. Each call reads or changes it whole under a file lock; 0 or -errno.
std::string kiscsi_store_dir();
int kiscsi_load(kiscsi_config *c);
// Applies one target-module command record (as the node receives it); 0 or -errno.
int kiscsi_apply(unsigned nr, const uint8_t *rec, uint32_t len);
// The portal of the stand-in (a setting, not a command record).
int kiscsi_set_portal(const std::string &address, int port);
// The limits of the target (settings, like the portal); each at least 1.
int kiscsi_set_limits(int max_sessions, int max_connections, int login_timeout_s);
// The secret of a mobile user, kept in a 0600 file of the store; CHAP secrets are 12 to 255 bytes.
int kiscsi_set_secret(const std::string &user, const std::string &secret);
bool kiscsi_get_secret(const std::string &user, std::string *secret);

// Registers the target-module commands with the configuration node's generic handler (kbv_conf.h) in
// this process (once; later calls do nothing).
void kiscsi_conf_register();

// The target in this process: watches the store, listens on the portal while a target is configured.
// 0 or -errno. Stop ends the listener and every session (tests).
int kiscsi_target_start();
void kiscsi_target_stop();
// Sessions and commands in flight (tests and the trace).
struct kiscsi_counters {
    int sessions;
    int commands;
    int listening_port;  // 0 while nothing listens
};
kiscsi_counters kiscsi_target_counters();
