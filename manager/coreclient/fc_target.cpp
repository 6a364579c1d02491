// The Fibre Channel target commands and queries of the configuration node.
#include "fc_target.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "conf_fd.h"
#include "kbvconf_fc.h"
#include "mgr_trace.h"
#include "mtwrap.h"
#include "resgate_util.h"

namespace {

// The largest record a request word can name.
constexpr uint64_t kMaxRecord = (1u << 22) - 1;

// Sends one request; the ioctl's result, errno set on failure (traced as "ioctl errno = %d" unless
// quiet).
int send(int fd, unsigned dir, unsigned nr, void *rec, uint64_t len, bool quiet = false) {
    // Checked before the request word is built, since a longer length would not fit it. errno is
    // set so that callers can treat the refusal like a failed ioctl.
    if (len > kMaxRecord) {
        errno = EINVAL;
        return -1;
    }
    int rc = bv_ioctl(fd, kbv_req(dir, nr, (unsigned long)len), rec);
    if (rc < 0 && !quiet) {
        int err = errno;  // callers read the request's errno after the trace
        RESGATE_TRACE(0, "ioctl errno = %d", err);
        errno = err;
    }
    return rc;
}
int send_w(int fd, unsigned nr, void *rec, uint64_t len) {
    return send(fd, KBV_DIR_WRITE, nr, rec, len);
}
// A text into its room, NUL-padded, never read past its NUL.
void put_text(uint8_t *at, const char *text, size_t room) {
    // A null text leaves the room as it was. The NUL padding comes from the callers' zeroed
    // records, and a text that fills its room is stored without a closing NUL.
    if (text) memcpy(at, text, strnlen(text, room));
}
// Two WWPNs into a 16-byte record.
void pair_record(uint8_t *rec, const uint8_t *a, const uint8_t *b) {
    // The first WWPN takes bytes 0 to 7 and the second 8 to 15. Callers depend on that order: port
    // then alias, initiator then target, current then next.
    memcpy(rec, a, 8);
    memcpy(rec + 8, b, 8);
}

// Returns 0 or a positive errno, not -1, so that callers can trace the reason as rc.
int alias_cmd(unsigned dir, unsigned nr, const uint8_t *port, const uint8_t *alias, int fd) {
    if (!port || !alias) return EINVAL;
    uint8_t rec[16];
    pair_record(rec, port, alias);
    // errno still belongs to the ioctl here, because send restores it after its trace.
    return send(fd, dir, nr, rec, sizeof rec) < 0 ? errno : 0;
}

// The wrappers' frame: open, the primitive, close; open_failed when the node cannot be opened.
template <class Fn>
int wrapped(int open_failed, Fn fn) {
    // The descriptor lives exactly as long as the call to fn, whose result is passed through
    // unchanged. An open failure can be told apart only where open_failed differs from the
    // primitive's own codes.
    ConfFd f(-1);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return open_failed;
    }
    return fn(f.get());
}
// The alias wrappers: the descriptor convention, 0 or -1.
int alias_wrapper(unsigned nr, const uint8_t *port, const uint8_t *alias, int fd) {
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    // The direction is part of the request word. This path sends read-write requests, while the
    // _io_fc_ alias commands send the same numbers and record as write requests. The errno is
    // reduced to -1.
    return alias_cmd(KBV_DIR_RW, nr, port, alias, f.get()) ? -1 : 0;
}

// buf needs 17 characters: 16 digits for the 8 bytes and the closing NUL.
char *wwpn_hex(const uint8_t *w, char *buf) {
    return strcpyHexEncode(buf, w, 8);
}

}  // namespace

bool fc_wwpn_from_text(const char *text, uint8_t out[8]) {
    // The length is settled first, so the loop below stays inside the text.
    bool ok = text != nullptr && strlen(text) == 16;
    // The cast is needed because isxdigit is undefined for a negative char, which a byte above
    // 0x7F can be.
    for (int i = 0; ok && i < 16; ++i) ok = isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok) {
        RESGATE_TRACE(0, "WWPN text [%s] is not 16 hexadecimal digits", text ? text : "(null)");
        return false;
    }
    // Reached only for a full set of 16 digits, so out is left untouched whenever false is
    // returned.
    memcpyHex(out, text, 8);
    return true;
}

