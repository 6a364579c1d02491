// The physical-device subsystem's pass-through of one SCSI command on an I/O-core attachment,
// waited for: the primitive every physical-device command is built on, what the tape layer uses
// to take a new attachment's unit attention, and what a drive in pass-through mode hands a host's
// command to. Also the look-ups and thread bodies that pass-through uses for a stub tape whose
// cartridge has left its physical drive.
//
// Threads: any thread but the I/O core's event thread (which delivers the completion).
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_request.h"

struct VIRTUAL_TAPE;

inline constexpr uint32_t TLE_PASS_SENSE_MAX = 64;

// Status numbers of the primitives beside 0, ASC * 256 + ASCQ, 103 and the completion's status.
inline constexpr uint32_t TLE_PHYS_NO_ASCQ = 0xCECD;     // failed, sense without ASC/ASCQ
inline constexpr uint32_t TLE_PHYS_READ_SHORT = 0xCECE;  // READ: incorrect length only
inline constexpr uint32_t TLE_PHYS_READ_LONG = 0xCECF;   // READ: the block on tape is longer

// Runs pReq's CDB on the attachment and waits for it. Data: DataPtr/uiDataLen flat, or with uiUseSG
// = n an array of n scatterlist entries at DataPtr; direction from isDataOut. Sense already in the
// request's buffer is cleared first. After completion, when sense came back, at most 64 bytes are
// copied into pSenseData, uiSenseDataLen is cut to 64 and uiDataLen set to the bytes moved. With pLib
// the library's command lock (Access) is held around the command.
// Answers 103 without CDB or sense buffer, 12 when the scatter-gather list cannot be built, the
// submit's status when the command was not taken, else the command's status (0 good).
uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib);

// Runs a host's request on a physical drive through its attachment, on the calling (drive) thread,
// and waits for it. The request is a drive's in pass-through mode: its isDataOut holds the physical
// path's sense (1: data flows to the initiator), its buffer goes flat or as its uiUseSG entries, as
// the caller's memory (source 6, never taken over by the device), and its 16-byte key travels with
// the command (never traced).
// Sense in the buffer is cleared first. After completion uiDataLen is the bytes moved; with sense at
// most 64 bytes are copied and uiSenseDataLen cut to 64; without sense (also when the command was
// not issued) uiSenseDataLen is 0.
// Answers 103 without request, CDB or sense buffer, 12 when a list cannot be built, the submit's
// status when the command was not taken, else the command's status (0 good).
uint32_t P_StubIO_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq);

// Data from and to the caller's kernel buffers (READ and WRITE of import and export): never locks;
// the descriptor is no user buffer, a list (SIODATALIST at DataPtr) when isDataOut says data comes in,
// flat otherwise; pBufParam is its param and the request's param its param1; the request's key block
// and ucBufLen travel in the completion record. Answers as P_SCSIPassthrough.
uint32_t P_KERN_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, void *pBufParam);

// ---- Primitives ---------------------------------------------------------------------------------
// One SCSI command each, waited for. Drive primitives use the drive's hAttach, VID and SenseInfo,
// library primitives the library's; 30 bytes of sense. Results: 0; ASC * 256 + ASCQ, or 0xCECD when
// the sense has none (where the primitive says so), else the completion's status; 103 for a null
// handle or output. A failure traces its 30 sense bytes under the command's name and records the
// primitive's event ('E', "$%d$%s": VID and the sense text of GetASCASCQText).

// TEST UNIT READY: 0 when ready, else ASC * 256 + ASCQ of the sense, or the command's status when
// both are 0. Sent without the library lock.
uint32_t P_TestUnitReady(_DCB *hDrive);
uint32_t P_LibTestUnitReady(_LCB *hLib);
// REWIND; event 40050.
uint32_t P_RewindTape(_DCB *hDrive);
// INITIALIZE ELEMENT STATUS under the library lock; event 40086; the completion's status.
uint32_t P_InitEleStatus(_LCB *hLib);
// READ(6) of n blocks of uiBlockSize (fixed unless the size is 1: then n is the byte count of one
// variable block) into the kernel buffer (a list), the key carried. *puiBlocksRead: n on success;
// on failure n - |residue| clamped to 0..n. Failure: no sense, 0 blocks and the status; else
// ASC/ASCQ, 0xCECE for incorrect length alone, 0 with the reduced count for sense key 0 alone,
// 0xCECD and 0 blocks for another key without ASC/ASCQ; a negative residue answers 0xCECF.
// pCompParams, when given, is a record that begins with its 32-bit block count: it receives n and
// travels as the request's param.
uint32_t P_ReadData(_DCB *hDrive, void *pBufParam, void *Buff, uint32_t n, uint32_t uiBlockSize,
                    uint32_t *puiBlocksRead, const uint8_t *ucKeyBuf, uint32_t ucBufLen, uint32_t *pCompParams);
// WRITE(6): n blocks of uiBlockSize (fixed), or with n 0 one variable block of uiBlockSize bytes,
// from the caller's flat kernel buffer, the key carried. Event 40046 but at early warning (key 0,
// 0002h); ASC/ASCQ or 0xCECD.
uint32_t P_WriteData(_DCB *hDrive, uint32_t uiUseSG, void *Buff, uint32_t n, uint32_t uiBlockSize,
                     const uint8_t *ucKeyBuf, uint32_t ucBufLen);
