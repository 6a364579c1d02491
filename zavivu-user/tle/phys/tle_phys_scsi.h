// The physical-device subsystem's pass-through of one SCSI command on an I/O-core attachment,
// waited for: the primitive every physical-device command is built on, and what the tape layer uses
// to take a new attachment's unit attention.
//
// Threads: any thread but the I/O core's event thread (which delivers the completion).
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_request.h"

inline constexpr uint32_t TLE_PASS_SENSE_MAX = 64;

// Runs pReq's CDB on the attachment and waits for it. Data: DataPtr/uiDataLen flat, or with uiUseSG
// = n an array of n scatterlist entries at DataPtr; direction from isDataOut. Sense already in the
// request's buffer is cleared first. After completion, when sense came back, at most 64 bytes are
// copied into pSenseData, uiSenseDataLen is cut to 64 and uiDataLen set to the bytes moved. With pLib
// the library's command lock (Access) is held around the command.
// Answers 103 without CDB or sense buffer, 12 when the scatter-gather list cannot be built, the
// submit's status when the command was not taken, else the command's status (0 good).
uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib);
