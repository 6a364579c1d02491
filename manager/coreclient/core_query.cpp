// Statistics and Fibre Channel target-port queries of the configuration node.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "coreclient.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "mgr_trace.h"

namespace {

// The largest record a request word can name.
constexpr uint32_t kMaxRecord = (1u << 22) - 1;

// A zeroed record of command 105 for n ports, n in its first word, in *rec: 0, or the list's result
// (traced) when it cannot be had.
int new_port_record(uint32_t n, uint8_t **rec, uint64_t *size) {
    *size = 4 + uint64_t(KBVCONF_FCPORT_ENTRY) * n;
    if (*size > kMaxRecord) {  // a record the request word cannot name is never sent
        RESGATE_TRACE(0, "ioctl errno = %d", EINVAL);
        return RESGATE_LIST_FAILED;
    }
    *rec = static_cast<uint8_t *>(calloc(1, size_t(*size)));
    if (*rec == nullptr) {
        RESGATE_TRACE(0, "failed to allocate memory for pFCGetTargetInfo\n");
        return RESGATE_NO_MEMORY;
    }
    store_le32(*rec, n);
    return 0;
}

// Hands the entries of an answered record of n ports to the caller's list and frees the record.
// Ports may have gone between the two requests: only the entries filled count. Answers the number
// handed on (0: none, the list untouched), or -1 without memory.
int take_ports(uint8_t *rec, uint32_t n, FCTargetPortList *list) {
    uint32_t filled = std::min(load_le32(rec), n);
    if (filled == 0) {
        free(rec);
        return 0;
    }
    auto *ports = static_cast<FCTargetPortInfo *>(malloc(sizeof(FCTargetPortInfo) * filled));
    if (ports == nullptr) {
        free(rec);
        RESGATE_TRACE(0, "failed to allocate memory for wwpn_ports->ports_val\n");
        return -1;
    }
    memcpy(ports, rec + 4, sizeof(FCTargetPortInfo) * filled);
    free(rec);
    list->count = int(filled);
    list->ports_val = ports;
    return int(filled);
}

}  // namespace

int get_physdev_stats(void *record, uint32_t size, int fd) {
    if (record == nullptr) return -1;
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    RESGATE_TRACE(1, "number of physical device %d", int(load_le32(record)));
    int rc = -1;
    errno = EINVAL;  // a record the request word cannot name is never sent
    if (size >= 8 && size <= kMaxRecord)
        rc = bv_ioctl(f.get(), kbv_req(KBV_DIR_RW, KBVCONF_NR_PHYSDEV_STATS, size), record);
    if (rc < 0) {
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
        return -70;
    }
    return 0;
}

int sm_io_fc_get_target_num() {
    ConfFd f(-1, sm_openRetry);
    if (!f.ok()) {
        if (errno == EBUSY) {
            RESGATE_TRACE(0, "sm_io_fc_get_target_num,  return EBUSY");
            return -EBUSY;
        }
        RESGATE_TRACE(0, "sm_io_fc_get_target_num, open errno = %d", errno);
        return -1;
    }
    uint8_t count[4] = {};
    if (bv_ioctl(f.get(), KBVCONF_FC_PORT_COUNT_REQ, count) < 0) {
        RESGATE_TRACE(0, "sm_io_fc_get_target_num, return -1");
        return -1;
    }
    return int(load_le32(count));
}

int _sm_io_fc_get_target_info(FCTargetPortList *list, int fd) {
    if (list == nullptr) return -1;
    ConfFd f(fd, sm_openRetry);
    if (!f.ok()) {
        if (errno == EBUSY) {
            RESGATE_TRACE(0, "ignore EBUSY return 1");
            return 1;
        }
        RESGATE_TRACE(0, "open failed , return %d", RESGATE_NODE_NOT_OPENED);
        return RESGATE_NODE_NOT_OPENED;
    }
    uint8_t word[4] = {};
    if (bv_ioctl(f.get(), KBVCONF_FC_PORT_COUNT_REQ, word) < 0) {
        if (errno == EBUSY) {
            RESGATE_TRACE(0, "ioctl busy , ignore it ,return 1");
            return 1;
        }
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
        return -1;
    }
    uint32_t n = load_le32(word);
    if (n == 0) {
        RESGATE_TRACE(1, "no fc-target ports found");
        return 0;
    }
    uint64_t size = 0;
    uint8_t *rec = nullptr;
    if (int rc = new_port_record(n, &rec, &size)) return rc;
    if (bv_ioctl(f.get(), kbv_req(KBV_DIR_RW, KBVCONF_NR_FC_PORT_LIST, size), rec) < 0) {
        int err = errno;
        free(rec);
        if (err == EBUSY) {
            RESGATE_TRACE(0, "ioctl busy , ignore it ,return 1");
            return 1;
        }
        RESGATE_TRACE(0, "ioctl errno = %d", err);
        return RESGATE_LIST_FAILED;
    }
    int taken = take_ports(rec, n, list);
    if (taken < 0) return RESGATE_NO_MEMORY;
    if (taken == 0) {
        RESGATE_TRACE(1, "no fc-target ports found");
        return 0;
    }
    return 2;
}

int sm_io_fc_get_target_info(FCTargetPortList *list) {
    return _sm_io_fc_get_target_info(list, -1);
}

int io_fc_get_target_num() {
    ConfFd f(-1);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    uint8_t count[4] = {};
    if (bv_ioctl(f.get(), KBVCONF_FC_PORT_COUNT_REQ, count) < 0) {
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
        return -1;
    }
    return int(load_le32(count));
}

int io_fc_get_target_info(FCTargetPortList *list) {
    if (list == nullptr) return -1;
    int count = io_fc_get_target_num();
    if (count < 0) return -1;
    if (count == 0) return 0;
    uint32_t n = uint32_t(count);
    uint64_t size = 0;
    uint8_t *rec = nullptr;
    if (int rc = new_port_record(n, &rec, &size)) return rc;
    int rc;
    {
        ConfFd f(-1);
        if (!f.ok()) {
            RESGATE_TRACE(0, "open errno = %d", errno);
            free(rec);
            return RESGATE_NODE_NOT_OPENED;
        }
        rc = bv_ioctl(f.get(), kbv_req(KBV_DIR_RW, KBVCONF_NR_FC_PORT_LIST, size), rec);
        if (rc < 0) RESGATE_TRACE(0, "ioctl errno = %d", errno);
    }
    if (rc < 0) {
        free(rec);
        return RESGATE_LIST_FAILED;
    }
    return take_ports(rec, n, list) < 0 ? RESGATE_NO_MEMORY : 0;
}