int _io_fc_set_target_mode(const uint8_t *wwpn, int mode, int fd) {
    if (!wwpn) return FC_MODE_FAILED;
    uint8_t rec[12] = {};
    memcpy(rec, wwpn, 8);
    // The record is the WWPN followed by the mode as a little-endian 32-bit word at byte 8.
    store_le32(rec + 8, uint32_t(mode));
    if (send_w(fd, KBVCONF_NR_FC_SET_TARGET_MODE, rec, sizeof rec) < 0) {
        // A busy link has its own result, which the load and takeover passes accept through
        // mode_ok. It returns before the wait below.
        if (errno == KBVCONF_FC_EMODE_LINK) return FC_MODE_LINK_BUSY;
        // A port already in the requested mode counts as success and falls through, so for target
        // mode it also goes through the wait.
        if (errno != KBVCONF_FC_EMODE_SAME) return FC_MODE_FAILED;
    }
    // The port needs this long to come up as a target.
    if (mode == FC_MODE_TARGET) bv_sleep_us(FC_TARGET_MODE_WAIT_US);
    return 0;
}

int _io_fc_assign_device(const uint8_t *initiator, const uint8_t *target, const VirtualDev *vdev, int direct,
                         int lun, int attribute, int fd) {
    if (!initiator || !target || !vdev) return -1;
    // Starts zeroed because put_text writes only the characters a text has; the rest of each field
    // must already be NUL.
    uint8_t rec[KBVCONF_FC_ASSIGN_LEN] = {};
    pair_record(rec, initiator, target);
    store_le32(rec + KBVCONF_FC_ASSIGN_VID_AT, uint32_t(vdev->id));
    store_le32(rec + KBVCONF_FC_ASSIGN_LUN_AT, uint32_t(lun));
    store_le32(rec + KBVCONF_FC_ASSIGN_ATTR_AT, uint32_t(attribute));
    // Only the low byte of direct is stored, so 1 arrives as 1 but 256 would arrive as 0.
    rec[KBVCONF_FC_ASSIGN_DIRECT_AT] = uint8_t(direct);
    // Both texts are cut to their room, and a null one leaves its field all zeros.
    put_text(rec + KBVCONF_FC_ASSIGN_INQ_AT, vdev->inquiryString, KBVCONF_FC_INQ_LEN);
    put_text(rec + KBVCONF_FC_ASSIGN_NAME_AT, vdev->name, KBVCONF_FC_NAME_LEN);
    store_le32(rec + KBVCONF_FC_ASSIGN_WORD_AT, uint32_t(vdev->blockSize));
    // An assignment that already exists gets its own result, so a caller can tell it from a real
    // failure, which is -1.
    if (send_w(fd, KBVCONF_NR_FC_ASSIGN_DEVICE, rec, sizeof rec) < 0)
        return errno == KBVCONF_FC_EASSIGNED ? FC_ASSIGN_EXISTS : -1;
    return 0;
}

int _io_fc_unassign_device(const uint8_t *initiator, const uint8_t *target, int vid, int fd) {
    if (!initiator || !target) return -1;
    uint8_t rec[KBVCONF_FC_UNASSIGN_LEN] = {};
    // Same order as in _io_fc_assign_device, initiator first, so that the pair names the same
    // assignment.
    pair_record(rec, initiator, target);
    store_le32(rec + KBVCONF_FC_UNASSIGN_VID_AT, uint32_t(vid));
    return send_w(fd, KBVCONF_NR_FC_UNASSIGN_DEVICE, rec, sizeof rec) < 0 ? -1 : 0;
}

int _io_fc_assign_client_wwpn(const SANClient *client, const uint8_t *initiator, const int options[5],
                              const char *serverName, int fd) {
    // Failures are -2 here, which leaves -1 in io_fc_assign_client_wwpn to mean that the node
    // could not be opened.
    if (!client || !initiator || !options) return -2;
    uint8_t rec[KBVCONF_FC_CLIENT_LEN] = {};
    memcpy(rec, initiator, 8);
    put_text(rec + KBVCONF_FC_CLIENT_NAME_AT, client->name, KBVCONF_FC_SERVER_NAME_LEN);
    // serverName may be null, in which case its field stays zero. It has the same room as the
    // client's name.
    put_text(rec + KBVCONF_FC_CLIENT_SERVER_AT, serverName, KBVCONF_FC_SERVER_NAME_LEN);
    store_le32(rec + KBVCONF_FC_CLIENT_ID_AT, uint32_t(client->id));
    // Five consecutive little-endian words: option 0 at the start of the field, option 4 at byte
    // 16 of it.
    for (int i = 0; i < 5; ++i) store_le32(rec + KBVCONF_FC_CLIENT_OPTIONS_AT + 4 * i, uint32_t(options[i]));
    return send_w(fd, KBVCONF_NR_FC_ASSIGN_CLIENT, rec, sizeof rec) < 0 ? -2 : 0;
}

