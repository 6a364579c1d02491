// Making a physical library or drive usable: attaching its I/O-core device, identifying it, reading
// a library's element map and placing each drive at its element address, and the inventory that
// brings the server's view of a library's slots and drives in line with the changer.
// (P_InitLib, P_InitDrive and StartInventoryOfAllPLibs are declared in tle_phys.h, P_Inventory in
// tle_phys_cmds.h.)
//
// Threads: any thread but the I/O core's event thread. An inventory holds its library's update lock
// for its whole run; the "tle_invt" threads hold their library record (P_HoldLib) from start to end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tle_phys_records.h"

inline constexpr int TLE_PHYS_ATTACH_MODE = 1026;
inline constexpr uint32_t TLE_PHYS_ATTACH_FAILED = 105;
inline constexpr uint32_t TLE_PHYS_NO_MEMORY = 100;
inline constexpr uint32_t TLE_PHYS_NOT_IN_LIB = 169;
inline constexpr uint32_t TLE_PHYS_INVENTORY_FAILED = 143;

// Attaches the device for the repository's client (mode 1026, an empty detach callback, any path):
// 0 with *phAttach set, 105 when the attach fails.
uint32_t P_AttachDevice(uint32_t VID, int iClientID, int32_t *phAttach);
// Releases the attachment quietly; 0.
uint32_t P_DetachDevice(int32_t hAttach);
// TEST UNIT READY until the library stops answering "becoming ready" (2/04h/01h), at most 30 times,
// 10 s apart on the clock seam; the last result.
uint32_t WaitForLibToBeReady(_LCB *hLib);
// The drive's element address by its serial number in the changer's data transfer elements: 0 with
// iDriveEleAddr set (and the library marked serialized); 169 when a serialized library does not hold
// it; -1 when not found; 100 no memory; else the READ ELEMENT STATUS status.
uint32_t P_GetDriveEleAddr(_DCB *hDrive, _LCB *hLib);

// MODE SENSE page 1Dh (element address assignment), sent again once when it fails; the page must lie
// inside the bytes moved (else 0xCECD). 0 with its 18 bytes in page, else the last status.
inline constexpr size_t TLE_ELEMENT_PAGE_LEN = 18;
uint32_t tle_phys_read_element_page(_LCB *hLib, uint8_t *page);
// A big-endian 16-bit field.
uint16_t tle_phys_be16(const uint8_t *p);

// The volume tag at p (at most n bytes) as a barcode: the bytes up to the first outside 21h-7Eh, at
// most 12, NUL-terminated in out (13 bytes).
void tle_phys_barcode_of(const uint8_t *p, size_t n, char *out);

// An element-status reply, walked only over the bytes moved and the buffer: header (first element
// reported at 0-1, count at 2-3), one page header, descriptors of bytes 10-11 each from byte 16.
struct TlePhysEleReply {
    const uint8_t *buf;
    size_t len;  // min(bytes moved, buffer size)
    int first() const;
    int count() const;     // descriptors wholly inside len (none when shorter than 12 bytes)
    size_t desc_len() const;
    const uint8_t *desc(int i) const;  // null beyond count()
};
inline constexpr size_t TLE_ELE_REPLY_HDR = 16;

// Descriptor fields a walk reads: full (byte 2 bit 0), source valid (byte 9 bit 7), source address
// (bytes 10-11), volume tag (from byte 12).
bool tle_phys_desc_full(const uint8_t *desc);
// The source address of a full descriptor when valid and inside the library's slots, else -1 (an
// address outside them is traced and treated as no source).
int tle_phys_desc_source(const _LCB *hLib, const uint8_t *desc);

// The status of a library's data transfer elements (without DVCID for the models that need it),
// read after a TEST UNIT READY into a buffer of 116 bytes per element plus 116.
class TlePhysDriveElements {
  public:
    TlePhysDriveElements() = default;
    ~TlePhysDriveElements();
    TlePhysDriveElements(const TlePhysDriveElements &) = delete;
    TlePhysDriveElements &operator=(const TlePhysDriveElements &) = delete;
    // 0; 100 without memory (need() bytes were asked for); 103 when the length does not fit the
    // command; else the READ ELEMENT STATUS status.
    uint32_t read(_LCB *hLib);
    size_t need() const { return need_; }
    TlePhysEleReply reply() const { return TlePhysEleReply{buf_, got_}; }

  private:
    uint8_t *buf_ = nullptr;
    size_t need_ = 0, got_ = 0;
};

// P_MoveMedium (tle_phys_cmds.h): MOVE MEDIUM with the 60 × 10 s retries on "becoming ready" and
// unit attention, its failure event (unless bIgnoreError) and notice, and the slot and drive
// bookkeeping; 0 or ASC/ASCQ (0xCECD). Libraries of type 5 are not moved (0); type 4 goes to the
// library manager.

// Moves the cartridge of the slot (iSlotNo -1: the barcode's) to the import/export element, lock 1;
// the move's status, 103 for an unknown library or barcode.
uint32_t P_MoveTapeToIESlot(uint32_t LibVID, uint32_t uiIEEle, const char *sBarCode, int iSlotNo);
// TEST UNIT READY up to 4 times, 1 s apart, under the library's update lock: 0 no medium, -1 a medium
// is loaded or the drive is unknown, else the last result.
int P_MakeSureDriveWithoutTapeLoaded(uint32_t DriveVID);
// The next free, empty drive of the library after the one handed out last, reserved (P_LockDrive);
// null when none.
_DCB *P_GetFreeDrive(uint32_t LibVID);
// P_UnloadTape's body (tle_phys.h), installed by the first initialisation of a physical device.
uint32_t tle_phys_unload_tape(uint32_t LibVID, uint32_t DriveVID, uint32_t uiSlotNo);
// One import/export element: full flag and barcode (13 bytes); 0, 104 for a null output, or the READ
// ELEMENT STATUS status.
uint32_t P_GetIESlotStatus(_LCB *hLib, uint32_t uiIEEle, int *pbFull, char *sBarCode);
// 0 when the element is empty, -1 when full, else the READ ELEMENT STATUS status.
int P_CheckIfIESlotFree(_LCB *hLib, uint32_t uiIEEle);
