// SCSI commands that the server builds for a management caller: the pass-through of function code
// 101 and command 73, and the throughput test of function code 108. Each request is sent through the
// dispatcher (or, in the test's direct mode, to the drive's handler) and waited for on the caller's
// thread; buffers are the server's own ("process memory") and are released on every path.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bv_clock.h"
#include "tle_drive_data.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt.h"
#include "tle_runtime.h"
#include "tle_status.h"
#include "tle_writebehind.h"

namespace {

constexpr uint32_t kBufSrcProcess = 6;
constexpr uint32_t kMaxPassData = 16u << 20;

// One outstanding request and its waiter; the request's param names it.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const char *text = "";

    void reset() {
        std::lock_guard<std::mutex> g(mu);
        done = false;
    }
    void wait() {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return done; });
    }
};

void signal_done(TLE_REQUEST *req) {
    auto *w = static_cast<Waiter *>(req->param);
    TLEDebugText(__FILE__, __LINE__, w->text);
    std::lock_guard<std::mutex> g(w->mu);
    w->done = true;
    w->cv.notify_all();
}

struct PassText {
    const char *received;  // device, [cmd,] length
    bool with_cmd;
    const char *dispatch_failed;
    const char *failed;
    size_t sense_copy;
};

const PassText kIoctlText = {"IOCTLSCSICommand :IOCTL SCSI Command for Device %d, Cmd %d DataLen %d", true,
                             "TLE_ERROR: Dispatcher Failed %d",
                             "TLE_ERROR: SCSI Command failed VID %d, uiStatus %d", 20};
const PassText kMgmtText = {"MgmtIOCTLSCSICommand IOCTL SCSI Command for Device %d, DataLen %d", false,
                            "Dispatcher Failed %d", "SCSI Command failed", 32};

int pass_through(IOCTL_SCSI_REQ *caller, const PassText &t) {
    auto *copy = static_cast<IOCTL_SCSI_REQ *>(calloc(1, sizeof(IOCTL_SCSI_REQ)));
    if (!copy) return TLE_ST_NO_MEMORY;
    // Only what the caller defines is taken; the rest of a request (read offset, early completion,
    // key block, status) is the emulation's own and starts at zero.
    TLE_REQUEST &r = copy->Req;
    r.VID = caller->Req.VID;
    r.CDBLen = caller->Req.CDBLen;
    r.uiUseSG = caller->Req.uiUseSG;
    r.uiDataLen = caller->Req.uiDataLen;
    r.isDataOut = caller->Req.isDataOut;
    memcpy(copy->CDB, caller->CDB, sizeof copy->CDB);
    if (t.with_cmd)
        TLEDebugMsg(__FILE__, __LINE__, t.received, int(r.VID), int(copy->CDB[0]), int(r.uiDataLen));
    else
        TLEDebugMsg(__FILE__, __LINE__, t.received, int(r.VID), int(r.uiDataLen));
    // The request runs on the copy's 16-byte CDB and a flat buffer of the server's: anything else
    // cannot be carried out as asked.
    if (r.CDBLen > sizeof copy->CDB || r.uiUseSG != 0 || r.uiDataLen > kMaxPassData ||
        (r.uiDataLen > 0 && !caller->Req.DataPtr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SCSI request refused: CDBLen %u, UseSG %u, DataLen %u",
                    r.CDBLen, r.uiUseSG, r.uiDataLen);
        free(copy);
        return TLE_ST_INVALID;
    }
    // A CDB the caller kept outside the record is taken into the copy's own.
    if (caller->Req.CDB && caller->Req.CDB != caller->CDB) memcpy(copy->CDB, caller->Req.CDB, r.CDBLen);
    const uint32_t want = r.uiDataLen;
    int order = -1;
    void *buf = nullptr;
    if (want > 0) {
        order = int(GetOrder(want));
        buf = __get_free_pages(0, order);
        if (!buf) {
            TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: failed to allocate memory\n");
            free(copy);
            caller->Req.uiDataLen = 0;
            return TLE_ST_NO_MEMORY;
        }
        TLEDebugMsg(__FILE__, __LINE__, "IOCTLSCSI: Buff Allocated %p, size %d", buf, int(4096u << order));
        if (r.isDataOut == 1) memcpy(buf, caller->Req.DataPtr, want);
    }
    Waiter w;
    w.text = "IOCTLSCICallBack...";
    r.CDB = copy->CDB;
    r.pSenseData = copy->SenseData;
    r.uiSenseDataLen = sizeof copy->SenseData;
    memset(copy->SenseData, 0, sizeof copy->SenseData);
    r.DataPtr = buf;
    r.CallBackFn = signal_done;
    r.param = &w;
    r.uiBufSrc = kBufSrcProcess;
    auto release = [&] {
        if (buf) free_pages(buf, order);
        free(copy);
    };
    int rc = TLECommandDispatcher(&r);
    if (rc != 0) {
        TLEDebugMsg(__FILE__, __LINE__, t.dispatch_failed, rc);
        release();
        caller->Req.uiDataLen = 0;
        return rc;
    }
    w.wait();
    // The caller's length becomes the completed one, as a completed request's does; bytes past it
    // are left as the caller had them.
    const uint32_t done = std::min(r.uiDataLen, want);
    if (buf && r.isDataOut != 1) memcpy(caller->Req.DataPtr, buf, done);
    caller->Req.uiDataLen = done;
    int st = int(r.uiStatus);
    if (st == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "SCSI Command Success, %d bytes xfered", int(r.uiDataLen));
        if (buf) TLEHexDump("SCSI CMD Data", buf, int(std::min<uint32_t>(32, done)));
        release();
        return 0;
    }
    if (t.with_cmd)
        TLEDebugMsg(__FILE__, __LINE__, t.failed, int(r.VID), st);
    else
        TLEDebugText(__FILE__, __LINE__, t.failed);
    TLEHexDump("Sense", copy->SenseData, 20);
    // At most the caller's stated sense buffer, when it stated one.
    size_t n = t.sense_copy;
    if (caller->Req.uiSenseDataLen > 0) n = std::min<size_t>(n, caller->Req.uiSenseDataLen);
    if (caller->Req.pSenseData) memcpy(caller->Req.pSenseData, copy->SenseData, n);
    release();
    return st;
}

}  // namespace

