// A client of the SCSI-over-RPC program (SANSCSI) on the SAN RPC layer's client side: one connection,
// machine authentication, and calls answered one at a time. Test equipment, used by santp-client and
// the target's tests.
//
// Threads: one caller at a time; replies are parsed on the layer's threads and handed over under a
// mutex.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sanrpc.h"

// What came back for one call.
struct SantpReply {
    int err = 0;          // the layer's code: -1003 the connection went, 1 no answer in time, ...
    int rpc_status = -1;  // the accept status (0 success)
    std::vector<int32_t> words;  // the results' words: attach 3, detach 2, commands 4 (status, 0,
                                 // sense length, data length)
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    bool ok() const { return err == 0 && rpc_status == 0; }
    int32_t status() const { return words.empty() ? INT32_MIN : words[0]; }
};

// XDR words of call arguments, built by hand so that tests can send anything.
struct SantpArgs {
    std::vector<uint8_t> bytes;
    SantpArgs &word(uint32_t w);
    SantpArgs &opaque_bytes(const void *p, uint32_t n);  // n bytes, zero-padded to 4
};

// The arguments of procedures 6 and 8. handle < 0 sends no option 3.
SantpArgs santp_exec_args(const std::vector<uint8_t> &cdb, uint32_t direction, uint32_t datain_len, int handle,
                          const std::vector<uint8_t> &dataout, uint32_t timeout_s = 0);

enum class SantpShape { Words2, Words3, Command, None };

class SantpClient {
  public:
    SantpClient();
    ~SantpClient();
    SantpClient(const SantpClient &) = delete;
    SantpClient &operator=(const SantpClient &) = delete;

    // Connects (program SANSCSI and the version) and, with a name, asks for authentication as that
    // machine (the cipher first when asked). 0, or the layer's or the connect event's error.
    int open(const sockaddr_in &to, const std::string &name, const std::vector<uint8_t> &secret, bool cipher,
             uint32_t version = 1, int timeout_ms = 5000);
    // One call; waits for its reply.
    SantpReply call(uint32_t proc, const SantpArgs &args, SantpShape shape, int timeout_ms = 10000);
    SantpReply attach(uint32_t vdev, uint32_t mode, int timeout_ms = 10000);
    SantpReply detach(int handle, int timeout_ms = 10000);
    SantpReply exec(int handle, const std::vector<uint8_t> &cdb, uint32_t direction, uint32_t datain_len,
                    const std::vector<uint8_t> &dataout = {}, uint32_t proc = 6, int timeout_ms = 10000);
    // True once the connection's disconnect event came (waits up to ms).
    bool wait_gone(int ms);
    bool keyed();
    void close();

    // Internal, for the layer's callbacks.
    struct Pending;
    static void event(int type, void *params);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    SANRPC_HANDLE h_ = 0;
    int connect_err_ = 1;
    bool gone_ = false;
    friend struct SantpParse;
};
