// Test seam of the library's moves. A move writes its destination's record first and its source's
// second (then the library record when the count changed), so a crash between the writes leaves the
// tape named twice, which the attach resolves, and never in no record.
#pragma once

#include "tle_records.h"

// Called on the library thread between a move's first and second record write (null: none). A test
// stands in for a crash there by copying the repository device as it is at that moment.
typedef void (*tle_move_write_hook_fn)(VIRTUAL_ID lib);
void TLESetMoveWriteHook(tle_move_write_hook_fn fn);
