// The cache and hot-block cache drivers' model behind the configuration node (requests 16, 17 and 66
// to 68). Its state is one file, $BVROOT/var/lib/kbv/conf/cache (0600, rewritten whole under
// cache.lock), so that every process sees the same bindings; one line per item, numbers in decimal:
//   cache <device vid> <cache vid> <new flag>        (16)
//   ember <device vid> <resource vid> <new flag>     (66)
//   efstate <vid> <state word>                       (67 with set-flag bit 0)
//   block <vid> <entry, 96 hex digits>               the hot-block list, put there by tests
// Answers (all words little-endian):
//   16 {cache, device, new}, 66 {resource, device, new} record the binding of the device; 0.
//   17 (56 bytes) word 1 out is 1 when the command in word 1 was 1, else 0; the other words stay.
//   67 (64 bytes) with bit 0 of word 1 set stores word 2; word 2 out is the stored state (0 without
//      one); the other words stay.
//   68 (24,592 bytes) from the entry at the cursor in word 1 at most min(word 2, 512) entries of the
//      device's list from byte 16, their count in word 2 and the next cursor in word 3 (0 when the
//      list is done); entries not filled are zero.
// Failures (EIO, ENODEV) are scripted with the node's rules. Thread-safe and safe across processes.
#pragma once

#include <string>

#include "kbv_conf.h"

// The model of a number of the node (16, 17, 66, 67, 68), or null.
kbv_conf_fn kbv_cache_model(unsigned nr);
// The state file.
std::string kbv_cache_file();
