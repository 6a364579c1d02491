// Attaching and detaching repositories.
//
// Until repository attach lands, DetachRepository is a placeholder that only unlinks the control
// block from gpRepository (freeing nothing and writing nothing).
#pragma once

#include <cstdint>

#include "tle_records.h"

// 0, or 108 when no attached repository has that VID.
uint32_t DetachRepository(VIRTUAL_ID RepID);
