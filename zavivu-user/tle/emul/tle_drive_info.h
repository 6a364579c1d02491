// The drive's information and mode handlers: INQUIRY and its pages, REQUEST SENSE, TEST UNIT READY,
// READ BLOCK LIMITS, PREVENT/ALLOW MEDIUM REMOVAL, MODE SENSE/SELECT, LOG SENSE/SELECT, REPORT DENSITY
// SUPPORT and PERSISTENT RESERVE IN/OUT.
//
// Until they land these are placeholders that complete nothing and answer 1, so every such command
// gets the dispatcher's ILLEGAL REQUEST.
#pragma once

#include "tle_drive.h"

uint32_t DInquiry(void *drive, PTLE_REQUEST req);
// INQUIRY with EVPD and page EFh, on every drive type (not a slot).
uint32_t DInquiryPageEF(void *drive, PTLE_REQUEST req);
uint32_t DRequestSense(void *drive, PTLE_REQUEST req);
uint32_t DTestUnitReady(void *drive, PTLE_REQUEST req);
uint32_t DReadBlockLimits(void *drive, PTLE_REQUEST req);
uint32_t DPreventAllowMedRemoval(void *drive, PTLE_REQUEST req);
uint32_t DModeSense(void *drive, PTLE_REQUEST req);
uint32_t DModeSelect(void *drive, PTLE_REQUEST req);
uint32_t DLogSense(void *drive, PTLE_REQUEST req);
uint32_t DLogSelect(void *drive, PTLE_REQUEST req);
uint32_t DReportDensitySupport(void *drive, PTLE_REQUEST req);
uint32_t DReserveInPer(void *drive, PTLE_REQUEST req);
uint32_t DReserveOutPer(void *drive, PTLE_REQUEST req);
