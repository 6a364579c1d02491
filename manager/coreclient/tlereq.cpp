// One-shot emulation requests: one record filled from the arguments, one command, the result word or
// one field of the answer. Argument checks come before any descriptor is opened.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "resgate_util.h"
#include "tleioctl.h"

namespace {

// Opens the device for -1 (-1 when it cannot) and sends; *ret is the result word, errno as tleioctl
// left it for the caller's trace.
template <class Rec>
int send_opening(int sub, Rec &rec, int fd, int *ret) {
    // errno is copied while dev is still in scope, because its destructor runs at the closing
    // brace and any call made there could overwrite the value the caller wants to trace.
    int err = 0;
    {
        ConfFd dev(fd);
        // Nothing has been sent here and *ret keeps the caller's initial value, so callers test
        // the return value first and look at their result word only after a 0.
        if (!dev.ok()) return -1;
        *ret = tleioctl(sub, &rec, dev.get());
        err = errno;
    }
    errno = err;
    return 0;
}

// The first 12 characters of a barcode or serial into a 13-byte field.
void copy12(char (&dest)[TLE_BARCODE_LEN], const char *text) {
    // The whole field is zeroed and the copy stops one byte short, so the last byte stays a
    // terminator whatever the length of the text: "ABCDEFGHIJKLMNO" is stored as "ABCDEFGHIJKL"
    // plus a zero byte.
    memset(dest, 0, sizeof dest);
    strncpy(dest, text, sizeof dest - 1);
}

bool bad_barcode(const char *barcode) {
    return barcode == nullptr || barcode[0] == '\0';
}

// Shared body of the assign and unassign requests, which differ only in sub. The result word goes
// both to *status and to the return value; when an argument is refused, *status is not written.
// The descriptor is passed to tleioctl as given, without send_opening.
int change_category(int sub, const char *barcode, int plib_vid, int *status, int fd) {
    if (bad_barcode(barcode) || !status || plib_vid == 0) return int(TLE_RESULT_BAD_BARCODE);
    S_CHANGE_CATEGORY_OF_TAPE rec{};
    rec.PLibVID = uint32_t(plib_vid);
    copy12(rec.sBarCode, barcode);  // both categories stay 0
    int ret = tleioctl(sub, &rec, fd);
    *status = ret;
    return ret;
}

}  // namespace

int tle_get_available_slots(int rep_vid, int fd) {
    // The record is request and answer in one: RepID goes in, and ulNoSlots is read back only
    // after a zero result word.
    S_GET_NUMBER_OF_AVAILABLE_SLOTS rec{};
    rec.RepID = uint32_t(rep_vid);
    int ret = 0;
    if (send_opening(TLE_GET_NUMBER_OF_AVAILABLE_SLOTS, rec, fd, &ret)) return -1;
    if (ret != 0) {
        RESGATE_TRACE(0, "tleioctl TLE_GET_NUMBER_OF_AVAILABLE_SLOTS failed, ret=%x", unsigned(ret));
        return ret;
    }
    return int(rec.ulNoSlots);
}

// The caller must supply at least sizeof uiWWNN readable bytes at wwnn; there is no length
// argument to check them against.
int tle_set_virtualdrive_wwnn(int vid, const uint8_t *wwnn, int fd) {
    if (vid == 0 || !wwnn) return -1;
    S_SET_VIRTUALDRIVE_WWNN rec{};
    rec.VID = uint32_t(vid);
    memcpy(&rec.uiWWNN, wwnn, sizeof rec.uiWWNN);  // the 8 bytes as given
    int ret = 0;
    if (send_opening(TLE_SET_VIRTUALDRIVE_WWNN, rec, fd, &ret)) return -1;
    // errno can be traced here because send_opening put back the value tleioctl left, even though
    // the device scope has ended since.
    if (ret != 0)
        RESGATE_TRACE(0, "tleioctl TLE_SET_VIRTUALDRIVE_WWNN failed,vid %d, ret=%d,error= %d", vid, ret,
                      errno);
    return ret;
}

int tle_remove_virtualdrive_wwnn(int vid, int fd) {
    if (vid == 0) return -1;
    S_REMOVE_VIRTUALDRIVE_WWNN rec{};
    rec.VID = uint32_t(vid);
    int ret = 0;
    if (send_opening(TLE_REMOVE_VIRTUALDRIVE_WWNN, rec, fd, &ret)) return -1;
    if (ret != 0)
        RESGATE_TRACE(0, "tleioctl TLE_REMOVE_VIRTUALDRIVE_WWNN failed, vid=%d,ret=%d,error= %d", vid, ret,
                      errno);
    return ret;
}

