/*
 * Shows tests what the emulation logged and gives them an emulated drive to send requests to.
 * Event records come from running an outside Python reader on the event log and decoding its
 * output, while trace texts are counted straight in the trace file. A drive gets its handler table
 * before its queue is created, and its destructor ends the queue's thread before the memory is
 * freed. A request counts its completions under a mutex, so that a test can wait for them.
 */
#include "tle_testkit.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnlog.h"
#include "tle_cmdq.h"
#include "tle_runtime.h"

namespace {

std::string unhex(const std::string &h) {
    // Two digits make one byte and a lone last digit is dropped: "41424" gives "AB".
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::vector<TleEvent> tle_test_events() {
    std::vector<TleEvent> evs;
    std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " +
                                    QLNEventLogPath() + " 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '|')) f.push_back(x);
        // Shorter lines are not records. Parameters start at the eighth field; field 6 is not
        // kept.
        if (f.size() < 7) continue;
        TleEvent e;
        e.type = f[1];
        e.id = std::stoi(f[3]);
        e.source = unhex(f[4]);
        e.text = unhex(f[5]);
        for (size_t i = 7; i < f.size(); ++i) e.params.push_back(unhex(f[i]));
        evs.push_back(e);
    }
    return evs;
}

std::vector<TleEvent> tle_test_events_of(int id) {
    std::vector<TleEvent> out;
    for (const TleEvent &e : tle_test_events())
        if (e.id == id) out.push_back(e);
    return out;
}

int tle_test_traced(const std::string &text) {
    std::string t = bvtest_read_file(tlog_path());
    int n = 0;
    for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + text.size())) ++n;
    return n;
}

TestDrive::TestDrive(VIRTUAL_ID vid, int type)
    : drive_(static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0))),
      table_(static_cast<DRIVE_SCSI_CMD_HANDLER *>(tle_kmalloc(sizeof(DRIVE_SCSI_CMD_HANDLER), 0))) {
    drive_->VID = vid;
    drive_->iDriveType = type;
    drive_->iDriveStatus = 1;
    drive_->bPowerOnReset = 1;
    TLERegisterGenericDrive(table_);
    drive_->pSCSICmdHandler = table_;
    TLEInstallDriveEmulation();
    CreateCmdQForOneVDrive(drive_);
}

TestDrive::~TestDrive() {
    if (COMMAND_Q *q = drive_->pCmdQ) {
        // The terminate request lives on this stack frame, so the destructor has to wait for its
        // answer before going on. If it could not be queued no answer will come, hence the plain
        // unlock.
        TERMINATE_THREAD_REQ term;
        cvsem_init(&term.TermThrdCondSem);
        cvsem_lock(&term.TermThrdCondSem);
        if (AddCommandToQForVID(int(drive_->VID), CMD_TYPE_TERMINATE, &term) == 0)
            cvsem_wait(&term.TermThrdCondSem);
        else
            cvsem_unlock(&term.TermThrdCondSem);
        DeleteCommandQ(q);
    }
    free(table_);
    free(drive_);
}

TestRequest::TestRequest(VIRTUAL_ID vid, const std::vector<uint8_t> &cdb_bytes, uint32_t data_len,
                         bool data_out)
    : data(data_len) {
    memcpy(cdb, cdb_bytes.data(), std::min(cdb_bytes.size(), sizeof cdb));
    rq.VID = vid;
    rq.CDB = cdb;
    rq.CDBLen = uint32_t(cdb_bytes.size());
    rq.uiDataLen = data_len;
    rq.DataPtr = data_len ? data.data() : nullptr;
    rq.isDataOut = data_out ? 1 : 0;
    rq.pSenseData = sense;
    rq.uiSenseDataLen = sizeof sense;
    rq.uiBufSrc = 6;
    // Leads the captureless callback back to this object, which must therefore stay alive until
    // the request completes.
    rq.param = this;
    rq.CallBackFn = [](TLE_REQUEST *r) {
        auto *t = static_cast<TestRequest *>(r->param);
        std::lock_guard<std::mutex> g(t->mu);
        ++t->completions;
        t->cv.notify_all();
    };
}

bool TestRequest::wait(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu);
    // Completions are counted from construction, so wait(2) after wait(1) needs one more, not two.
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return completions >= n; });
}

int TestRequest::count() {
    std::lock_guard<std::mutex> g(mu);
    return completions;
}

std::string TestRequest::kcq() const {
    // Status 2 is CHECK CONDITION. Fixed-format sense keeps the ASCQ in byte 13, so 14 bytes are
    // needed; with less the answer is "status 2".
    if (rq.uiStatus != 2 || rq.uiSenseDataLen < 14) return "status " + std::to_string(rq.uiStatus);
    return bvtest_sense_kcq(sense);
}
