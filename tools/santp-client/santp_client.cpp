// A client of the SCSI-over-RPC program: the connection, the calls and the reply parser.
#include "santp_client.h"

#include <chrono>
#include <climits>
#include <cstring>

#include "sio_critsec.h"

namespace {

// Both limits are checked in parse_command before a buffer is resized, so a length word in a reply
// cannot ask for an arbitrarily large allocation.
constexpr uint32_t kMaxSense = 252;
constexpr uint32_t kMaxData = 0x100000;

// Rounds up to a multiple of 4: 10 gives 12, and 12 stays 12.
uint32_t pad4(uint32_t n) {
    return (n + 3) & ~3u;
}

}  // namespace

SantpArgs &SantpArgs::word(uint32_t w) {
    // Most significant byte first, as XDR wants: 0x2A pushes 00 00 00 2A.
    for (int i = 3; i >= 0; --i) bytes.push_back(uint8_t(w >> (8 * i)));
    return *this;
}

SantpArgs &SantpArgs::opaque_bytes(const void *p, uint32_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
    // A 10-byte CDB gets 2 zero bytes. The length word is not written here; the caller puts it in
    // front with word().
    bytes.resize(bytes.size() + (pad4(n) - n), 0);
    return *this;
}

SantpArgs santp_exec_args(const std::vector<uint8_t> &cdb, uint32_t direction, uint32_t datain_len, int handle,
                          const std::vector<uint8_t> &dataout, uint32_t timeout_s) {
    SantpArgs a;
    a.word(uint32_t(cdb.size())).opaque_bytes(cdb.data(), uint32_t(cdb.size()));
    a.word(direction).word(datain_len);
    // This count must match the number/value pairs written below. Handle 0 is a real handle and is
    // sent; a timeout of 0 is left out. Handle 5 with no timeout gives the words 1, 3, 5.
    const uint32_t nopts = (handle >= 0 ? 1 : 0) + (timeout_s ? 1 : 0);
    a.word(nopts);
    if (timeout_s) a.word(1).word(timeout_s);
    if (handle >= 0) a.word(3).word(uint32_t(handle));
    a.word(uint32_t(dataout.size())).opaque_bytes(dataout.data(), uint32_t(dataout.size()));
    return a;
}

// One call in flight: its parse state and, once done, its reply.
struct SantpClient::Pending {
    SantpClient *client = nullptr;
    SantpShape shape = SantpShape::None;
    // The position is kept here, not in the parser's locals, so that a parse that returned early
    // resumes at the item it stopped on.
    int step = 0;
    uint32_t word = 0;
    SantpReply reply;
    bool done = false;
};

// A friend of SantpClient, because finish() needs its private mutex and condition variable.
struct SantpParse {
    static XDRPARSE_RESULT parse(PSANRPC_PARSE ps) {
        auto *p = static_cast<SantpClient::Pending *>(ps->pTag);
        SantpReply &r = p->reply;
        // Results are read only when both codes are 0. Otherwise the codes alone are stored and
        // the call is finished, so a failed call also wakes its waiter.
        if (ps->errNo == 0 && ps->RPC_Status == 0) {
            XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
            switch (p->shape) {
                case SantpShape::Words2:
                case SantpShape::Words3: {
                    const int n = p->shape == SantpShape::Words2 ? 2 : 3;
                    while (p->step < n) {
                        // Returning here skips finish(), so done stays false and call() keeps
                        // waiting.
                        if ((res = XDRPARSE_getlong(ps->xdr, &p->word)) != XDRPARSE_COMPLETE) return res;
                        r.words.push_back(int32_t(p->word));
                        ++p->step;
                    }
                    break;
                }
                case SantpShape::Command:
                    if ((res = parse_command(ps->xdr, p)) != XDRPARSE_COMPLETE) return res;
                    break;
                case SantpShape::None:
                    break;
            }
        }
        r.err = ps->errNo;
        r.rpc_status = ps->RPC_Status;
        finish(p);
        return XDRPARSE_COMPLETE;
    }

    // status, 0, sense length, sense, data length, data.
    static XDRPARSE_RESULT parse_command(XDRPARSER *x, SantpClient::Pending *p) {
        SantpReply &r = p->reply;
        XDRPARSE_RESULT res;
        // With 18 bytes of sense and no data, steps 0 to 2 store status, 0 and 18, step 3 fills
        // the 18 bytes, step 4 stores 0 and step 5 reads nothing.
        while (p->step < 6) {
            switch (p->step) {
                case 0:
                case 1:
                case 2:
                case 4:
                    if ((res = XDRPARSE_getlong(x, &p->word)) != XDRPARSE_COMPLETE) return res;
                    r.words.push_back(int32_t(p->word));
                    if (p->step == 2) {
                        if (p->word > kMaxSense) return XDRPARSE_ERROR;
                        r.sense.resize(p->word);
                    } else if (p->step == 4) {
                        if (p->word > kMaxData) return XDRPARSE_ERROR;
                        r.data.resize(p->word);
                    }
                    break;
                case 3:
                    if (!r.sense.empty() &&
                        (res = XDRPARSE_getbytes(x, r.sense.data(), uint32_t(r.sense.size()))) != XDRPARSE_COMPLETE)
                        return res;
                    break;
                case 5:
                    if (!r.data.empty() &&
                        (res = XDRPARSE_getbytes(x, r.data.data(), uint32_t(r.data.size()))) != XDRPARSE_COMPLETE)
                        return res;
                    break;
            }
            // Reached only once the item is complete, so a resumed parse neither skips a word nor
            // stores it twice.
            ++p->step;
        }
        return XDRPARSE_COMPLETE;
    }

