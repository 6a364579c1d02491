// Sector and buffer I/O on disks, in whole 512-byte sectors and through the device's data buffer, in
// two families: the address family takes a device handle (scsi_exec.h), the GUID family (names ending
// _guid) the device's 16-byte GUID, the Console...GUID entry points its GUID text. Each operation builds
// one CDB (or a few, chunked), runs it through the pass-through executor with an 18-byte sense buffer
// and maps the outcome to the label codes of bvpart.h:
//   0 success; 0x80000002 device not found or bad argument (null buffer, malformed GUID text);
//   0x80000004 a command failed or a request is over a limit (nothing sent); 0x8000000B reservation
//   conflict.
// The LUN argument of the address family (and the reserved word of the GUID family) is not read, except
// by Read_Sector1, which places the LUN in the CDB. Reads clear the buffer for the transfer first, so a
// failed read leaves zeros. No operation retries beyond the executor's own retries.
//
// Limits: Read_Sectors and Write_Sectors take at most 8191 sectors (the most one pass-through record
// carries), QS_SCSI_Read_Sectors as many as fit such a record.
//
// Thread safety: re-entrant; nothing here serialises two callers working on the same sector.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

inline constexpr uint32_t SECTOR_SIZE = 512;
inline constexpr uint32_t MAX_SECTORS_PER_COMMAND = 8191;

// Address family.
int Read_Sector(uint32_t handle, int lun, uint32_t lba, void *buf);
int Read_Sectors(uint32_t handle, int lun, uint32_t lba, uint32_t count, void *buf);
// Reads len bytes from lba: 128-sector chunks straight into buf, a tail through a scratch sector.
int Read_Disk(uint32_t handle, int lun, uint32_t lba, void *buf, uint32_t len);
int Write_Sector(uint32_t handle, int lun, uint32_t lba, const void *buf);
int Write_Sectors(uint32_t handle, int lun, uint32_t lba, uint32_t count, const void *buf);
// Writes len bytes from lba in chunks of get_max_sector_count() sectors; a tail under 512 bytes is
// written as a whole sector, zero-padded.
int Write_Disk(uint32_t handle, int lun, uint32_t lba, const void *buf, uint32_t len);
// READ(10) of one sector with the LUN in CDB byte 1 (bits 5-7); the host status in *host_status.
int Read_Sector1(uint32_t handle, int lun, uint32_t lba, void *buf, int *host_status);
// Read_Sector1 sector by sector; the host status of the last command is left in *host_status.
int Read_Disk1(uint32_t handle, int lun, uint32_t lba, void *buf, uint32_t len, int *host_status);
// READ(10) of count sectors of sector_size bytes; only the first sector of buf is cleared first.
int QS_SCSI_Read_Sectors(uint32_t handle, int lun, uint32_t lba, uint32_t sector_size, uint32_t count,
                         void *buf);
// READ BUFFER / WRITE BUFFER, mode 2 (data), buffer 0, offset 0.
int QS_SCSI_Read_Buffer(uint32_t handle, int lun, uint32_t len, void *buf);
int QS_SCSI_Write_Buffer(uint32_t handle, int lun, uint32_t len, const void *buf);
// RESERVE(6) for flag 1, RELEASE(6) for flag 0.
int QS_SCSI_Reserve_Ctl(uint32_t handle, int lun, int flag);
// READ CAPACITY(10): the block length, and the block count in *count (0 first); 0 on failure.
uint32_t GetSectorSize(uint32_t handle, uint32_t *count);
// TEST UNIT READY, MODE SENSE(6) (allocation at most 255) and MODE SENSE(10): the executor's result
// (the allocation length on success, negative on failure); no sense buffer.
int perform_testunitready(int adapter, int channel, int id, int lun);
int perform_modesense(uint32_t handle, uint8_t page, void *buf, uint32_t len);
int perform_modesense10(uint32_t handle, uint8_t page, uint8_t subpage, void *buf, uint32_t len);

// Opening forms: 0x80000002 when the device does not answer INQUIRY.
int Read_DiskEX(int adapter, int channel, int id, int lun, uint32_t lba, void *buf, uint32_t len);
int Read_DiskEX1(int adapter, int channel, int id, int lun, uint32_t lba, void *buf, uint32_t len,
                 int *host_status);
// Writes one zero sector at lba; kind must be 1 or 2.
int Clear_Sector(int kind, const SCSIAddress *addr, uint32_t lba);

// GUID family: the same operations on the device that serves the GUID.
int Read_Sector_guid(const uint8_t *guid, int reserved, uint32_t lba, void *buf);
int Read_Sectors_guid(const uint8_t *guid, int reserved, uint32_t lba, uint32_t count, void *buf);
int Read_Disk_guid(const uint8_t *guid, int reserved, uint32_t lba, void *buf, uint32_t len);
int Write_Sector_guid(const uint8_t *guid, int reserved, uint32_t lba, const void *buf);
int Write_Sectors_guid(const uint8_t *guid, int reserved, uint32_t lba, uint32_t count, const void *buf);
int Write_Disk_guid(const uint8_t *guid, int reserved, uint32_t lba, const void *buf, uint32_t len);
int QS_SCSI_Read_Sectors_guid(const uint8_t *guid, int reserved, uint32_t lba, uint32_t sector_size,
                              uint32_t count, void *buf);
int QS_SCSI_Read_Buffer_guid(const uint8_t *guid, int reserved, uint32_t len, void *buf);
int QS_SCSI_Write_Buffer_guid(const uint8_t *guid, int reserved, uint32_t len, const void *buf);
int QS_SCSI_Reserve_Ctl_guid(const uint8_t *guid, int reserved, int flag);
uint32_t GetSectorSize_guid(const uint8_t *guid, uint32_t *count);
int Clear_Sector_guid(int kind, const uint8_t *guid, uint32_t lba);

// GUID-text entry points (exactly 32 hex digits, '-' allowed between pairs; anything else answers
// 0x80000002 and sends nothing). ConsoleReadDiskGUID answers 0x80000002 when the device does not answer
// INQUIRY; ConsoleWriteDiskGUID writes whatever the probe says.
int ConsoleReadDiskGUID(const char *guid_text, int reserved, uint32_t lba, void *buf, uint32_t len);
int ConsoleWriteDiskGUID(int reserved, const char *guid_text, uint32_t lba, const void *buf, uint32_t len);
int ConsoleClearSectorGUID(int kind, const char *guid_text, uint32_t lba);
