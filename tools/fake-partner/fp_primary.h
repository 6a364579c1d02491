// The primary's side of a failover pair, played by the partner fake (test equipment): it serves its
// health record (<state>/health, the record the management program answers with) and changes it as a
// primary's self-monitor would, reacts to a takeover request on the quorum disk or in a received
// status, and holds its virtual address while it serves.
//
//  - request (the quorum byte, polled every 100 ms, or a received status 4, taken at the next poll): "release" writes 5 on the
//    quorum disk and in the health record, waits the delay, then 3 and drops the address; "confirm"
//    writes only 5; "ignore" nothing. One request is handled once, until the primary serves again.
//  - "ready" (a line on standard input or the file <state>/control): health status 2.
//  - a received status 1 with ip_reacquire 1: health status 1 and the address taken again.
//  - the address (ip addr add|del ADDR/PREFIX dev DEV, no shell) is taken at start only when the quorum
//    byte is neither 3 nor 4: a primary that was taken over does not take it back untold.
// Every transition is a journal line with its monotonic time (PartnerState::note).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "TesselRPC.h"
#include "fp_state.h"

namespace fakepartner {

struct PrimaryOptions {
    bool enabled = false;
    std::string quorum_guid;             // empty: no quorum disk
    std::string on_request = "release";  // release | confirm | ignore
    int release_delay_ms = 0;
    std::string vip;  // the address it holds (--vip)
    std::string vip_dev;
    int vip_prefix = 32;
};

class PrimaryRole {
  public:
    PrimaryRole(PartnerState &state, PrimaryOptions opts);
    ~PrimaryRole();
    PrimaryRole(const PrimaryRole &) = delete;
    PrimaryRole &operator=(const PrimaryRole &) = delete;

    bool start(std::string *err);
    void stop();
    // A status the secondary sent (procedure 301).
    void on_status(const mgmtrpc::BREVAN_HEALTH_STATUS &h);
    // A control line ("ready").
    void control(const std::string &line);

  private:
    void run();
    void request_locked(const char *via);
    void set_status_locked(int status);
    int quorum_locked();
    void write_quorum_locked(int state);
    void address_locked(bool add);

    PartnerState &state_;
    const PrimaryOptions opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool stop_ = false;
    bool handling_ = false;     // a request is being (or was) answered
    bool heartbeat_request_ = false;
    uint64_t release_at_ = 0;   // monotonic microseconds of the pending 3, 0 when none
    bool holds_address_ = false;
};

}  // namespace fakepartner