int IOCTLSCSICommand(void *arg) {
    return pass_through(static_cast<IOCTL_SCSI_REQ *>(arg), kIoctlText);
}

int MgmtIOCTLSCSICommand(void *arg) {
    return pass_through(static_cast<IOCTL_SCSI_REQ *>(arg), kMgmtText);
}

uint32_t M_ExecuteSCSICmd(S_EXECUTE_SCSI_CMD *p) {
    if (p->uiCDBLen > sizeof p->CDB) {
        TLEDebugText(__FILE__, __LINE__, "Invalid CDB len");
        return TLE_ST_INVALID;
    }
    if (p->uiDataLen > 0 && p->DataPtr == nullptr) {
        TLEDebugText(__FILE__, __LINE__, "Invalid DataLen || DataPtr ");
        return TLE_ST_INVALID;
    }
    IOCTL_SCSI_REQ q{};
    memcpy(q.CDB, p->CDB, sizeof q.CDB);
    q.Req.VID = p->VID;
    q.Req.CDB = q.CDB;
    q.Req.CDBLen = p->uiCDBLen;
    q.Req.uiDataLen = p->uiDataLen;
    q.Req.DataPtr = p->DataPtr;
    q.Req.isDataOut = p->isDataOut;
    q.Req.pSenseData = q.SenseData;
    q.Req.uiSenseDataLen = sizeof q.SenseData;
    int st = MgmtIOCTLSCSICommand(&q);
    p->uiDataLen = q.Req.uiDataLen;
    if (st != 0) memcpy(p->SenseData, q.SenseData, sizeof p->SenseData);
    return uint32_t(st);
}

namespace {

// One 6-byte command of the throughput test, sent and waited for.
struct PerfCmd {
    TLE_REQUEST req{};
    uint8_t cdb[6]{};
    uint8_t sense[64]{};
    Waiter w;

    PerfCmd() { w.text = "Perf CallBack..."; }
    void set(uint8_t op, uint32_t len, void *data, int out) {
        memset(&req, 0, sizeof req);
        memset(cdb, 0, sizeof cdb);
        cdb[0] = op;
        cdb[2] = uint8_t(len >> 16);
        cdb[3] = uint8_t(len >> 8);
        cdb[4] = uint8_t(len);
        req.CDB = cdb;
        req.CDBLen = sizeof cdb;
        req.pSenseData = sense;
        req.uiSenseDataLen = sizeof sense;
        req.CallBackFn = signal_done;
        req.param = &w;
        req.DataPtr = data;
        req.uiDataLen = data ? len : 0;
        req.isDataOut = out;
        req.uiBufSrc = kBufSrcProcess;
        w.reset();
    }
    // The dispatcher's refusal (or the handler's non-zero return in direct mode), else 0 once completed.
    int send(uint32_t vid, PVIRTUAL_TAPE_DRIVE direct, uint32_t (*handler)(void *, PTLE_REQUEST)) {
        req.VID = vid;
        int rc = direct ? int(handler(direct, &req)) : TLECommandDispatcher(&req);
        if (rc != 0) return rc;
        w.wait();
        return 0;
    }
};

int perf_rewind(PerfCmd &c, uint32_t vid) {
    c.set(0x01, 0, nullptr, 0);
    c.req.CDB[2] = c.req.CDB[3] = c.req.CDB[4] = 0;
    int rc = c.send(vid, nullptr, nullptr);
    TLEDebugText(__FILE__, __LINE__, "TLE_INFO:  sent command and waiting\n");
    if (rc != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rewind Dispatcher Failed %d", rc);
        return rc;
    }
    if (c.req.uiStatus != 0) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: Rewind failed..");
        return int(c.req.uiStatus);
    }
    TLEDebugText(__FILE__, __LINE__, "TLE_INFO:  REWIND DONE\n");
    return 0;
}

}  // namespace

