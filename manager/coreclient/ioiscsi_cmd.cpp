// The iSCSI target-module commands and the client access of one device.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_wwpn.h"
#include "ioiscsi.h"
#include "kbv_iscsi.h"
#include "mgr_trace.h"

namespace {

// Management codes of a device's client list.
constexpr int MGT_ADD_CLIENTS = 4;
constexpr int MGT_REMOVE_CLIENTS = 5;
// The length covers one header and exactly one client entry, because client_access sends one
// client per command. A record for more clients would need a larger length as well as a larger
// clientCount.
constexpr int CLIENT_ACCESS_LEN = int(sizeof(ioctl_client_info) + MGT_CLIENT_ENTRY);
static_assert(CLIENT_ACCESS_LEN == 16);

// A zero-filled command record of a fixed length.
template <size_t N>
struct Rec {
    // The zero fill is relied on: text() writes no terminator and skips a null string, so absent
    // texts, unset words and the end of each name are the zeros put here.
    uint8_t b[N] = {};
    void text(size_t at, const char *s) {
        // At most KISCSI_NAME_LEN - 1 bytes are copied, so the last byte of the field stays zero
        // and ends the text. A longer name is cut without an error. Calling this twice on one
        // field could leave the tail of a longer first text.
        if (s) memcpy(b + at, s, strnlen(s, KISCSI_NAME_LEN - 1));
    }
    // Going through uint32_t keeps the bit pattern of a negative value: -1 is stored as four 0xff
    // bytes.
    void word(size_t at, int32_t v) { store_le32(b + at, uint32_t(v)); }
};

// Opens the node, sends the record, closes: 0, -1 when the node cannot be opened (openRetry traced
// it), -nr when the command fails (traced with its name).
template <size_t N>
int send(unsigned nr, const char *name, Rec<N> &r) {
    ConfFd f(-1);
    if (!f.ok()) return -1;
    // N sets both the buffer size and the length coded in the request word, so a record declared
    // with the wrong length changes the command itself, not just its data.
    if (bv_ioctl(f.get(), kiscsi_request(nr, N), r.b) < 0) {
        RESGATE_TRACE(0, "ioctl %s errno = %d", name, errno);
        // The negated command number tells the caller which command failed, for example -151 for
        // ISCSI_SET_TARGET; the errno appears in the trace alone.
        return -int(nr);
    }
    return 0;
}

}  // namespace

// A stored value outside the three known types, such as 0 or 9, counts as stationary, so callers
// get a type the switch knows in all cases.
int _getInitiatorType(int stored) {
    switch (stored) {
        case ISCSI_TYPE_MOBILE:
        case ISCSI_TYPE_STATIONARY:
        case ISCSI_TYPE_PUBLIC:
            return stored;
    }
    return ISCSI_TYPE_STATIONARY;
}

int _getDevAccessAttr(int access) {
    return access2attrib(access);
}

int iscsiSetServerParameters(int port) {
    RESGATE_TRACE(2, "iscsiSetServerParameters: port %d\n", port);
    Rec<KISCSI_PARAMETERS_LEN> r;  // where the port would go is the module's; both words stay zero
    return send(ISCSI_SET_PARAMETERS, "ISCSI_SET_PARAMETERS", r);
}

// Both texts must be present, but ipAddress is just checked and traced: the record carries the
// name and clientID. A null argument gives the same -ISCSI_SET_TARGET as a failed command.
int iscsiSetTarget(int clientID, const char *targetName, const char *ipAddress) {
    if (!targetName) {
        RESGATE_TRACE(0, "Set iSCSI target error: cid %d, target name cannot be NULL\n", clientID);
        return -ISCSI_SET_TARGET;
    }
    if (!ipAddress) {
        RESGATE_TRACE(0, "Set iSCSI target error: cid %d, target IP address cannot be NULL\n", clientID);
        return -ISCSI_SET_TARGET;
    }
    RESGATE_TRACE(2, "iscsiSetTarget: \"%s\", IP \"%s\", cid %d\n", targetName, ipAddress, clientID);
    Rec<KISCSI_TARGET_LEN> r;
    r.text(0, targetName);
    r.word(KISCSI_TARGET_CLIENT_AT, clientID);
    return send(ISCSI_SET_TARGET, "ISCSI_SET_TARGET", r);
}

