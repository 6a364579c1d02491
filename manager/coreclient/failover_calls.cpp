/*
 * Carries out two separate steps of a takeover or failback: a schedule removal passed on as a
 * notice, and a status write to the configuration node that opens the node for that one call.
 */
#include "failover_calls.h"

#include <cerrno>
#include <cstdint>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "kbv_abi.h"
#include "mgr_trace.h"
#include "mgtnotice.h"

namespace {

constexpr unsigned KBVCONF_NR_ISCSI_TARGET_SET_STATUS = 162;
constexpr unsigned long ISCSI_TARGET_SET_STATUS =
    kbv_req(KBV_DIR_WRITE, KBVCONF_NR_ISCSI_TARGET_SET_STATUS, 4);
// The four bytes of the payload and request number 162 (0xa2) are both part of this word, so
// changing either breaks the build here.
static_assert(ISCSI_TARGET_SET_STATUS == 0x400400a2);

}  // namespace

int removePrimarySchedules(const char *file) {
    RESGATE_TRACE(0, "Remove old replication/stillpoint schedule for xml file %s\n", file ? file : "(null)");
    return notifyRemovePrimary(file, REMOVE_PRIMARY_SCHEDULES);
}

int io_iscsi_set_status(int status) {
    ConfFd f(-1);
    if (!f.ok()) {
        RESGATE_TRACE(0, "iscsi_set_status open error errno = %d", errno);
        return -1;
    }
    uint8_t word[4];
    store_le32(word, uint32_t(status));
    if (bv_ioctl(f.get(), ISCSI_TARGET_SET_STATUS, word) < 0) {
        RESGATE_TRACE(0, "ISCSI_TARGET_SET_STATUS ioctl error errno = %d", errno);
        return -1;
    }
    return 0;
}