    static void finish(SantpClient::Pending *p) {
        SantpClient *c = p->client;
        // The reply was filled without the lock; taking m_ here and in the waiter is what makes it
        // visible to the calling thread.
        std::lock_guard<std::mutex> g(c->m_);
        // Once m_ is released, call() may return and p is gone, so nothing after this may touch p.
        p->done = true;
        c->cv_.notify_all();
    }
};

SantpClient::SantpClient() = default;

SantpClient::~SantpClient() {
    close();
}

// Static, so it finds its client through the connection tag, which is the this pointer open()
// passed.
void SantpClient::event(int type, void *params) {
    if (type == SANRPC_CONNECTED) {
        auto *ci = static_cast<SANRPC_CONN *>(params);
        auto *c = static_cast<SantpClient *>(ci->pConnTag);
        std::lock_guard<std::mutex> g(c->m_);
        c->connect_err_ = ci->errNo;
        c->cv_.notify_all();
    } else if (type == SANRPC_DISCONNECTED) {
        auto *d = static_cast<SANRPC_DISCONN *>(params);
        auto *c = static_cast<SantpClient *>(d->pConnTag);
        std::lock_guard<std::mutex> g(c->m_);
        c->gone_ = true;
        c->cv_.notify_all();
    }
}

int SantpClient::open(const sockaddr_in &to, const std::string &name, const std::vector<uint8_t> &secret,
                      bool cipher, uint32_t version, int timeout_ms) {
    SANRPC_HANDLE h = 0;
    int rc = SANRPCClientCreateEx(0, &to, &h, SANSCSI_PROGRAM, version, event, this, nullptr);
    if (rc != 0) return rc;
    {
        std::unique_lock<std::mutex> lk(m_);
        h_ = h;
        // connect_err_ starts at 1, meaning no connect event yet. Testing the value means an event
        // that came before this wait is not missed.
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return connect_err_ != 1; }))
            return 1;
        if (connect_err_ != 0) return connect_err_;
    }
    // Without a name the connection stays unauthenticated, and the cipher argument has no effect.
    if (name.empty()) return 0;
    SioCritsec cs;
    if (cipher && (rc = SANRPCClientSetCipher(h, SANRPC_CIPHER_ON)) != 0) return rc;
    return SANRPCClientAuthMachine(h, name.c_str(), secret.data(), uint32_t(secret.size()));
}

SantpReply SantpClient::call(uint32_t proc, const SantpArgs &args, SantpShape shape, int timeout_ms) {
    // Lives on this stack while its address is the parser's tag, so after an accepted request
    // every path waits for done before returning.
    Pending p;
    p.client = this;
    p.shape = shape;
    int rc;
    {
        // Covers building and sending the request; the block ends before the wait, so it is not
        // held while the reply is awaited.
        SioCritsec cs;
        XDRPUT *x = SANRPCClientBeginXDR(h_);
        if (x == nullptr) {
            p.reply.err = SIO_ERR_BAD_HANDLE;
            return p.reply;
        }
        if (!args.bytes.empty()) XDR_putbytes(x, uint32_t(args.bytes.size()), args.bytes.data());
        rc = SANRPCClientRequest(h_, proc, &p, SantpParse::parse, nullptr);
    }
    if (rc != 0) {
        p.reply.err = rc;
        return p.reply;
    }
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return p.done; })) {
        // finish() locks m_, so holding it across the cancel would block the parser.
        lk.unlock();
        // The parser must not outlive p: the call is ended, which calls it once more.
        SioCritsec cs;
        SANRPCClientCancelByTag(h_, &p);
        lk.lock();
        cv_.wait(lk, [&] { return p.done; });
        // Replaces whatever code the last parse stored, so the caller sees a time-out as 1.
        p.reply.err = 1;
    }
    return p.reply;
}

SantpReply SantpClient::attach(uint32_t vdev, uint32_t mode, int timeout_ms) {
    SantpArgs a;
    a.word(vdev).word(mode);
    // The third word is the handle that later commands and detach take.
    return call(1, a, SantpShape::Words3, timeout_ms);
}

SantpReply SantpClient::detach(int handle, int timeout_ms) {
    SantpArgs a;
    // Unlike exec, a negative handle is still sent: -1 goes out as 0xFFFFFFFF.
    a.word(uint32_t(handle));
    return call(2, a, SantpShape::Words2, timeout_ms);
}

SantpReply SantpClient::exec(int handle, const std::vector<uint8_t> &cdb, uint32_t direction, uint32_t datain_len,
                             const std::vector<uint8_t> &dataout, uint32_t proc, int timeout_ms) {
    // No timeout_s is passed, so option 1 is not sent; timeout_ms bounds only the local wait.
    return call(proc, santp_exec_args(cdb, direction, datain_len, handle, dataout), SantpShape::Command,
                timeout_ms);
}

bool SantpClient::wait_gone(int ms) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return gone_; });
}

bool SantpClient::keyed() {
    uint8_t a[16], b[16];
    // Only the return code matters; the key copies are overwritten and dropped.
    const bool k = SANRPCClientGetMacKeys(h_, a, b) == 0;
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    return k;
}

void SantpClient::close() {
    SANRPC_HANDLE h;
    {
        std::lock_guard<std::mutex> g(m_);
        h = h_;
        // Cleared under the lock, so a second close(), such as the destructor's after an explicit
        // one, returns early.
        h_ = 0;
        if (h == 0 || gone_ || connect_err_ != 0) return;
    }
    // Called without m_, which event() needs to record the disconnect.
    SANRPCDisconnect(h, 1);
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return gone_; });
}
