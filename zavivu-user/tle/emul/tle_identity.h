// The emulation's identity text in the vendor pages EFh of drives and libraries: the storage
// vendor's three-letter short name, a blank, the two-letter product-line name and three blanks.
#pragma once

inline constexpr char TLE_IDENTITY_TEXT[] = "HAR ZV   ";
static_assert(sizeof(TLE_IDENTITY_TEXT) == 10, "nine characters");