int _io_fc_unassign_client_wwpn(const uint8_t *initiator, int fd) {
    if (!initiator) return -2;
    uint8_t rec[8];
    // Copied because the ioctl takes a pointer to writable memory and the caller's bytes are
    // const.
    memcpy(rec, initiator, 8);
    return send_w(fd, KBVCONF_NR_FC_UNASSIGN_CLIENT, rec, sizeof rec) < 0 ? -2 : 0;
}

int _io_fc_set_client_auth_mode(int clientId, int authMode, int vsa, int third, int fd) {
    // Only authMode 1 sets the authentication bit; a 2 leaves it clear. For vsa and third any
    // nonzero value counts.
    uint32_t bits = (authMode == 1 ? KBVCONF_FC_OPT_AUTH : 0) | (vsa ? KBVCONF_FC_OPT_VSA : 0) |
                    (third ? KBVCONF_FC_OPT_THIRD : 0);
    RESGATE_TRACE(1, "client id=%d options=%d, auth = %d, vsa = %d", clientId, int(bits), authMode, vsa);
    uint8_t rec[8];
    store_le32(rec, uint32_t(clientId));
    store_le32(rec + 4, bits);
    return send_w(fd, KBVCONF_NR_FC_CLIENT_AUTH, rec, sizeof rec) < 0 ? FC_CLIENT_FAILED : 0;
}

int _io_fc_set_client_option(int clientId, int authMode, int vsa, int is520, int third, int fd) {
    uint8_t rec[8];
    store_le32(rec, uint32_t(clientId));
    // Any nonzero is520 selects 520-byte blocks, otherwise 512.
    store_le32(rec + 4, is520 ? 520 : 512);
    // Sent quietly so that the failure is traced once, with its own text. It does not end the
    // call: the authentication mode is still sent, and its result alone is returned.
    if (send(fd, KBV_DIR_WRITE, KBVCONF_NR_FC_CLIENT_OPTION, rec, sizeof rec, true) < 0)
        RESGATE_TRACE(0, "set block size ioctl errno = %d", errno);
    return _io_fc_set_client_auth_mode(clientId, authMode, vsa, third, fd);
}

int _io_fc_detach_device(const uint8_t *initiator, int vid, int fd) {
    if (!initiator) return -1;
    uint8_t rec[12];
    memcpy(rec, initiator, 8);
    // Names only the initiator and the device, with no target port, unlike _io_fc_unassign_device.
    store_le32(rec + 8, uint32_t(vid));
    return send_w(fd, KBVCONF_NR_FC_DETACH_DEVICE, rec, sizeof rec) < 0 ? -1 : 0;
}

int _io_fc_change_target_wwpn(const uint8_t *current, const uint8_t *next, int fd) {
    if (!current || !next) return -2;
    uint8_t rec[16];
    // The WWPN the port has now comes first and the one it is to take second; swapped arguments
    // would address a different port.
    pair_record(rec, current, next);
    return send_w(fd, KBVCONF_NR_FC_CHANGE_WWPN, rec, sizeof rec) < 0 ? -2 : 0;
}