int tleAssignPTapeToVTLCategory(const char *barcode, int plib_vid, int *status, int fd) {
    int ret = change_category(TLE_ASSIGN_TAPE_TO_VTL_CATEGORY, barcode, plib_vid, status, fd);
    // A null or empty barcode refused by change_category can still arrive at this trace, so it is
    // replaced with "" there: a null pointer for %s would be undefined behaviour.
    if (ret != 0)
        RESGATE_TRACE(0, "fail to assign TLE tape barcode status, barcode=%s,status=%d",
                      bad_barcode(barcode) ? "" : barcode, ret);
    return ret;
}

int tleUnAssignPTapeFromVTLCategory(const char *barcode, int plib_vid, int *status, int fd) {
    int ret = change_category(TLE_UNASSIGN_TAPE_FROM_VTL_CATEGORY, barcode, plib_vid, status, fd);
    if (ret < 0)
        RESGATE_TRACE(0, "fail to unassign TLE tape barcode status, barcode=%s,status=%d",
                      bad_barcode(barcode) ? "" : barcode, ret);
    return ret;
}

int tle_stub_has_ptape(int tape_vid, int fd) {
    S_STUB_HAS_PTAPE rec{};
    rec.TapeVID = uint32_t(tape_vid);
    int ret = 0;
    if (send_opening(TLE_CHECK_IF_STUBTAPE_HAS_PTAPE, rec, fd, &ret)) return -1;
    if (ret != 0) {
        RESGATE_TRACE(0, "TLE_CHECK_IF_STUBTAPE_HAS_PTAPE ioctl failed. ret = %d, errno=%d", ret, errno);
        return ret;
    }
    // The record started zeroed, so this is 0 unless the command filled the field in.
    return int(rec.PLibVID);
}

int tle_move_tape_from_ie_to_slot(uint32_t a, uint32_t b, uint32_t c, int fd) {
    // This command takes three bare 32-bit words, in argument order, instead of a named record.
    // send_opening takes its record by reference, so the array does not decay and its address is
    // what gets sent.
    uint32_t rec[3] = {a, b, c};
    int ret = 0;
    if (send_opening(TLE_MOVE_TAPEFROMIESLOTTOSLOT, rec, fd, &ret)) return -1;
    if (ret != 0)
        RESGATE_TRACE(0, "TLE_MOVE_TAPEFROMIESLOTTOSLOT ioctl failed. ret = %d, errno=%d", ret, errno);
    return ret;
}

int tle_set_serial_number(int vid, const char *serial, int fd) {
    // Zero and negative VIDs are both refused here, while the WWNN requests above refuse only 0.
    if (vid <= 0 || !serial) return -1;
    S_MODIFY_SERIAL_NUMBER rec{};
    rec.VID = uint32_t(vid);
    // A serial longer than 12 characters is cut without an error.
    copy12(rec.sSerialNumber, serial);
    int ret = 0;
    if (send_opening(TLE_MODIFY_SERIAL_NUMBER, rec, fd, &ret)) return -1;
    if (ret != 0)
        RESGATE_TRACE(0, "MGT_ERROR: ioctl TLE_MODIFY_SERIAL_NUMBERfailed, ret=%d, err=%d", ret, errno);
    return ret;
}

int tle_disable_tape_caching(int vlib_vid, int fd) {
    S_DISABLE_LIB_TAPE_CACHING_POLICY rec{};
    rec.VLibVID = uint32_t(vlib_vid);
    int ret = 0;
    if (send_opening(TLE_DISABLE_TAPE_CACHING_POLICY, rec, fd, &ret)) return -1;
    if (ret != 0)
        RESGATE_TRACE(0, "MGT_ERROR: ioctl TLE_DISABLE_TAPE_CACHING_POLICY failed, ret=%d, err=%d", ret,
                      errno);
    return ret;
}

int tle_manual_migrate_tape(int tape_vid, int fd) {
    S_MIGRATE_TAPE rec{};
    rec.TapeVID = uint32_t(tape_vid);
    int ret = 0;
    if (send_opening(TLE_MANUAL_MIGRATE_TO_TAPE, rec, fd, &ret)) return -1;
    if (ret != 0)
        RESGATE_TRACE(0, "MGT_ERROR: ioctl TLE_MANUAL_MIGRATE_TO_TAPE failed, ret=%d, err=%d", ret, errno);
    return ret;
}

int tleReinitPhysicalDevices(int fd) {
    uint8_t rec[1] = {0};  // the command reads no record; the envelope still names one
    int ret = 0;
    if (send_opening(TLE_REINIT_PHYSICAL_DEVICES, rec, fd, &ret)) return -1;
    if (ret != 0) RESGATE_TRACE(0, "fail to reinitialize physical devices in TLE module, err=%d", errno);
    return ret;
}

// *exists is written only when the command succeeds, so a caller must check for a 0 return before
// reading it.
int tleCheckIfBarcodeExist(const char *barcode, int *exists, int fd) {
    if (bad_barcode(barcode) || !exists) return int(TLE_RESULT_BAD_BARCODE);
    S_CHECK_IF_TAPE_EXISTS rec{};
    copy12(rec.sBarCode, barcode);
    int ret = tleioctl(TLE_CHECK_IF_TAPE_EXISTS, &rec, fd);
    if (ret != 0) {
        RESGATE_TRACE(0, "fail to check TLE tape barcode status, barcode=%s, err=%d", barcode, errno);
        return ret;
    }
    *exists = rec.bResult ? 1 : 0;
    return 0;
}

