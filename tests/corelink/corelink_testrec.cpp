/*
 * Supplies the record descriptions and the server-side handlers that the cross-process tests run
 * against. The two tables tell the transport which fields of a record are pointers, which way
 * their data travels and how long it is. A request then reaches clt_zavivu or clt_tle; the first
 * unwraps code 100 envelopes, and both end in run_cmd for the emulation commands. The handlers
 * answer with predictable patterns, so a caller can work out what it should receive. The call
 * counters and the blocking hook are shared with the tests.
 */
#include "corelink_testrec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelink_table.h"
#include "tle_ioctl_req.h"

// Atomic because a test sets it while handlers run on another thread. Null makes code 3 answer at
// once.
std::atomic<void (*)()> clt_block_hook{nullptr};
std::atomic<int> clt_zavivu_calls{0};
std::atomic<int> clt_tle_calls{0};

namespace {

// The direction is seen from the handler: data-out bytes go in to it, data-in bytes come out of
// it.
corelink_kind scsi_dir(const void *r) {
    return static_cast<const CLT_SCSI_REQ *>(r)->Req.isDataOut ? CL_IN : CL_OUT;
}
int64_t scsi_cdb_len(const void *r) {
    return static_cast<const CLT_SCSI_REQ *>(r)->Req.CDBLen;
}
// Used for both the room and the amount moved, as run_scsi overwrites uiDataLen: 512 when asked,
// 100 when answered.
int64_t scsi_data_len(const void *r) {
    return static_cast<const CLT_SCSI_REQ *>(r)->Req.uiDataLen;
}
// A nonzero answer refuses the record before it reaches a handler, so a scatter-gather request
// yields -22.
int scsi_check(const void *r) {
    return static_cast<const CLT_SCSI_REQ *>(r)->Req.uiUseSG ? -EINVAL : 0;
}

const corelink_table test_codes = {
    {CLT_CODE_SCSI,
     {"CLT_SCSI_REQ",
      sizeof(CLT_SCSI_REQ),
      scsi_check,
      {cl_in(offsetof(CLT_SCSI_REQ, Req.CDB), 1, scsi_cdb_len, 16),
       cl_data(offsetof(CLT_SCSI_REQ, Req.DataPtr), scsi_dir, 1, scsi_data_len, scsi_data_len),
       cl_opaque(offsetof(CLT_SCSI_REQ, Req.CallBackFn)),
       cl_out(offsetof(CLT_SCSI_REQ, Req.pSenseData), 20, cl_const<1>),
       cl_opaque(offsetof(CLT_SCSI_REQ, Req.param))}}},
};

// Keyed by emulation command, so one entry serves a record that comes in an envelope and one sent
// directly.
const corelink_table test_cmds = {
    {CLT_CMD_MIXED,
     {"CLT_MIXED",
      sizeof(CLT_MIXED),
      nullptr,
      {cl_in(offsetof(CLT_MIXED, pIn), 1, cl_get<&CLT_MIXED::iInLen>, 4096),
       cl_out(offsetof(CLT_MIXED, pOut), 1, cl_get<&CLT_MIXED::iOutLen>, cl_get<&CLT_MIXED::iOutDone>),
       cl_inout(offsetof(CLT_MIXED, pInOut), 1, cl_get<&CLT_MIXED::iIoLen>),
       cl_list(offsetof(CLT_MIXED, pList), sizeof(CLT_ENTRY), cl_get<&CLT_MIXED::iAllocated>,
               cl_get<&CLT_MIXED::iReturned>, 32),
       cl_opaque(offsetof(CLT_MIXED, pCtx))}}},
    {CLT_CMD_PAIR,
     {"CLT_PAIR",
      sizeof(CLT_PAIR),
      nullptr,
      {cl_list_pair(offsetof(CLT_PAIR, pList), sizeof(uint32_t),
                    cl_span<&CLT_PAIR::iStart, &CLT_PAIR::iEnd, 0>,
                    cl_span<&CLT_PAIR::iStart, &CLT_PAIR::iEnd, 0>),
       cl_in(offsetof(CLT_PAIR, Buff), 1, cl_get<&CLT_PAIR::iFileSize>, 0x1400000, 1)}}},
};

int run_mixed(CLT_MIXED *r) {
    // Has to be taken before pList is replaced below.
    r->iSeenNull = r->pCtx == nullptr && r->pList == nullptr;
    r->uiInSum = 0;
    for (int i = 0; i < r->iInLen; i++) r->uiInSum += r->pIn[i];
    // Reporting only half the room, 32 of 64 bytes, lets the caller check that the rest of its
    // buffer is left alone.
    r->iOutDone = r->iOutLen / 2;
    for (int i = 0; i < r->iOutDone; i++) r->pOut[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < r->iIoLen; i++) r->pInOut[i] = static_cast<uint8_t>(r->pInOut[i] + 1);
    // Always more entries than asked for: the answer must stay within the caller's room.
    r->iReturned = r->iAllocated + 2;
    // The array is not freed here; it leaves the handler through pList.
    auto *list = static_cast<CLT_ENTRY *>(calloc(r->iReturned, sizeof(CLT_ENTRY)));
    for (int i = 0; i < r->iReturned; i++) {
        list[i].uiId = 100 + i;
        snprintf(list[i].sName, sizeof list[i].sName, "tape%d", i % 100);
    }
    r->pList = list;
    return 0;
}

int run_pair(CLT_PAIR *r) {
    // Reads one byte past the data, index 3 for the 3 bytes of "abc", so Buff must have a spare
    // byte there.
    r->iSpareZero = r->Buff[r->iFileSize] == 0;
    int n = r->iEnd - r->iStart;
    auto *list = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
    for (int i = 0; i < n; i++) list[i] = static_cast<uint32_t>(r->iStart + i);
    // pList ends up pointing at a two-pointer block, not at the entries: slot 0 keeps the incoming
    // pointer and slot 1 holds the new list.
    auto **pair = static_cast<void **>(malloc(2 * sizeof(void *)));
    pair[0] = r->pList;
    pair[1] = list;
    r->pList = reinterpret_cast<uint32_t *>(pair);
    return 0;
}

int run_cmd(int cmd, void *rec) {
    if (rec == nullptr) return 103;
    if (cmd == CLT_CMD_MIXED) return run_mixed(static_cast<CLT_MIXED *>(rec));
    if (cmd == CLT_CMD_PAIR) return run_pair(static_cast<CLT_PAIR *>(rec));
    return 138;
}

int run_scsi(CLT_SCSI_REQ *r) {
    // Proves what the transport did to the pointers: CDB must point at this copy's own array,
    // sense needs a buffer, and the opaque fields must be null.
    if (r->Req.CDB != r->CDB || r->Req.pSenseData == nullptr || r->Req.CallBackFn || r->Req.param) return 103;
    if (r->Req.isDataOut) {
        memset(r->Req.pSenseData, 0, 20);
        r->Req.pSenseData[0] = 0x70;
        r->Req.pSenseData[2] = 5;
        r->Req.pSenseData[12] = 0x24;
        return 2;
    }
    // At most 100 bytes are produced, and fewer if the caller has less room; the count goes back
    // in uiDataLen.
    uint32_t n = r->Req.uiDataLen < 100 ? r->Req.uiDataLen : 100;
    for (uint32_t i = 0; i < n; i++)
        static_cast<uint8_t *>(r->Req.DataPtr)[i] = static_cast<uint8_t>(r->CDB[0] + i);
    r->Req.uiDataLen = n;
    return 0;
}

}  // namespace