int _io_fc_set_port_properties(const uint8_t *wwpn, const char *serverName, const char *hostName, int fd) {
    // Null names are refused before anything is looked up or sent.
    if (!wwpn || !serverName || !hostName) return FC_PORT_PROPERTIES_FAILED;
    uint8_t rec[KBVCONF_FC_PROPS_LEN] = {};
    memcpy(rec, wwpn, 8);
    put_text(rec + 8, serverName, KBVCONF_FC_SERVER_NAME_LEN);
    // getHostDotNotation holds getHostMut across the look-up and the copy of its answer.
    char dotted[HOST_DOT_LEN];
    in_addr addr{};
    // Two steps, host to dotted text and then text to binary. If either fails nothing is sent, so
    // the port keeps the properties it had.
    if (!getHostDotNotation(hostName, dotted) || inet_pton(AF_INET, dotted, &addr) != 1) {
        RESGATE_TRACE(0, "cannot resolve host %s", hostName);
        return FC_PORT_PROPERTIES_FAILED;
    }
    // Copied byte by byte rather than through store_le32, since inet_pton already delivers the
    // order the record needs on any host.
    memcpy(rec + KBVCONF_FC_PROPS_IP_AT, &addr.s_addr, 4);  // network order
    return send_w(fd, KBVCONF_NR_FC_PORT_PROPERTIES, rec, sizeof rec) < 0 ? FC_PORT_PROPERTIES_FAILED : 0;
}

int _io_fc_resync(const uint8_t *wwpn, int fd) {
    if (!wwpn) return -2;
    uint8_t rec[8];
    memcpy(rec, wwpn, 8);
    // Returns without waiting for the port; resyncFibreChannel does that once, after its last
    // port.
    return send_w(fd, KBVCONF_NR_FC_RESYNC, rec, sizeof rec) < 0 ? -2 : 0;
}

int _io_fc_add_alias(const uint8_t *port, const uint8_t *alias, uint8_t loop, int fd) {
    if (!port || !alias) return EINVAL;
    uint8_t rec[KBVCONF_FC_ALIAS_LEN];
    pair_record(rec, port, alias);
    // The loop address follows directly after the two WWPNs in bytes 0 to 15.
    rec[16] = loop;
    // Gives the errno itself, which add_aliases prints as rc.
    return send_w(fd, KBVCONF_NR_FC_ADD_ALIAS, rec, sizeof rec) < 0 ? errno : 0;
}
int _io_fc_remove_alias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_cmd(KBV_DIR_WRITE, KBVCONF_NR_FC_REMOVE_ALIAS, port, alias, fd);
}
int _io_fc_activate_alias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_cmd(KBV_DIR_WRITE, KBVCONF_NR_FC_ACTIVATE_ALIAS, port, alias, fd);
}
int _io_fc_deactivate_alias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_cmd(KBV_DIR_WRITE, KBVCONF_NR_FC_DEACTIVATE_ALIAS, port, alias, fd);
}

int io_fc_set_target_mode(const uint8_t *wwpn, int mode) {
    // An open failure is reported as FC_MODE_OPEN_FAILED, a failed command as FC_MODE_FAILED.
    return wrapped(FC_MODE_OPEN_FAILED, [&](int fd) { return _io_fc_set_target_mode(wwpn, mode, fd); });
}
int io_fc_assign_device(const uint8_t *initiator, const uint8_t *target, const VirtualDev *vdev, int direct,
                        int lun, int attribute) {
    return wrapped(-1, [&](int fd) {
        return _io_fc_assign_device(initiator, target, vdev, direct, lun, attribute, fd);
    });
}
int io_fc_unassign_device(const uint8_t *initiator, const uint8_t *target, int vid) {
    return wrapped(-1, [&](int fd) { return _io_fc_unassign_device(initiator, target, vid, fd); });
}
int io_fc_assign_client_wwpn(const SANClient *client, const uint8_t *initiator, const int options[5],
                             const char *serverName) {
    // Here -1 means that the node could not be opened and -2 that the arguments or the command
    // failed.
    return wrapped(-1, [&](int fd) {
        return _io_fc_assign_client_wwpn(client, initiator, options, serverName, fd);
    });
}
int io_fc_unassign_client_wwpn(const uint8_t *initiator) {
    return wrapped(-1, [&](int fd) { return _io_fc_unassign_client_wwpn(initiator, fd); });
}
int io_fc_set_client_auth_mode(int clientId, int authMode, int vsa, int third) {
    return wrapped(FC_CLIENT_OPEN_FAILED,
                   [&](int fd) { return _io_fc_set_client_auth_mode(clientId, authMode, vsa, third, fd); });
}
int io_fc_set_client_option(int clientId, int authMode, int vsa, int is520, int third) {
    // One descriptor serves both commands that _io_fc_set_client_option sends.
    return wrapped(FC_CLIENT_OPEN_FAILED, [&](int fd) {
        return _io_fc_set_client_option(clientId, authMode, vsa, is520, third, fd);
    });
}
int io_fc_detach_device(const uint8_t *initiator, int vid) {
    return wrapped(-1, [&](int fd) { return _io_fc_detach_device(initiator, vid, fd); });
}
int io_fc_change_target_wwpn(const uint8_t *current, const uint8_t *next) {
    // As with the client WWPN wrappers, -1 stands for the open and -2 for the change itself.
    return wrapped(-1, [&](int fd) { return _io_fc_change_target_wwpn(current, next, fd); });
}
int io_fc_set_port_properties(const uint8_t *wwpn, const char *serverName, const char *hostName) {
    return wrapped(-1, [&](int fd) { return _io_fc_set_port_properties(wwpn, serverName, hostName, fd); });
}
int io_fc_resync(const uint8_t *wwpn) {
    return wrapped(-1, [&](int fd) { return _io_fc_resync(wwpn, fd); });
}

