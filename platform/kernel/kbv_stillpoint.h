// The snapshot driver's model behind the configuration node: Stillpoints (point-in-time snapshots of a
// source device), their Stillglass views and minor mappings (requests 46 to 57 and 63), and the raw
// device map of the character nodes (59). Its state is one file, $BVROOT/var/lib/kbv/conf/stillpoint
// (0600, rewritten whole under stillpoint.lock), so that every process sees the same lists; one line
// per item, numbers in decimal, texts and GUIDs in lower-case hex:
//   source <source vid> <resource vid> <set-up flag> <flag 1> <flag 2> <flag 3> <value> <reset word>
//   sp <source vid> <time stamp> <usage> <value at 16> <Stillglass 0|1> <GUID, 32 digits> <priority>
//      <rollback flag> <text, 64 digits> <value at 80> <locks: bit 0 normal, bit 1 rollback>
//   spmap <minor> <source vid> <time stamp>        (52)
//   rawmap <minor> <vid>                           (59)
// Stillpoints are kept oldest first (by time stamp); a source holds at most 256.
//
// Answers (all words little-endian):
//   46 {resource, source, flag} records the source's resource and set-up flag; 0.
//   63 {resource} drops the source of that resource and its Stillpoints; 0 (also when none).
//   47 (48 bytes) word 1 = the source's Stillpoint count, words 2 to 11 zero.
//   48 records the settings of the source.
//   49 {source, time stamp, text 32, 0} adds one: EEXIST for a time stamp present, ENOSPC at 256.
//   50 (84) the first Stillpoint whose time stamp is greater than word 1, found time stamp 0 and the
//      rest zero at the end; (21504) from the first record's source, up to 256 records, oldest first,
//      each with the source and the previous time stamp in its first two words, zero records after.
//   51 {source, newest, after} deletes those with after < time stamp <= newest; EBUSY (nothing
//      deleted) when one of them is locked.
//   52 {source, map, minor, time stamp} maps (1) or unmaps (0) a minor; EINVAL for a minor above 255.
//   53 value 0 and cursor 0.
//   54, 55 {source, time stamp, GUID 16} set or clear the Stillglass: ENOENT for no such Stillpoint.
//   56 {source, lock, kind 0|1, time stamp} sets or clears that lock; 57 {source, time stamp, kind,
//      priority, rollback value} sets the priority (kind 1) or the rollback flag (kind 4): ENOENT for
//      no such Stillpoint, EINVAL for another kind.
//   59 {map, vid, minor}: map 1 of a mapped minor EEXIST, map 0 of an unmapped one ENOENT, a minor
//      above 255 EINVAL.
// Other failures (ENODEV of a set-up, EIO) are scripted with the node's rules. Thread-safe and safe
// across processes.
#pragma once

#include <string>

#include "kbv_conf.h"

// The model of a number of the node (46 to 57, 59, 63), or null.
kbv_conf_fn kbv_stillpoint_model(unsigned nr);
// The state file.
std::string kbv_stillpoint_file();
