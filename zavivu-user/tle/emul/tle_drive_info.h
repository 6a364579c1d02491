// The drive's information and mode handlers: INQUIRY and its pages, REQUEST SENSE, TEST UNIT READY,
// READ BLOCK LIMITS, PREVENT/ALLOW MEDIUM REMOVAL, MODE SENSE/SELECT, LOG SENSE/SELECT, REPORT DENSITY
// SUPPORT and PERSISTENT RESERVE IN/OUT.
// Every answer is cut to the host's allocation. Handlers that read the tape's settled state (REQUEST
// SENSE, MODE SENSE, MODE SELECT) wait for the drive's asynchronous writes first and answer 3/0Ch/00h
// when the wait times out. All run on the drive's thread.
#pragma once

#include <cstdint>

#include "tle_drive.h"
#include "tle_drive_info_pages.h"

uint32_t DInquiry(void *drive, PTLE_REQUEST req);  // SPC-2 INQUIRY
// INQUIRY with EVPD and page EFh, on every drive type (not a slot).
uint32_t DInquiryPageEF(void *drive, PTLE_REQUEST req);
uint32_t DRequestSense(void *drive, PTLE_REQUEST req);            // SPC-2 REQUEST SENSE
uint32_t DTestUnitReady(void *drive, PTLE_REQUEST req);           // SPC-2 TEST UNIT READY
uint32_t DReadBlockLimits(void *drive, PTLE_REQUEST req);         // SSC-2 READ BLOCK LIMITS
uint32_t DPreventAllowMedRemoval(void *drive, PTLE_REQUEST req);  // SPC-2 PREVENT ALLOW MEDIUM REMOVAL
uint32_t DModeSense(void *drive, PTLE_REQUEST req);               // SPC-2 MODE SENSE(6) and (10)
uint32_t DModeSelect(void *drive, PTLE_REQUEST req);              // SPC-2 MODE SELECT(6) and (10)
uint32_t DLogSense(void *drive, PTLE_REQUEST req);                // SPC-2 LOG SENSE
uint32_t DLogSelect(void *drive, PTLE_REQUEST req);               // SPC-2 LOG SELECT
uint32_t DReportDensitySupport(void *drive, PTLE_REQUEST req);    // SSC-2 REPORT DENSITY SUPPORT
uint32_t DReserveInPer(void *drive, PTLE_REQUEST req);            // SPC-2 PERSISTENT RESERVE IN
uint32_t DReserveOutPer(void *drive, PTLE_REQUEST req);           // SPC-2 PERSISTENT RESERVE OUT

// True for the persistent-reservation types the drive accepts: 0, 1, 3, 5, 6, 7 and 8.
bool IsValidType(uint32_t type);

// Pieces of the generic handlers the personalities reuse.
// Hours since the emulation started (0 before its start).
uint32_t TLEPowerOnHours();
// One generic mode page (01h, 02h, 0Ah, 0Fh, 10h, 11h) for the drive's type and tape.
TLEBytes TLEGenericModePage(const VIRTUAL_TAPE_DRIVE *d, uint8_t code);
// Pages 00h, 01h, 02h, 0Ah, 0Fh, 10h, 11h and 3Fh.
bool TLEGenericModePageCode(uint8_t page);
// The generic LOG SENSE; lto selects the page list and pages 0Ch, 2Eh and 30h of the LTO models.
uint32_t TLELogSense(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, bool lto);
// The 56-byte REPORT DENSITY SUPPORT answer with one descriptor; description: blanks, then zeros.
TLEBytes TLEDensityDescriptor(uint8_t primary, uint8_t secondary, uint32_t bpmm, uint16_t width,
                              uint16_t tracks, uint32_t capacity_mb, const char *org, const char *name,
                              int blanks);