// Builds its own record because alias_wrapper has no place for the loop byte. It differs from
// _io_fc_add_alias in sending a read-write request, in following the descriptor convention, and in
// returning -1 instead of an errno.
int addFCAlias(const uint8_t *port, const uint8_t *alias, uint8_t loop, int fd) {
    if (!port || !alias) return -1;
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    uint8_t rec[KBVCONF_FC_ALIAS_LEN];
    pair_record(rec, port, alias);
    rec[16] = loop;
    return send(f.get(), KBV_DIR_RW, KBVCONF_NR_FC_ADD_ALIAS, rec, sizeof rec) < 0 ? -1 : 0;
}
int removeFCAlias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_wrapper(KBVCONF_NR_FC_REMOVE_ALIAS, port, alias, fd);
}
int activateFCAlias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_wrapper(KBVCONF_NR_FC_ACTIVATE_ALIAS, port, alias, fd);
}
int deactivateFCAlias(const uint8_t *port, const uint8_t *alias, int fd) {
    return alias_wrapper(KBVCONF_NR_FC_DEACTIVATE_ALIAS, port, alias, fd);
}

int io_fc_get_initiator_num(const uint8_t *initiator) {
    if (!initiator) return -1;
    return wrapped(-1, [&](int fd) {
        uint8_t rec[12] = {};
        memcpy(rec, initiator, 8);
        if (send(fd, KBV_DIR_RW, KBVCONF_NR_FC_INITIATOR_COUNT, rec, sizeof rec) < 0) return -1;
        // The node writes the count into the same record, behind the WWPN, which is why the
        // request is read-write.
        return int(load_le32(rec + 8));
    });
}

int io_fc_get_initiator_info(FCInitiatorList *list, const uint8_t *initiator) {
    if (!list || !initiator) return -1;
    // Two requests, each on its own descriptor: the first gives the number of entries, the second
    // fills a record sized for that number.
    int n = io_fc_get_initiator_num(initiator);
    if (n < 0) return -1;
    if (n == 0) {
        // entries_val is not touched here, so with a count of 0 it must not be read or freed on
        // the strength of this call.
        list->count = 0;
        return 0;
    }
    // Computed in 64 bits so that a large count cannot wrap to a small size; the limit is then
    // checked before anything is allocated.
    uint64_t size = KBVCONF_FC_INITIATOR_HDR + uint64_t(KBVCONF_FC_INITIATOR_ENTRY) * uint32_t(n);
    auto *rec = static_cast<uint8_t *>(size <= kMaxRecord ? calloc(1, size_t(size)) : nullptr);
    if (!rec) {
        RESGATE_TRACE(0, "failed to allocate memory for pFCGetInitiatorInfo\n");
        return -1;
    }
    memcpy(rec, initiator, 8);
    // Tells the node how many entries the record has room for.
    store_le32(rec + 8, uint32_t(n));
    int rc = wrapped(-1, [&](int fd) { return send(fd, KBV_DIR_RW, KBVCONF_NR_FC_INITIATOR_LIST, rec, size); });
    if (rc < 0) {
        free(rec);
        return -1;
    }
    size_t bytes = size_t(KBVCONF_FC_INITIATOR_ENTRY) * uint32_t(n);
    // A separate block without the header, which becomes the caller's to free.
    auto *entries = static_cast<uint8_t *>(malloc(bytes));
    if (!entries) {
        free(rec);
        RESGATE_TRACE(0, "failed to allocate memory for wwpn_ports->ports_val\n");
        return -1;
    }
    memcpy(entries, rec + KBVCONF_FC_INITIATOR_HDR, bytes);
    free(rec);
    // The list is written only once everything has succeeded, so after a -1 it still holds its old
    // contents. An old entries_val is overwritten, not freed.
    list->count = n;
    list->entries_val = entries;
    return 0;
}

