// A small SCSI tool of the monitor: a connection test of one device by adapter, channel, id and lun
// (through the management library's pass-through), and commands on the SCSI generic driver's
// version-2 write/read interface. The monitor's own decisions use the storage check instead; nothing
// in it calls these.
#pragma once

#include <cstdint>

inline constexpr int FM_SG_NODES = 256;
inline constexpr int FM_SG_NAME_CHARS = 32;
inline constexpr int FM_SG_HEADER_BYTES = 36;
inline constexpr int FM_SG_MAX_TRANSFER = 32768;  // request or reply, header included
inline constexpr int FM_SG_SENSE_BYTES = 16;
inline constexpr int FM_SG_MAX_RESENDS = 5;  // unit attention or becoming ready

// 1 when the device answers TEST UNIT READY usably (GOOD, CHECK CONDITION or BUSY, with no transport
// failure); 0 otherwise, with a line on standard error.
int IsDeviceConnectionOkayByACSL(int adapter, int channel, int id, int lun);

// The first /dev/sg<n> (n 0 to 255) of the address, open for reading and writing, with its name in
// name (FM_SG_NAME_CHARS); -1 and an empty name when no node has it.
int open_sg_device1(int adapter, int channel, int id, int lun, char *name);

// One command on an open sg descriptor: the data bytes received (at most receiveLength copied); -1 for
// a failed command or a transfer above FM_SG_MAX_TRANSFER; the negative result of the write or read;
// -12 when memory is short. Unit attention and becoming ready are re-sent up to FM_SG_MAX_RESENDS
// times; the sense of a check condition is copied (senseLength bytes, at most FM_SG_SENSE_BYTES).
// hostStatus (may be null) gets the reply's host status. Messages go to standard error unless quiet.
int Exec_scsi_cmd(int fd, int commandLength, const uint8_t *command, int sendLength, const uint8_t *sendData,
                  int receiveLength, uint8_t *receiveBuffer, int senseLength, uint8_t *senseBuffer,
                  int packId, int quiet, int *hostStatus);
