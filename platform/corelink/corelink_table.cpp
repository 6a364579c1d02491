// The product's marshalling table. Codes 1 to 99 and 102 to 108 hold no pointers and travel flat;
// every record that holds pointers gets one line here, next to the header that defines it.
#include "corelink_table.h"

#include <atomic>

#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"

namespace {

const corelink_rec *envelope_cmd(const void *rec) {
    return corelink_find_cmd(static_cast<const TLE_IOCTL_REQ *>(rec)->iCmd);
}

// One line per record.
// clang-format off
const corelink_table &code_table() {
    static const corelink_table table = {
        {100, {"TLE_IOCTL_REQ", sizeof(TLE_IOCTL_REQ), nullptr, {cl_record(offsetof(TLE_IOCTL_REQ, pCmd), envelope_cmd)}}},
    };
    return table;
}

// Emulation commands, reached through code 100's envelope or exec_tlecmd. A command must be listed
// even when its record is flat: the envelope carries only its address. One line per command, in the
// sections of tle_mgt_records.h.
const corelink_table &cmd_table() {
    static const corelink_table table = {};
    return table;
}
// clang-format on

std::atomic<const corelink_table *> test_codes{nullptr};
std::atomic<const corelink_table *> test_cmds{nullptr};

const corelink_rec *find(const corelink_table &table, const corelink_table *extra, int key) {
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    if (extra) {
        it = extra->find(key);
        if (it != extra->end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

const corelink_rec *corelink_find_code(int code) {
    return find(code_table(), test_codes.load(), code);
}

const corelink_rec *corelink_find_cmd(int cmd) {
    return find(cmd_table(), test_cmds.load(), cmd);
}

void corelink_set_test_tables(const corelink_table *codes, const corelink_table *cmds) {
    test_codes.store(codes);
    test_cmds.store(cmds);
}
