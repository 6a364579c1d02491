// Device identity: the vital product data pages a device lists, its peripheral type, the 16-byte QSID
// the configuration stores for a disk, the WWID text label creation writes into the header, and the
// map of the LUNs behind a target. Everything comes from standard INQUIRY data, the unit serial number
// page (80h) and the device identification page (83h), with the rules of two array families: NEC
// iStorage (a logical-disk number in the INQUIRY data) and HITACHI/HDS (model, array, port and device
// ids in INQUIRY bytes 36-47).
//
// QSID: FAh 1Ch, the source kind (1 HDS bytes or serial, 2 EUI-64, 3 NAA of 8 bytes, 4 other NAA, FFh
// none: a fresh UUID in place of the digest, so it differs on every call), byte 3 (the NEC number, 0
// for HDS, else the LUN in the address family and 0 in the GUID family), then MD5(vendor and product,
// 24 bytes, + identifier)[0..11] with bytes 15, 14, 13, 12 XORed by digest bytes 12, 13, 14, 15.
// WWID: "%s-%s-%s-%02x" of identification (24 or 28 bytes, made printable), serial, identifier hex and
// the NEC number or LUN (0 in the GUID family).
//
// Kept as stored configurations depend on it: the NEC logical-disk number is read as hexadecimal for
// the address family's QSID and the GUID family's WWID, as decimal for the other two.
//
// Thread safety: re-entrant; nothing is kept between calls.
#pragma once

#include <cstdint>

inline constexpr int QSID_LEN = 16;
inline constexpr int WWID_TEXT_LEN = 114;  // room for the longest WWID text and its NUL
inline constexpr int LUN_MAP_LEN = 256;

// Sets both outputs to 1, then, when page 00h reads, to whether it lists page 80h (serial) and page
// 83h (identification).
void IsVitalPageSupported(uint32_t handle, int reserved, int *serial, int *ident);
void IsVitalPageSupported_guid(const uint8_t *guid, int reserved, int *serial, int *ident);

// The peripheral device type (standard INQUIRY byte 0, low five bits): 0, or -1 when the device does
// not answer.
int get_scsi_type(int adapter, int channel, int id, int lun, int *type);
int get_scsi_type_guid(const uint8_t *guid, int *type);

// The QSID of an answering device into qsid (16 bytes); answers 16. name is only traced.
int getqsid_hd(uint32_t handle, const char *name, uint8_t *qsid);
int getqsid_hd_guid(const uint8_t *guid, const char *name, uint8_t *qsid);
// Open and identify: 0 when the device does not answer INQUIRY (or the GUID text is malformed), else 16.
int getqsid(int adapter, int channel, int id, int lun, uint8_t *qsid);
int getqsid_guid(const char *guid_text, uint8_t *qsid);

// The WWID text into text (WWID_TEXT_LEN bytes); its length, or 0 and an empty text when standard
// INQUIRY fails.
int getwwid_hd(uint32_t handle, const char *name, char *text);
int getwwid_hd_guid(const uint8_t *guid, const char *name, char *text);
int getwwid(int adapter, int channel, int id, int lun, char *text);

// The LUNs REPORT LUNS lists, one byte each in map (256 bytes, 1 for a LUN that exists; LUN 0 always):
// 0; -1 when REPORT LUNS fails; -2 when the device does not answer INQUIRY. A list over 4088 bytes and
// every entry beyond LUN 255 leave a system-log line ("report-luns-over-4k",
// "report-luns-lun-over-255"). An entry lies beyond LUN 255 when the low four bits of its first byte
// are set; in the GUID form whenever its first byte is not 0, address method bits included, so there a
// flat-addressed LUN below 256 is logged and not marked.
int getluns(int adapter, int channel, int id, int lun, uint8_t *map);
int getluns_guid(const char *guid_text, uint8_t *map);