// A null initiatorName or users is accepted and leaves its field zero, which is how a client
// without an initiator name is sent. The type goes into the record as given, without passing
// through _getInitiatorType.
int iscsiSetInitiator(int clientID, const char *initiatorName, int type, int8_t option, const char *users) {
    RESGATE_TRACE(2, "Enter iscsiSetInitiator: cid %d\n", clientID);
    Rec<KISCSI_INITIATOR_LEN> r;
    r.word(KISCSI_INITIATOR_CLIENT_AT, clientID);
    r.word(KISCSI_INITIATOR_TYPE_AT, type);
    r.text(KISCSI_INITIATOR_NAME_AT, initiatorName);
    r.text(KISCSI_INITIATOR_USERS_AT, users);
    r.word(KISCSI_INITIATOR_OPTION_AT, option);  // sign-extended
    return send(ISCSI_SET_INITIATOR, "ISCSI_SET_INITIATOR", r);
}

int iscsiAssignDevToTarget(int vid, const char *targetName, int lun, int access) {
    if (!targetName) {
        RESGATE_TRACE(0, "Assign device to iSCSI target error: vid %d, target name cannot be NULL\n", vid);
        return -ISCSI_ASSIGN_DEV_TO_TARGET;
    }
    RESGATE_TRACE(2, "iscsiAssignDevToTarget: Target %s, vid %d, LUN %d, access %d\n", targetName, vid, lun,
                  access);
    Rec<KISCSI_LUN_LEN> r;
    r.text(0, targetName);
    r.word(KISCSI_LUN_VID_AT, vid);
    r.word(KISCSI_LUN_LUN_AT, lun);
    // The full int is mapped here, while client_access maps an int8_t. A mode of 257 can therefore
    // give one attribute for the target's device and another, that of 1, for the client.
    r.word(KISCSI_LUN_ATTR_AT, _getDevAccessAttr(access));
    return send(ISCSI_ASSIGN_DEV_TO_TARGET, "ISCSI_ASSIGN_DEV_TO_TARGET", r);
}

int iscsiUnassignDevFromTarget(int vid, const char *targetName) {
    if (!targetName) {
        RESGATE_TRACE(0, "Unassign device from iSCSI target error: vid %d, target name cannot be NULL\n", vid);
        return -ISCSI_UNASSIGN_DEV_FROM_TARGET;
    }
    Rec<KISCSI_UNLUN_LEN> r;
    r.text(0, targetName);
    r.word(KISCSI_UNLUN_VID_AT, vid);
    return send(ISCSI_UNASSIGN_DEV_FROM_TARGET, "ISCSI_UNASSIGN_DEV_FROM_TARGET", r);
}

namespace {
// Assigning and unassigning share one record layout and differ in the command number. The callers
// have already refused a null targetName; a null initiatorName stays allowed and gives a zero
// field.
int target_to_initiator(unsigned nr, const char *name, const char *initiatorName, const char *targetName,
                        int type) {
    Rec<KISCSI_ACCESS_LEN> r;
    r.text(0, initiatorName);
    r.text(KISCSI_ACCESS_TARGET_AT, targetName);
    r.word(KISCSI_ACCESS_TYPE_AT, type);
    return send(nr, name, r);
}
}  // namespace

int iscsiAssignTargetToInitiator(const char *initiatorName, const char *targetName, int type) {
    if (!targetName) {
        RESGATE_TRACE(0, "Assign iSCSI target to initiator error: type %d, target name cannot be NULL\n", type);
        return -ISCSI_ASSIGN_TARGET_TO_INITIATOR;
    }
    return target_to_initiator(ISCSI_ASSIGN_TARGET_TO_INITIATOR, "ISCSI_ASSIGN_TARGET_TO_INITIATOR", initiatorName,
                               targetName, type);
}

int iscsiUnassignTargetFromInitiator(const char *initiatorName, const char *targetName, int type) {
    if (!targetName) {
        RESGATE_TRACE(0, "Unassign iSCSI target from initiator error: type %d, target name cannot be NULL\n", type);
        return -ISCSI_UNASSIGN_TARGET_FROM_INITIATOR;
    }
    return target_to_initiator(ISCSI_UNASSIGN_TARGET_FROM_INITIATOR, "ISCSI_UNASSIGN_TARGET_FROM_INITIATOR",
                               initiatorName, targetName, type);
}

// Unlike iscsiRemoveTarget, a null name is not refused: the command then goes out with a zero name
// field and the type.
int iscsiRemoveInitiator(const char *initiatorName, int type) {
    Rec<KISCSI_RMINIT_LEN> r;
    r.text(0, initiatorName);
    r.word(KISCSI_RMINIT_TYPE_AT, type);
    return send(ISCSI_REMOVE_INITIATOR, "ISCSI_REMOVE_INITIATOR", r);
}