int IOCTLPerformance(void *arg) {
    IOCTL_PERF p;
    memcpy(&p, arg, sizeof p);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Performance Test for Device %d, sizeof Perf %d, iMBToTest=%d",
                int(p.VID), int(sizeof(IOCTL_PERF)), p.iMBToTest);
    uint32_t block = 0;
    uint64_t blocks = 0;
    if (p.iMBToTest < 0 || p.iKBToTest < 0) {
        // nothing sensible to write: answered as an allocation failure
    } else if (p.iMBToTest > 0) {
        block = 65536;
        blocks = uint64_t(p.iMBToTest) * 16;
    } else if (p.iKBToTest >= 128) {
        block = 1024;
        blocks = uint64_t(p.iKBToTest);
    } else if (p.iKBToTest > 0) {
        block = uint32_t(p.iKBToTest) * 1024;
        blocks = 1;
    }
    // Negative sizes and an empty test have nothing to write: refused before anything is sent, as an
    // allocation failure is. (WRITE(6) carries at most 24 bits of length; every block above fits.)
    void *buf = block ? malloc(block) : nullptr;
    if (!buf) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: failed to allocate memory\n");
        return 2;
    }
    memset(buf, 0xA5, block);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: %d blocks to xfer", int(blocks));
    PerfCmd c;
    auto done = [&](int st) {
        free(buf);
        return st;
    };
    if (int rc = perf_rewind(c, p.VID)) return done(rc);
    PVIRTUAL_TAPE_DRIVE drive = V_LocateDrive(p.VID);
    if (!drive) {
        TLEDebugMsg(__FILE__, __LINE__, "Locate Drive %d failed", int(p.VID));
        return done(-1);
    }
    PVIRTUAL_TAPE_DRIVE direct = p.iDisp_Direct == 1 ? nullptr : drive;
    uint64_t start = bv_mono_us();
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        c.set(0x0A, block, buf, 1);
        int rc = c.send(p.VID, direct, DWrite);
        if (rc != 0) {
            if (direct)
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Dispatcher Failed %d", rc);
            else
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Dispatcher Failed %d, VID %d", rc, int(p.VID));
            return done(rc);
        }
        if (c.req.uiStatus != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SCSI Command failed Drive %d", int(p.VID));
            TLEHexDump("Sense", c.sense, 20);
            return done(int(c.req.uiStatus));
        }
        bytes += block;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: done scsi cmd of %lld size\n", (long long)bytes);
    c.set(0x10, 0, nullptr, 0);
    if (int rc = c.send(p.VID, nullptr, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write FM Dispatcher Failed %d", rc);
        return done(rc);
    }
    if (c.req.uiStatus != 0) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: Write FM failed..");
        return done(int(c.req.uiStatus));
    }
    // Monotonic microseconds, saturated in the 32-bit field.
    uint64_t took = bv_mono_us() - start;
    p.ulTimeSec = took > UINT32_MAX ? UINT32_MAX : uint32_t(took);
    p.ullTotalBytes = bytes;
    memcpy(arg, &p, sizeof p);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: time taken is %ld, bytes copied is %ld \n", long(p.ulTimeSec),
                long(bytes));
    if (p.iKBToTest != 0) {
        if (int rc = perf_rewind(c, p.VID)) return done(rc);
        bool intact = true;
        uint64_t read = 0;
        for (uint64_t i = 0; i < blocks; ++i) {
            memset(buf, 0, block);
            c.set(0x08, block, buf, 0);
            int rc = c.send(p.VID, direct, DRead);
            if (rc != 0) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Dispatcher Failed %d", rc);
                return done(rc);
            }
            if (c.req.uiStatus != 0) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SCSI Read Command failed at %lld",
                            (long long)read);
                TLEHexDump("Sense", c.sense, 20);
                return done(int(c.req.uiStatus));
            }
            read += block;
            const auto *w = static_cast<const uint32_t *>(buf);
            for (uint32_t k = 0; k < block / 4; ++k) {
                if (w[k] != 0xA5A5A5A5u) {
                    TLEDebugText(__FILE__, __LINE__, "TLE_ERROR:  Data Integrity error in read\n");
                    intact = false;
                    break;
                }
            }
        }
        if (intact) TLEDebugText(__FILE__, __LINE__, "TLE_INFO: Data Integrity Test Passed\n");
    }
    TLEDebugText(__FILE__, __LINE__, "TLE_INFO: Done IOCTLPerformance");
    return done(0);
}
