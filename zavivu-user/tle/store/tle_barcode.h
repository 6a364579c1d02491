// Barcodes of new virtual tapes and the base-36 digit strings that barcodes and serial numbers are
// made of. Digits: "0" to "9" for 0 to 9, "A" to "Z" for 10 to 35.
//
// Threads: the routines work on the caller's buffers only.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"

// At most 12 characters of sSrc (null: none) into the 13-byte field sDst, the rest of it zero, whatever
// sSrc holds after them; sDst may be sSrc.
void TLECopyBarCode(char *sDst, const char *sSrc);

// A barcode given for a new or renamed tape, as a host reads a volume tag: trailing blanks are padding
// and are cut in place (NUL-terminated within 13 bytes); what is left must be printable ASCII without
// a blank. False (the field untouched) for a leading or inner blank, a control character or a byte of
// 80h and above. An empty field is acceptable: no barcode given.
bool TLEVolTagNormalise(char *sBarCode);

// A new barcode of at most 12 characters into sBarCode (room for 13). Without a range (null or an
// empty start barcode): the VID as 3 base-36 digits and the counter as 5. With a range whose end
// barcode has more than 2 characters and ends in "999": the decimal form (GetNumericBarCode); else
// the start barcode plus the counter in base 36. A result that would be longer than 12 characters
// leaves an empty barcode ("TLE_ERROR: GetNewBarCode: barcode too long").
void GetNewBarCode(const BARCODE_RANGE *pBCRange, char *sBarCode, uint32_t VID, uint32_t uiCounter);

// The end barcode with its run of n trailing nines replaced by the last n digits of (the start
// barcode's characters from where that run begins, read as a decimal number) + the counter. An empty
// end barcode, or one longer than 12 characters, gives an empty barcode.
void GetNumericBarCode(char *sBarCode, const char *sEndBarCode, uint32_t uiCounter,
                       const char *sStartBarCode);

// ullNo in base 36, left-padded with "0" to iWidth digits (more when it needs more, up to 13), and a
// NUL. Buff must hold max(iWidth, 13) + 1 bytes.
void ConvertIntToAlphaNum(uint64_t ullNo, char *Buff, int iWidth);

// Adds ulToAdd to the base-36 string in place, keeping its length unless the sum needs more digits
// ("ZZ" + 1 gives "100"; the buffer must hold 13 bytes). 0; -1 for a null or empty string or when the
// string or the sum would exceed 12 characters (the string is then unchanged).
int AddToAlphaNum(char *AlphaNum, uint32_t ulToAdd);
