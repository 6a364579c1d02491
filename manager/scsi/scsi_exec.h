// The SCSI command executors: every SCSI command of the management library goes through one of them.
// Two hand the command to the I/O core's pass-through node /dev/bvdev/kqscsi (by device handle or by
// the device's 16-byte GUID), Exec_brevan_scsi_cmd is the pass-through form the failover monitor calls,
// and the generic executor writes the command to an open /dev/sg<n> descriptor (version-2 interface).
//
// Device handle: adapter << 24 | channel << 16 | id << 8 | lun, valid once the device has answered an
// INQUIRY; BV_NO_DEVICE (-1) means no device. Nothing is opened or held for a handle.
//
// Lengths are byte counts; a null buffer means there is no such buffer (a null data-in buffer with a
// length still asks the device for the data; a null data-out buffer with a length sends zeros). The
// status outputs may be null; they are cleared at entry.
//
// Results of the pass-through executors: the data-in length when data was copied to a data-in buffer
// (the requested length: the node reports no residual), 0 on success without one, or 0 when the node
// reported an error with all-zero sense; -1 for a CDB of 0 or over 16 bytes, a record over the node's
// 22-bit size, no memory, or a failure without sense; -2 when the node could not be opened in time;
// -5 when the sense reports an error; otherwise the ioctl's negative result. Unit attention is re-sent
// at once up to 60 commands, becoming ready one second apart up to 100 (one count per call).
//
// Thread safety: re-entrant; all state is in the caller's buffers and the per-call record. Waits go
// through the clock seam.
#pragma once

#include <cstdint>

#include "scsi_records.h"

inline constexpr uint32_t BV_NO_DEVICE = 0xFFFFFFFFu;

// The handle of an address; BV_NO_DEVICE when a part is outside 0 to 255 (a part is never cut to
// another device).
uint32_t scsi_pack_handle(int adapter, int channel, int id, int lun);

int zavivu_scsi_cmd_ex(uint32_t handle, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len,
                       const void *out, uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense,
                       int reserved, int quiet, int *host_status, int *target_status);
int zavivu_scsi_cmd(uint32_t handle, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                    uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int reserved, int quiet,
                    int *host_status);
int zavivu_scsi_cmd_ex_guid(const uint8_t *guid, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len,
                            const void *out, uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense,
                            int reserved, int quiet, int *host_status, int *target_status);

// The failover monitor's form: the open is retried only while busy, for at most 3 s; every command's
// status and its sense go to standard error too; sense reporting an error does not end the call (with
// a zero error word the command counts as done); both retries stop after 60 commands. Only the host
// status is reported. A part outside 0 to 255 answers -1.
int Exec_brevan_scsi_cmd(int adapter, int channel, int id, int lun, uint32_t cdb_len, const uint8_t *cdb,
                         uint32_t out_len, const void *out, uint32_t in_len, void *in, uint32_t sense_cap,
                         uint8_t *sense, int reserved1, int reserved2, int *host_status);

// The generic executor on an open sg descriptor: answers the data-in bytes the reply carried; -1 for a
// bad CDB, a request or reply over 32768 bytes (36-byte header included) or a failed command; -12
// without memory; the negative result of the write or read. twelve_byte is set exactly for 12-byte
// CDBs. Unit attention and becoming ready are re-sent without delay, up to 60 and 100 commands.
int sg_scsi_cmd_ex(int fd, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                   uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int pack_id, int quiet,
                   int *host_status, int *target_status);
int sg_scsi_cmd(int fd, uint32_t cdb_len, const uint8_t *cdb, uint32_t out_len, const void *out,
                uint32_t in_len, void *in, uint32_t sense_cap, uint8_t *sense, int pack_id, int quiet,
                int *host_status);
// sg_scsi_cmd with packet id 0, not quiet: 0 on success, else its negative result.
int run_scsi_cmd(int fd, const uint8_t *cdb, uint32_t cdb_len, const void *out, uint32_t out_len, void *in,
                 uint32_t in_len, uint8_t *sense, uint32_t sense_cap);

// The pass-through by GUID text (exactly 32 hex digits, dashes allowed between pairs): 0 on success,
// the executor's negative result, or 0x80000002 for a malformed text (nothing sent).
int ConsoleRunSCSIsmdGUID(const char *guid_text, const uint8_t *cdb, uint32_t cdb_len, const void *out,
                          uint32_t out_len, void *in, uint32_t in_len, uint8_t *sense, uint32_t sense_cap);

// Standard INQUIRY or a vital product data page (CDB 12h, EVPD, page, allocation & ~3; at most 255
// bytes). Answers len when the device answered, else 0 with the buffer cleared for len.
int perform_inquiry(uint32_t handle, int lun, int evpd, int page, void *buf, uint32_t len);
int perform_inquiry_guid(const uint8_t *guid, int reserved, int evpd, int page, void *buf, uint32_t len);

// Opening a device proves only that it answers INQUIRY. open_sg_device writes "%d-%d-%d-%d" into name
// (48 bytes suffice; may be null) and answers the handle, or BV_NO_DEVICE when the device does not
// answer or a part is outside 0 to 255. open_sg_device_guid answers 0 or -1 and empties name.
uint32_t open_sg_device(const SCSIAddress *addr, char *name);
uint32_t open_sg_deviceX(int adapter, int channel, int id, int lun, char *name);
int open_sg_device_guid(const uint8_t *guid, char *name);

// The /dev/sd block device of an address: 1 with its path in name (at least 10 bytes); 0 with an empty
// name when none of /dev/sda to /dev/sddx has that address, or the one that has is mounted.
int open_sd_device(const SCSIAddress *addr, char *name);
// 1 when path is exactly the device of a mounted file system in /etc/mtab, else 0.
int IsDeviceMount(const char *path);
