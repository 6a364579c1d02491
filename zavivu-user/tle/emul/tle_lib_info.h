// Byte builders and answers the library information handlers share with the personalities: identity
// fields, the INQUIRY and MODE SENSE request fields, the one way a page goes to the host, and the
// OEM tag of the direct-access import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tle_lib.h"

using TLELibBytes = std::vector<uint8_t>;

// The first n bytes of a fixed record field (n within its size), each NUL sent as a blank.
void TLELibPutField(TLELibBytes &b, const char *field, int n);
// The library's serial number right-aligned in 12 characters, '0' in front.
void TLELibPutSerial12(TLELibBytes &b, PVIRTUAL_LIBRARY lib);
// The product as INQUIRY reports it (16 bytes): the model substitutions for the older changers of
// the vendor "HARLAN", else the record's field.
void TLELibPutProduct(TLELibBytes &b, PVIRTUAL_LIBRARY lib);
// The first four characters of "%04X" of the first slot's element address.
void TLELibPutFirstSlotHex(TLELibBytes &b, PVIRTUAL_LIBRARY lib);

// INQUIRY: the 16-bit allocation length of bytes 3-4.
uint32_t TLELibInquiryAlloc(const TLE_REQUEST *req);
// MODE SENSE: the page code (byte 2 bits 0-5) and the allocation length of the operation code.
struct TLELibModeArgs {
    bool ten;
    uint8_t page;
    uint32_t alloc;
};
TLELibModeArgs TLELibModeArgsOf(const TLE_REQUEST *req);

// Sends b cut to the request's data length and to alloc, hex-dumps what went under dump (when set)
// and completes GOOD with the bytes copied; a scatter-gather data area gets 5/24h/00h. 0.
uint32_t TLELibSend(TLE_REQUEST *req, const TLELibBytes &b, uint32_t alloc, const char *dump);
// The INQUIRY answers: as TLELibSend with INQUIRY's allocation length; the standard data first
// clears the data area and lets the vendor-unique hook add its part.
uint32_t TLELibSendInquiry(TLE_REQUEST *req, const TLELibBytes &b, bool standard);
// The illegal-request answer after the trace (one %d: the library's VID; none when null).
uint32_t TLELibRefuse(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const char *fmt);
// The INQUIRY with EVPD clear and a page code: traced and refused; true when it was.
bool TLELibInquiryBadEvpd(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);

// The generic VPD pages 00h, 80h and 83h (any other page: traced and refused); 0.
uint32_t TLELibGenericVpd(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
// The element address assignment page (1Dh, 20 bytes): one transport, filled from the library's
// map by FillEleAddrAssigPage.
TLELibBytes TLELibPage1D(PVIRTUAL_LIBRARY lib);
// MODE SENSE with the pages and mode data length len: nothing for allocation 0; else the header
// (len capped at the allocation minus 1; MODE SENSE(10): len + 3), then the pages, cut; 0.
uint32_t TLELibModeSend(TLE_REQUEST *req, const TLELibModeArgs &a, const TLELibBytes &pages, uint32_t len);

// The OEM tag the direct-access import expects: the first four characters of BVOEMNAME, "QUEL" when
// it is unset or empty. Read again by TLEReadOEMName (at emulation start, and by tests).
void TLEReadOEMName();
std::string TLEOEMName();