int iscsiRemoveTarget(const char *targetName) {
    if (!targetName) {
        RESGATE_TRACE(0, "Remove iSCSI target error: target name cannot be NULL\n");
        return -ISCSI_REMOVE_TARGET;
    }
    Rec<KISCSI_RMTARGET_LEN> r;
    r.text(0, targetName);
    return send(ISCSI_REMOVE_TARGET, "ISCSI_REMOVE_TARGET", r);
}

namespace {

struct FreeRec {
    // The record comes from calloc, so it has to go back through free and not through delete.
    void operator()(uint8_t *p) const { free(p); }
};

// Codes 4 and 5 for one client. The node is only held open around the command, as the module's
// presence is what the command needs; errno of a failed command is the core's.
enum AccessResult { ACCESS_OK, ACCESS_NO_MEMORY, ACCESS_NO_NODE, ACCESS_FAILED };
// The result keeps the failure cases apart because the two callers map them differently: adding
// folds them into -1, removing gives each its own code.
AccessResult client_access(int code, int vid, int8_t access, int clientID, const char *allocText,
                           const char *enterText) {
    std::unique_ptr<uint8_t, FreeRec> rec(static_cast<uint8_t *>(calloc(1, CLIENT_ACCESS_LEN)));
    if (!rec) {
        RESGATE_TRACE(2, "%s", allocText);
        return ACCESS_NO_MEMORY;
    }
    uint8_t *p = rec.get();
    store_le32(p + offsetof(ioctl_client_info, vdev_id), uint32_t(vid));
    store_le32(p + offsetof(ioctl_client_info, clientCount), 1);
    // The client entry starts right after the header, so its fields are addressed from
    // sizeof(ioctl_client_info). For vid 12 and client 7 the four words are 12, 1, 7 and the
    // attribute.
    store_le32(p + sizeof(ioctl_client_info) + offsetof(ioctl_client, id), uint32_t(clientID));
    store_le32(p + sizeof(ioctl_client_info) + offsetof(ioctl_client, attribute),
               uint32_t(_getDevAccessAttr(access)));
    // A given enterText must be a format for exactly three ints, in the order vid, access, client.
    // A null one means no entry trace.
    if (enterText) RESGATE_TRACE(2, enterText, vid, int(access), clientID);
    int rc, err;
    {
        ConfFd f(-1);
        if (!f.ok()) {
            RESGATE_TRACE(0, "open errno = %d", errno);
            return ACCESS_NO_NODE;
        }
        rc = exec_mgtcmd(code, p, CLIENT_ACCESS_LEN);
        // errno is saved inside the block, since the node is closed when f goes out of scope and
        // that close may overwrite it.
        err = errno;
    }
    errno = err;  // the core's, not the close's
    return rc < 0 ? ACCESS_FAILED : ACCESS_OK;
}

}  // namespace

int iscsiAddClientToVdev(int vid, int8_t access, int clientID) {
    AccessResult r = client_access(MGT_ADD_CLIENTS, vid, access, clientID,
                                   "failed to allocate memory for pIoctlAddClient\n",
                                   "iscsiAddClientToVdev: vid %d, access %d, cid %d\n");
    if (r == ACCESS_FAILED) RESGATE_TRACE(0, "ioctl errno = %d", errno);
    return r == ACCESS_OK ? 0 : -1;
}

// The codes are -1 for no memory, -2 for a node that cannot be opened and -3 for a refused
// command, so a caller can tell them apart.
int iscsiDeleteClientFromVdev(int vid, int8_t access, int clientID) {
    AccessResult r = client_access(MGT_REMOVE_CLIENTS, vid, access, clientID,
                                   "failed to allocate memory for pIoctlRemoveClient\n", nullptr);
    switch (r) {
        case ACCESS_OK:
            return 0;
        case ACCESS_NO_MEMORY:
            return -1;
        case ACCESS_NO_NODE:
            return -2;
        case ACCESS_FAILED:
            break;
    }
    // The trace call may change errno, so the value compared with EINVAL below is taken first.
    int err = errno;
    RESGATE_TRACE(0, "ioctl remove-clients errno = %d", err);
    return err == EINVAL ? 0 : -3;  // EINVAL: the client had no access, which is what was asked
}