void clt_install_tables() {
    corelink_set_test_tables(&test_codes, &test_cmds);
}

int clt_zavivu(ioctllib_msg *m) {
    clt_zavivu_calls++;
    auto *b = static_cast<uint8_t *>(m->buffer);
    switch (m->function_code) {
        case 5:
            for (int i = 0; i < m->buffer_length; i++) b[i] = static_cast<uint8_t>(~b[i]);
            // The flipped bytes still travel back although the result is negative.
            return -EINVAL;
        case 3:
            // Loaded once, so the null test and the call see the same pointer even if a test
            // clears the hook in between.
            if (auto hook = clt_block_hook.load()) hook();
            return 0;
        case 30:
            return 0;
        case 100: {
            auto *env = static_cast<TLE_IOCTL_REQ *>(m->buffer);
            // The size is checked before the envelope's fields are read.
            if (env == nullptr || m->buffer_length != sizeof(TLE_IOCTL_REQ)) return 103;
            return run_cmd(env->iCmd, env->pCmd);
        }
        case CLT_CODE_SCSI:
            return run_scsi(static_cast<CLT_SCSI_REQ *>(m->buffer));
        default:
            return -25;
    }
}

// Here function_code is the emulation command itself and the buffer is its record, with no
// envelope to open.
int clt_tle(ioctllib_msg *m) {
    clt_tle_calls++;
    return run_cmd(m->function_code, m->buffer);
}
