// Test surface of the kernel stand-in: what a test needs to play the hardware and the kernel module
// around code that uses the devices. Not for production paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "san.h"

class BvTestClock;

struct kbv_counters {
    uint64_t queued_records;   // upcall records not yet fetched
    uint64_t queued_bytes;
    uint64_t reserved_bytes;   // room held for completions not yet queued
    int segment_io;            // segment I/O accepted and not yet completed (held ones included)
    int direct_io;             // direct-device commands outstanding
    int host_commands;         // host commands waiting for their completion request
    int timers;                // armed kernel timers (pending)
    int handed_over;           // buffers handed over whose return the module sees, not yet returned
    int given_away;            // heap buffers handed over for the server to free (counted, never returned)
    int segments;
    int proc_entries;
};

// Queues a raw upcall record of any type, size and content (header filled here, body as given). With
// wants_answer the record waits for an answer, which kbv_test_answer then reports. Answers the reqnum,
// 0 when the queue refused it.
uint32_t kbv_test_queue_raw(uint32_t type, const void *body, size_t len, bool wants_answer = false);
// The answer the server gave to a raw record: true and *result once answered.
bool kbv_test_answer(uint32_t reqnum, int32_t *result);

// Hosted backup: a request the kernel raises for a local initiator (upcall 12). Builds the record
// for the device with the CDB (at most 16 bytes kept), fresh tokens for kern_tlereq and CallBackFn,
// and the data: out_len bytes of data_out behind the record, or in_len bytes of room for data in.
// READ(6) and WRITE(6) instead carry a heap buffer registered as kernel memory (data_out copied
// into it), which stays with the module. Answers the kern_tlereq token, null when the queue refused.
void *kbv_test_queue_hosted(uint32_t vid, const uint8_t *cdb, uint32_t cdblen, const void *data_out,
                            uint32_t out_len, uint32_t in_len);
// What the completion request (30) of a hosted-backup request recorded.
struct kbv_hosted_result {
    uint32_t status = 0;
    uint32_t data_len = 0;          // the record's data length on completion
    std::vector<uint8_t> sense;     // the valid sense bytes (at most 256)
    std::vector<uint8_t> data_in;   // data-in requests: the bytes transferred (within the room given)
};
// True and *out once the request of that token has been completed.
bool kbv_test_hosted_result(void *token, kbv_hosted_result *out);

// Faults on the module's SAN (per process). Answers an id, -1 when the unit or path is unknown.
int kbv_test_fault(const san_fault &f);
void kbv_test_fault_clear(int id);   // -1: every fault
san_t *kbv_test_san();               // the module's SAN, for unit and path lookups

// Moves the test clock and waits (for real, bounded) until the module has handled every timer and
// deadline that became due.
void kbv_test_clock_step(BvTestClock &clock, uint64_t us);
// Waits (for real, bounded) until no back-end command is running or queued to the workers.
bool kbv_test_idle();

kbv_counters kbv_test_counters();
// Flushes (SYNCHRONIZE CACHE) the group commit of a unit's paths has run for write-throughs and syncs.
uint64_t kbv_test_flushes(int unit);
// Write-throughs and syncs of a unit's paths waiting for a flush.
int kbv_test_flush_waiting(int unit);
uint64_t kbv_test_requests(unsigned long number);   // requests seen with that number
// The next count control-device requests whose number (the request's low byte) is number fail with
// -err, without being carried out. Per process; count 0 clears it.
void kbv_test_fail_next(unsigned number, int err, int count);
// The same after skip such requests have been let through (count -1: every one after them; 0 clears).
// err 0 is the counting mode, which fails none. kbv_test_fail_seen answers the requests of the number
// seen since it was armed, until it is cleared.
void kbv_test_fail_after(unsigned number, int err, int skip, int count);
int kbv_test_fail_seen(unsigned number);
int kbv_test_failover_state();
// The key block of the last direct-device command (its valid bytes), which that command's data was
// transformed with unless it was all zero.
std::string kbv_test_last_key();
// Changes a module setting by its description name; false for an unknown name or bad value.
bool kbv_test_set(const std::string &name, const std::string &value);
// Ends the module: threads stop, outstanding work is dropped; the next open starts afresh, on a SAN
// loaded afresh (san_process_reset, also without a module). Descriptors still open stay valid but
// answer as a shut-down module.
void kbv_test_reset();
