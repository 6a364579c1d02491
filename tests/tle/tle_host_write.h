// A host WRITE as SCSI execution hands it to a drive's write path, for tests that call the path
// themselves: its own CDB and sense, and the data in a heap buffer that becomes the emulation's when
// the request is completed with 0x80000000.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tle_request.h"

namespace tletape {

inline constexpr uint32_t kKept = 0x80000000u;

struct HostWrite {
    TLE_REQUEST rq{};  // first: the callback finds the record from it
    uint8_t cdb[6] = {0x0A, 0, 0, 0, 0, 0};
    uint8_t sense[64] = {};
    std::vector<uint8_t> data;  // what was written, for comparisons
    void *buf = nullptr;
    std::atomic<int> completions{0};
    std::atomic<uint32_t> status{0};

    HostWrite(const std::vector<uint8_t> &bytes, uint32_t src) : data(bytes) {
        // Whole sectors, as transfers move them (the transport's buffers are larger still).
        size_t room = (bytes.size() + 511) / 512 * 512;
        buf = calloc(1, room ? room : 512);
        memcpy(buf, bytes.data(), bytes.size());
        rq.VID = 300;
        rq.CDB = cdb;
        rq.CDBLen = 6;
        rq.uiDataLen = uint32_t(bytes.size());
        rq.DataPtr = buf;
        rq.isDataOut = 1;
        rq.CallBackFn = done;
        rq.uiSenseDataLen = sizeof sense;
        rq.pSenseData = sense;
        rq.uiBufSrc = src;
    }
    ~HostWrite() {
        if (!(completions.load() && status.load() == kKept)) free(buf);  // not handed over
    }
    static void done(TLE_REQUEST *r) {
        auto *w = reinterpret_cast<HostWrite *>(r);
        w->status = r->uiStatus;
        w->completions++;
    }
};

}  // namespace tletape
