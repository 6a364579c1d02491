// A stand-in for the tape library emulation's dispatcher: registers with RegisterTLEDispatcher,
// records every request it is handed and completes it at once through its CallBackFn with the status,
// data and sense the test chose.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "tle_request.h"
#include "vdev_exec_tle.h"

struct tle_seen {
    uint32_t vid;
    std::vector<uint8_t> cdb;
    int32_t is_data_out;
    uint32_t sense_room, data_len, buf_src;
};

struct tle_test_dispatcher {
    static inline std::mutex mu;
    static inline std::vector<tle_seen> seen;
    static inline uint32_t status = 0;
    static inline std::vector<uint8_t> data, sense;

    static int dispatch(TLE_REQUEST *rq) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({rq->VID, std::vector<uint8_t>(rq->CDB, rq->CDB + rq->CDBLen), rq->isDataOut,
                        rq->uiSenseDataLen, rq->uiDataLen, rq->uiBufSrc});
        if (rq->DataPtr && !rq->isDataOut) {
            size_t n = std::min<size_t>(data.size(), rq->uiDataLen);
            memcpy(rq->DataPtr, data.data(), n);
            rq->uiDataLen = uint32_t(n);
        }
        rq->uiStatus = status;
        size_t s = std::min<size_t>(sense.size(), rq->uiSenseDataLen);
        memcpy(rq->pSenseData, sense.data(), s);
        rq->uiSenseDataLen = uint32_t(s);
        rq->CallBackFn(rq);
        return 0;
    }
    static int install() {
        std::lock_guard<std::mutex> g(mu);
        seen.clear();
        status = 0;
        data.clear();
        sense.clear();
        return RegisterTLEDispatcher(dispatch);
    }
};
