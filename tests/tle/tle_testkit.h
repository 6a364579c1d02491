// Test equipment of the emulation's tests: the event records as the independent reader sees them,
// the trace file, and an emulated drive with its ring and thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tle_drive.h"
#include "tle_records.h"

// One event record as tests/evlog/evlog_read.py reads it from the event file.
struct TleEvent {
    std::string type;
    int id = 0;
    std::string source, text;
    std::vector<std::string> params;
};
std::vector<TleEvent> tle_test_events();
// The records with that id.
std::vector<TleEvent> tle_test_events_of(int id);

// How often the trace file holds the text.
int tle_test_traced(const std::string &text);

// A drive of the given type (VID vid) with a handler table from the generic filler, its ring and the
// drive thread; the ring is deleted and the thread ended by the destructor.
class TestDrive {
  public:
    explicit TestDrive(VIRTUAL_ID vid, int type = 0);
    ~TestDrive();
    TestDrive(const TestDrive &) = delete;
    TestDrive &operator=(const TestDrive &) = delete;
    VIRTUAL_TAPE_DRIVE *drive() const { return drive_; }
    DRIVE_SCSI_CMD_HANDLER *table() const { return table_; }
    bool started() const { return drive_->pCmdQ != nullptr; }

  private:
    VIRTUAL_TAPE_DRIVE *drive_;
    DRIVE_SCSI_CMD_HANDLER *table_;
};

// A SCSI request for an emulated device that records its completions: its own CDB copy, a 64-byte
// sense buffer and a flat data buffer of data_len bytes.
struct TestRequest {
    TLE_REQUEST rq{};
    uint8_t cdb[16] = {};
    uint8_t sense[64] = {};
    std::vector<uint8_t> data;
    std::mutex mu;
    std::condition_variable cv;
    int completions = 0;  // under mu

    TestRequest(VIRTUAL_ID vid, const std::vector<uint8_t> &cdb_bytes, uint32_t data_len = 0,
                bool data_out = false);
    // Waits (real time, bounded) until the request has been completed n times.
    bool wait(int n = 1, int timeout_ms = 10000);
    int count();
    // "key/asc/ascq" of the sense, "status N" when not a check condition.
    std::string kcq() const;
};