// WRITE FILEMARKS of one (immediate for the async form); event 40047 but at early warning.
uint32_t P_WriteFM(_DCB *hDrive);
uint32_t P_AsyncWriteFM(_DCB *hDrive);
// SPACE over count filemarks or blocks (negative: backwards). Running into end of data (blank check,
// 0005h) is 0; for blocks a filemark (key 0, 0001h) answers the status without an event. Otherwise
// event 40120; ASC/ASCQ or 0xCECD.
uint32_t P_SpaceFileMark(_DCB *hDrive, int32_t iCount);
uint32_t P_SpaceBlock(_DCB *hDrive, int32_t iCount);
// SPACE one block backwards; event 40085; the completion's status.
uint32_t P_SCSIReverseBlock(_DCB *hDrive);
// INQUIRY of a device (page FFh: standard data, else that vital product data page), with its own
// sense record; event 40051; ASC/ASCQ or 0xCECD. *puiGot (when given): the bytes moved.
uint32_t P_Inquiry(int hAttach, uint32_t VID, uint8_t ucPage, void *Buff, uint32_t uiLen,
                   uint32_t *puiGot = nullptr);
inline constexpr uint8_t TLE_INQ_STANDARD = 0xFF;
// MODE SELECT (page format) of uiLen bytes; event 40049 only with bLog. ASC/ASCQ or 0xCECD.
uint32_t P_ModeSelect(_DCB *hDrive, void *Buff, uint32_t uiLen, int bLog);
// MODE SENSE of the page's current values; event 40048 ("$%d$%d$%s") only with bLog.
uint32_t P_ModeSense(_DCB *hDrive, uint8_t ucPage, void *Buff, uint32_t uiLen, int bLog);
// MODE SENSE without block descriptors under the library lock; event 40048. *puiGot as for INQUIRY.
uint32_t P_LibModeSense(_LCB *hLib, uint8_t ucPage, void *Buff, uint32_t uiLen, uint32_t *puiGot = nullptr);
// LOAD: its status (0 loaded); a failure other than the medium-changed attention (6/28h/00h)
// records event 40018.
uint32_t P_SCSILoad(_DCB *hDrive);
// UNLOAD, up to 6 attempts: 0402h and 0017h count as done; deferred 8383h (key 1, response 71h) is
// sent again; another failure ends it with the completion's status and event 40044 (for a drive of
// a library whose bIgnoreError is clear).
uint32_t P_SCSIUnload(_DCB *hDrive);
// PREVENT ALLOW MEDIUM REMOVAL (allow); event 40123; ASC/ASCQ or 0xCECD.
uint32_t P_AllowMediumRemoval(_DCB *hDrive);
// LOCATE(10) to the block address, sent as a 12-byte command; no event; the completion's status.
uint32_t P_Locate(_DCB *hDrive, uint32_t uiBlockAddr);
// READ ELEMENT STATUS under the library lock (TEST UNIT READY first, its result ignored); the volume
// tag and device-identifier bits follow the library's vendor and product. Event 40039; an ASC/ASCQ
// also sends the library failure notice. The form without device identifiers sends no notice.
// *puiGot (when given): the bytes the changer moved, at most uiLen (what a reply may be walked over).
uint32_t P_ReadEleStatus(_LCB *hLib, uint8_t ucEleType, uint16_t usFirst, uint16_t usCount, void *Buff,
                         uint32_t uiLen, uint32_t *puiGot = nullptr);
uint32_t P_ReadEleStatusWithoutDVCID(_LCB *hLib, uint8_t ucEleType, uint16_t usFirst, uint16_t usCount,
                                     void *Buff, uint32_t uiLen, uint32_t *puiGot = nullptr);
// Element type codes of READ ELEMENT STATUS.
inline constexpr uint8_t TLE_ELE_ALL = 0, TLE_ELE_TRANSPORT = 1, TLE_ELE_STORAGE = 2, TLE_ELE_IE = 3,
                         TLE_ELE_DRIVE = 4;

// Compound operations on a drive.
// The block length of the block descriptor (MODE SENSE page 0, 12 bytes); 103 for a null output.
uint32_t P_GetBlockSize(_DCB *hDrive, uint32_t *puiBlockSize);
// MODE SENSE page 0, then MODE SELECT of the reply with the new block length (buffered mode).
uint32_t P_SetBlockSize(_DCB *hDrive, uint32_t uiBlockSize);
// The compression commands, failures ignored but answered (the drive's sense record cleared). Their
// MODE SELECT lists are 12 bytes (header and block descriptor), so the edited page bytes are not sent.
uint32_t P_ToggleCompression(_DCB *hDrive, int bOn);
// Nothing is sent; 0.
uint32_t P_EraseTapeInDrive(_DCB *hDrive);
uint32_t P_EraseTapeLib(_LCB *hLib);

// The SCSI address of the first real device under the I/O-core device; 0, also when it cannot be
// fetched (then nothing is written); nothing is written when an out pointer is null.
uint32_t P_GetDeviceACSL(uint32_t VID, uint32_t *puiAdapter, uint32_t *puiChannel, uint32_t *puiSCSIID,
                         uint32_t *puiLUN);

// The physical drive loaded with the tape's cartridge (status 2, the tape's barcode), in list order;
// null when none.
_DCB *P_LocateDriveFromBarCode(VIRTUAL_TAPE *pTape);

// Thread bodies ("mvstub", "dstub") for a stub tape whose cartridge is no longer in a physical drive:
// moving it back to its slot (param: the tape record) and deleting it (param: the tape's VID). Until
// the tape-caching subsystem lands they record the tape (tle_phys_placeholder_noted), move and
// delete nothing, and end.
void *TC_UnloadStubTape(void *pTape);
void *TC_DeleteStubTape(void *TapeVID);