int io_fc_get_sns_count(const uint8_t *port, int fd) {
    if (!port) return -1;
    char hex[17];
    RESGATE_TRACE(3, "get sns count, wwpn = %s", wwpn_hex(port, hex));
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    uint8_t rec[12] = {};
    memcpy(rec, port, 8);
    if (send(f.get(), KBV_DIR_RW, KBVCONF_NR_FC_SNS_COUNT, rec, sizeof rec) < 0) return -1;
    return int(load_le32(rec + 8));
}

int io_fc_get_sns(const uint8_t *port, uint8_t *buffer, int n, int *total, int fd) {
    // Comes before the pointer checks, so a count of 0 gives 0 even with null pointers, and a
    // negative count is handed back as it came.
    if (n <= 0) return n;
    if (!port || !buffer || !total) return -1;
    char hex[17];
    RESGATE_TRACE(3, "io_fc_get_sns(), count=%d, wwpn = %s", n, wwpn_hex(port, hex));
    uint64_t size = KBVCONF_FC_SNS_HDR + uint64_t(KBVCONF_FC_SNS_ENTRY) * uint32_t(n);
    auto *rec = static_cast<uint8_t *>(size <= kMaxRecord ? calloc(1, size_t(size)) : nullptr);
    if (!rec) return -1;
    memcpy(rec, port, 8);
    store_le32(rec + KBVCONF_FC_SNS_N_AT, uint32_t(n));
    // Opened after the allocation, so each failure from here on has to free rec.
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        free(rec);
        return -1;
    }
    if (send(f.get(), KBV_DIR_RW, KBVCONF_NR_FC_SNS_LIST, rec, size, true) < 0) {
        // Saved at once because the trace and free may change errno before it is compared.
        int err = errno;
        RESGATE_TRACE(0, "get sns ioctl errno = %d", err);
        free(rec);
        // This one errno gets its own result, which io_fc_get_sns_info passes on to its caller.
        return err == KBVCONF_FC_ESNS ? FC_SNS_FAILED : -1;
    }
    *total = int(load_le32(rec + KBVCONF_FC_SNS_TOTAL_AT));
    // Copies n entries whatever the total says, so the buffer must have room for n times
    // KBVCONF_FC_SNS_ENTRY bytes.
    memcpy(buffer, rec + KBVCONF_FC_SNS_HDR, size_t(KBVCONF_FC_SNS_ENTRY) * uint32_t(n));
    free(rec);
    return n;
}

int io_fc_get_sns_info(const uint8_t *port, uint8_t **entries, int *count, int *total) {
    if (!entries || !count || !total) return FC_SNS_NULL_OUTPUT;
    *entries = nullptr;
    *count = 0;
    int n = io_fc_get_sns_count(port, -1);
    // No entries is a success: 0 is returned with *entries null and *count 0. *total is not set on
    // this path.
    if (n <= 0) return n;
    auto *buf = static_cast<uint8_t *>(malloc(size_t(KBVCONF_FC_SNS_ENTRY) * uint32_t(n)));
    if (!buf) return FC_SNS_NO_MEMORY;
    int got = io_fc_get_sns(port, buf, n, total, -1);
    // io_fc_get_sns returns n on success and a negative code otherwise. FC_SNS_FAILED is kept, and
    // every other failure, an open error included, becomes FC_SNS_SHORT.
    if (got != n) {
        free(buf);
        return got == FC_SNS_FAILED ? FC_SNS_FAILED : FC_SNS_SHORT;
    }
    *entries = buf;
    *count = n;
    // The buffer now belongs to the caller, who must free it.
    return 0;
}