int tleUpdateReplicationStatus(int tape_vid, int status, int fd) {
    S_UPDATE_REPLICATION_STATUS rec{};
    rec.TapeVID = uint32_t(tape_vid);
    rec.iStatus = status;
    int ret = tleioctl(TLE_UPDATE_REPLICATION_STATUS, &rec, fd);
    if (ret != 0)
        RESGATE_TRACE(0, "fail to update TLE tape replication status, vid=%d, stauts=%d", tape_vid, status);
    return ret;
}

// inquiry must have room for TLE_INQUIRY_LEN bytes. It is filled only when the result word is 0;
// on any other outcome the caller's buffer is unchanged.
int tleGetInquiry(int vid, uint8_t *inquiry, int fd) {
    if (!inquiry) return -1;
    constexpr uint8_t kInquiry = 0x12;
    constexpr uint32_t kAllocation = 128;
    // The answer lands in a zeroed local buffer of the full allocation length, so the device is
    // never pointed at the caller's buffer, and bytes it does not send read as zero.
    uint8_t data[kAllocation] = {};
    S_EXECUTE_SCSI_CMD rec{};
    rec.VID = uint32_t(vid);
    // A six-byte SCSI INQUIRY: bytes 1 and 2 at zero ask for the standard data rather than a vital
    // product data page, and byte 4 is the allocation length, where 128 still fits in one byte.
    const uint8_t cdb[6] = {kInquiry, 0, 0, 0, uint8_t(kAllocation), 0};
    memcpy(rec.CDB, cdb, sizeof cdb);
    rec.uiCDBLen = sizeof cdb;
    rec.uiDataLen = kAllocation;
    // Zero because the data phase runs from the device to the host.
    rec.isDataOut = 0;
    rec.DataPtr = data;
    int ret = 0;
    if (send_opening(TLE_EXECUTE_SCSI_CMD, rec, fd, &ret)) return -1;
    if (ret == 0) memcpy(inquiry, data, TLE_INQUIRY_LEN);
    return ret;
}

// Returns a calloc'd array that the caller must free, or null on failure. The size comes from a
// first query for the library's import/export slot count, then a second command fills the array.
// *count is written only once the library has been found.
PTAPE_INFO *tle_enum_plib_tapes_in_ieslot(int plib_vid, int fd, int *count) {
    if (!count) return nullptr;
    // One descriptor serves both the library query and the list command, and it lives until the
    // function returns.
    ConfFd dev(fd);
    if (!dev.ok()) return nullptr;
    int status = 0;
    PHYS_LIB_INFO *lib = tleNewPhysicalLibInfo(plib_vid, &status, dev.get());
    if (!lib) return nullptr;
    // A negative slot count is treated as none, since converting it to size_t below would ask for
    // an enormous array.
    int room = lib->iNoIESlots < 0 ? 0 : lib->iNoIESlots;
    free(lib);
    *count = 0;
    // At least one element is allocated because calloc of zero may return null, which would look
    // like a failure. A library without such slots therefore gives a valid pointer and a *count of
    // 0.
    auto *arr = static_cast<PTAPE_INFO *>(calloc(size_t(room > 0 ? room : 1), sizeof(PTAPE_INFO)));
    if (!arr) return nullptr;
    S_GET_PTAPE_LIST rec{};
    rec.PLibVID = uint32_t(plib_vid);
    // The true room is passed, not the allocated minimum of one, so with no slots the command is
    // told 0.
    rec.iAllocated = room;
    rec.iReturned = 0;
    rec.pTapeList = arr;
    int ret = tleioctl(TLE_GET_PIESLOT_LIST, &rec, dev.get());
    if (ret != 0) {
        RESGATE_TRACE(0, "TLE_GET_PIESLOT_LIST ioctl failed.ret = %d, err = %d", ret, errno);
        free(arr);
        return nullptr;
    }
    *count = rec.iReturned < 0 ? 0 : rec.iReturned;
    // The count is cut to what was allocated, so that a caller looping over it stays inside the
    // array: with room for 4 and 6 reported, *count becomes 4.
    if (*count > room) {
        RESGATE_TRACE(0, "Returned is larger than allocated");
        *count = room;
    }
    return arr;
}

int tle_move_tape_from_slot_to_ie() {
    return 0;
}
int tle_move_stub_tape_to_ie() {
    return 0;
}
int tle_shred_tape() {
    return 0;
}
int tle_cancel_shred_job() {
    return 0;
}

int compareTapeID(const void *a, const void *b) {
    // Records begin with their VID; the comparator of resgate_util.h reads the same member.
    return compareVID(a, b);
}
