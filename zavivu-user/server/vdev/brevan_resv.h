// SCSI reservations of virtual devices: the SCSI-2 reservation (RESERVE and RELEASE, third party
// included), the persistent reservation state (registrations with 8-byte keys, one reservation of a
// type, a generation) with PERSISTENT RESERVE IN and OUT, and the conflict test run before a command.
//
// Threads: the event thread only (SCSI execution calls these), so no lock is taken; the clean-up runs
// there too, while an attachment is released (with the memory manager's lock held). State lives only
// in memory.
#pragma once

#include <cstdint>

struct brevan_t;
struct brevan_vDevice;
struct device_id;

// Result codes of PERSISTENT RESERVE IN and OUT: 0 good, RESERVATION CONFLICT, or CHECK CONDITION
// as 02KKAAQQh (sense key, ASC, ASCQ).
enum : uint32_t {
    PR_CONFLICT = 0x18000000u,
    PR_INVALID_OPCODE = 0x02052000u,
    PR_INVALID_FIELD = 0x02052400u,
    PR_INVALID_PARAM = 0x02052600u,
    PR_INVALID_RELEASE = 0x02052604u,
    PR_NO_RESOURCES = 0x02055503u,
    PR_NO_REG_RESOURCES = 0x02055504u,
};
inline constexpr int PR_PAGE_ENTRIES = 256;   // entry 0 the reservation, 1 to 255 the registrants
inline constexpr int PR_ENTRY_SIZE = 16;
inline constexpr uint32_t PR_MAX_REGISTRATIONS = 255;

// SCSI-2: 0, or -13 on a conflict. third_party null: the attachment's own initiator.
int brevan_reserve_vdev(brevan_t *attachp, const device_id *third_party);
int brevan_release_vdev(brevan_t *attachp, const device_id *third_party);
// 1 when the command conflicts with the reservation in force, else 0.
int brevan_reservation_conflict(brevan_vDevice *svdp, brevan_t *attachp, const uint8_t *cdb);
// Fills buf (4096 bytes); *buflen is the allocation length on entry, the bytes to send on return.
uint32_t brevan_persistent_reserve_in(brevan_t *attachp, const uint8_t *cdb, uint8_t *buf, uint32_t *buflen);
// done(param, code) is called before the return on every path; the result code is also returned.
typedef void (*brevan_pr_done_fn)(void *param, uint32_t code);
uint32_t brevan_persistent_reserve_out(brevan_t *attachp, brevan_pr_done_fn done, void *param, const uint8_t *cdb,
                                       const uint8_t *data, uint32_t len);
// Drops what the attachment holds of the device's reservations; called on the event thread when it
// is released, with the memory manager's lock held.
void brevan_cleanup_reservation(brevan_t *attachp);
// A device reset: the SCSI-2 reservation goes when nobody is registered; persistent state stays.
void brevan_reset_reservation(brevan_vDevice *svdp);
