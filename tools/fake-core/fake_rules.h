// The recording core's rule lines, shared by the core (fake_core.h) and its emulation model
// (fake_emulation.h). Internal to tools/fake-core.
//   code <N>: <action>...  |  tle <N>: <action>...
//   action: <result>                 decimal
//           bytes <hex> [at <off>]   written into the record, cut to its length
//           delay <ms>               on the clock seam, before answering
//           status <n>               the record's last 32-bit field (uiStatus of command 26)
//           list <off>|- <hex>,<hex>...|-
//                                    a new array in the record's list field (its table entry names
//                                    it), one entry per hex word, each zero-padded to the entry's
//                                    size ("-": none); the 32-bit count at <off> set to their number
//                                    ("-": the record counts its list otherwise); a field the
//                                    handler answers as a pair with the caller's window gets the pair
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corelink_table.h"

struct fake_rule_bytes {
    size_t at = 0;
    std::vector<uint8_t> data;
};

struct fake_rule {
    bool tle = false;
    int code = 0;
    int result = 0;
    std::vector<fake_rule_bytes> bytes;
    uint64_t delay_ms = 0;
    bool has_status = false;
    uint32_t status = 0;
    bool has_list = false;
    size_t count_at = 0;
    std::vector<std::vector<uint8_t>> entries;
};

// One line: false with *why for a malformed rule; false with *why empty for a comment or blank.
bool fake_rule_parse(std::string text, fake_rule *r, std::string *why);
// The rules of a file, in order; malformed lines traced with file and line and left out. A file
// another user owns or that group or others may write gives none (traced).
std::vector<fake_rule> fake_rules_read(const std::string &path);
// Waits the rule's delay, then writes its bytes, status and list into rec (len bytes, entry desc;
// desc may be null: no list).
void fake_rule_apply(const fake_rule &r, uint8_t *rec, size_t len, const corelink_rec *desc);
