// rep-client: a scripted client of the replication program (SANREP), for tests and by hand.
//
//   rep-client --to ADDR:PORT [--name NAME --secret-file FILE] [--time-limit SEC] STEP...
//
// Steps, run in order on one connection, each waiting for its reply:
//   status VDEV                        procedure 11
//   start DELTA ATOMIC SEC USEC MODE   procedure 12
//   write START FILE                   procedure 13 with the file's 512-byte sectors as they are
//   zwrite START FILE                  procedure 13 compressed (at most 65536 bytes; a file that does
//                                      not shrink is a usage error)
//   sync                               procedure 15
//   stop                               procedure 18
//   unauth                             no authentication (must come first; --name is then not needed)
// Each step prints "STEP: status S words W..." (the reply's words after the status; "rpc N" or
// "error N" when the call itself failed). zwrite prints "  compressed N of M bytes" first. The cipher
// stays off. The secret file holds 96 hexadecimal digits and is closed to group and others. Exit
// status: 0 every step answered status 0, 1 a step failed, 2 usage.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "idmgr_program.h"
#include "rep_delta.h"
#include "rep_protocol.h"
#include "sanrpc.h"
#include "sio_critsec.h"
#include "tool_args.h"
#include "tool_help.h"

namespace {

// Two lists have to stay in step with this text by hand: the option comparisons at the top of
// main() and the step names in its loop.
const char kUsage[] =
    "usage: rep-client --to ADDR:PORT [--name NAME --secret-file FILE] [--time-limit SEC] STEP...\n"
    "steps: status VDEV | start DELTA ATOMIC SEC USEC MODE | write START FILE | zwrite START FILE |\n"
    "       sync | stop | unauth\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    // The reason travels as an argument of "%s", not as the format, because it can hold words from
    // the command line and a '%' in them must print as it is.
    return tool_usage_error(2, "rep-client", "%s", why.c_str());
}

// What one call came to, read in the order of report(): err first, then rpc_status, and r only
// when both are 0.
struct Result {
    int err = 0;          // the layer's code; 1: no answer in time
    // Stays -1 until parse() stores the status of a finished call, so a call that never went out
    // does not look accepted.
    int rpc_status = -1;  // the accept status
    rep_reply r{};
    bool status_word = false;  // 18: the reply carried a status word (a refusal)
};

// One connection driven synchronously. The transport reports through the static callbacks event()
// and parse(), which find their object by the tag given at creation or request, change the state
// under m_ and signal cv_; open(), call() and close() sleep on cv_ until then. The object must
// outlive its callbacks, since the tag is a bare pointer.
class Client {
  public:
    ~Client() { close(); }

    // Returns 0 when connected and, with a name, authenticated; 1 when no connect event came
    // within ms; otherwise the layer's code. An empty name skips authentication, which is how
    // main() runs the unauth step.
    int open(const sockaddr_in &to, const std::string &name, const std::vector<uint8_t> &secret, int ms) {
        SANRPC_HANDLE h = 0;
        int rc = SANRPCClientCreateEx(0, &to, &h, SANREP_PROGRAM, SANREP_VERSION, event, this, nullptr);
        if (rc != 0) return rc;
        {
            // The event may arrive before this thread gets here. Nothing is lost, because the wait
            // tests connect_err_ under m_ before it sleeps.
            std::unique_lock<std::mutex> lk(m_);
            h_ = h;
            if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return connect_err_ != 1; })) return 1;
            if (connect_err_ != 0) return connect_err_;
        }
        if (name.empty()) return 0;
        // m_ is already released here. event() and parse() both lock m_, so no call into the layer
        // is made while holding it; call() and close() keep the same rule.
        SioCritsec cs;
        return SANRPCClientAuthMachine(h, name.c_str(), secret.data(), uint32_t(secret.size()));
    }

    // One call with the procedure's own argument writer; data stays referenced until the reply.
    Result call(uint32_t proc, const rep_args &a, const void *data, uint32_t len, int ms) {
        // Lives on this stack frame, and its address is both the parser's context and the tag for
        // cancelling. Once the request has been accepted, the function may return only after
        // parse() has set done.
        Pending p;
        p.client = this;
        p.proc = proc;
        int rc;
        {
            // One guard spans the start of the XDR stream, the writing of the arguments and the
            // request, so these three form one unit. It ends before the wait for the reply.
            SioCritsec cs;
            // A null stream means the request cannot be started on this handle; nothing is pending
            // then, so p can be dropped at once.
            XDRPUT *x = SANRPCClientBeginXDR(h_);
            if (!x) {
                p.res.err = SIO_ERR_BAD_HANDLE;
                return p.res;
            }
            // The request goes out only after all arguments were written; a code from either call
            // lands in rc.
            if ((rc = rep_put_args(x, proc, &a, data, len)) == 0)
                rc = SANRPCClientRequest(h_, proc, &p, parse, nullptr);
        }
        // The request was refused, so the code waits for no parser call and returns without
        // touching cv_.
        if (rc != 0) {
            p.res.err = rc;
            return p.res;
        }
        std::unique_lock<std::mutex> lk(m_);
        // The predicate covers a reply that came before the wait began, and wakeups that were
        // meant for a connect or disconnect event.
        if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return p.done; })) {
            // Released before cancelling because parse() locks m_ to set done; holding it across
            // the cancel could block both sides.
            lk.unlock();
            // The parser must not outlive p: cancelling ends the call through it once more.
            {
                SioCritsec cs;
                SANRPCClientCancelByTag(h_, &p);
            }
            lk.lock();
            // No time limit here, on purpose: returning earlier would leave the parser with a
            // pointer into a dead frame. If the reply slipped in between the timeout and the
            // cancel, done is already true and this passes at once.
            cv_.wait(lk, [&] { return p.done; });
            // Written after done is seen, so it replaces whatever the parser stored: a late reply
            // still counts as a timeout.
            p.res.err = 1;
        }
        return p.res;
    }

    // May be called more than once. The handle is taken out under m_, so the second call, such as
    // the destructor's after main() has closed, finds 0 and returns.
    void close() {
        SANRPC_HANDLE h;
        {
            std::lock_guard<std::mutex> g(m_);
            h = h_;
            h_ = 0;
            // Without an established connection, or after the peer has already ended it, there is
            // no disconnect event to wait for.
            if (h == 0 || gone_ || connect_err_ != 0) return;
        }
        SANRPCDisconnect(h, 0);
        std::unique_lock<std::mutex> lk(m_);
        // Waits for the disconnect event because event() uses this object; five seconds bound the
        // wait if it does not come.
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return gone_; });
    }

  private:
    // The state of one call shared between call(), which owns it, and parse(), which fills it
    // through pTag. proc tells the parser which reply layout to expect.
    struct Pending {
        Client *client = nullptr;
        uint32_t proc = 0;
        Result res;
        bool done = false;
    };
    // Guards connect_err_, gone_ and Pending::done; cv_ is signalled after each change to one of
    // them.
    std::mutex m_;
    std::condition_variable cv_;
    SANRPC_HANDLE h_ = 0;
    // 1 means no connect event yet, 0 connected, other values the error of the attempt. open()
    // uses the 1 as its wait condition and close() treats anything but 0 as not connected.
    int connect_err_ = 1;
    bool gone_ = false;

    static XDRPARSE_RESULT parse(PSANRPC_PARSE ps) {
        // Can run several times for one reply: returning a result other than complete leaves done
        // false and the call open. The fall to the bottom, which sets done, happens once the reply
        // is parsed, is malformed, or the call has failed.
        auto *p = static_cast<Pending *>(ps->pTag);
        // The body is read only for an accepted call without a transport error; otherwise only the
        // two codes are stored.
        if (ps->errNo == 0 && ps->RPC_Status == 0) {
            XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
            if (p->proc == SANREP_STOP_REPLICATION) {
                // The successful stop has an empty body; a status word is a refusal.
                if (ps->xdr->UserState == 0 && ps->xdr->cbFragRemain >= 4) {
                    uint32_t w = 0;
                    // An incomplete read returns before anything is stored, so the word is taken
                    // whole or not at all.
                    if ((res = XDRPARSE_getlong(ps->xdr, &w)) != XDRPARSE_COMPLETE) return res;
                    p->res.r.status = int32_t(w);
                    p->res.status_word = true;
                }
            } else if ((res = rep_parse_reply(ps->xdr, p->proc, &p->res.r, nullptr, 0)) != XDRPARSE_COMPLETE) {
                // Only a definite parse error ends the call here; other results ask for more data
                // and pass back to the layer.
                if (res != XDRPARSE_ERROR) return res;
                p->res.err = -22;  // a reply shorter than its procedure's
            }
        }
        // Keeps the parse error set above, which errNo, being 0 on that path, would otherwise
        // erase.
        if (!p->res.err) p->res.err = ps->errNo;
        p->res.rpc_status = ps->RPC_Status;
        Client *c = p->client;
        // The result fields are written before done is set under the lock, so a waiter that sees
        // done also sees them. p must not be touched after this guard is released, as call() may
        // then return and end its life.
        std::lock_guard<std::mutex> g(c->m_);
        p->done = true;
        c->cv_.notify_all();
        return XDRPARSE_COMPLETE;
    }

    // The connection tag is the this pointer passed in open(). Event types other than connect and
    // disconnect are ignored.
    static void event(int type, void *params) {
        if (type == SANRPC_CONNECTED) {
            auto *ci = static_cast<SANRPC_CONN *>(params);
            auto *c = static_cast<Client *>(ci->pConnTag);
            std::lock_guard<std::mutex> g(c->m_);
            c->connect_err_ = ci->errNo;
            c->cv_.notify_all();
        } else if (type == SANRPC_DISCONNECTED) {
            auto *d = static_cast<SANRPC_DISCONN *>(params);
            auto *c = static_cast<Client *>(d->pConnTag);
            std::lock_guard<std::mutex> g(c->m_);
            c->gone_ = true;
            c->cv_.notify_all();
        }
    }
};

// Prints the step's reply; true when it answered status 0.
bool report(const char *step, uint32_t proc, const Result &res) {
    // The cases run from the outermost layer inwards, since the inner fields mean nothing when an
    // outer one failed. An accepted start with status 0 and atomic mode 1 prints "start: status 0
    // words 1".
    if (res.err) {
        printf("%s: error %d\n", step, res.err);
    } else if (res.rpc_status != 0) {
        printf("%s: rpc %d\n", step, res.rpc_status);
    } else {
        const rep_reply &r = res.r;
        printf("%s: status %d words", step, r.status);
        switch (proc) {
            case SANREP_GET_REPLICA_STATUS:
                printf(" %d %u %u", int32_t(r.state), r.tv_sec, r.tv_usec);
                break;
            case SANREP_START_REPLICATION:
                printf(" %u", r.atomic_mode);
                break;
            case SANREP_WRITE_REPLICA:
                printf(" %u", r.zero);
                break;
            default:
                break;
        }
        printf("\n");
    }
    // Flushed after each step so that a reader on a pipe sees the result while later steps are
    // still running.
    fflush(stdout);
    return res.err == 0 && res.rpc_status == 0 && res.r.status == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A result of 0 or more means the help or version option was dealt with and is the exit
    // status; a negative one lets the program go on.
    if (int rc = tool_help_version(argc, argv, "rep-client", kUsage); rc >= 0) return rc;
    sockaddr_in to{};
    bool have_to = false, unauth = false;
    std::string name, secret_file;
    int timeout_ms = 30000;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage(a + " needs a value");
        const char *v = argv[++i];
        uint32_t n = 0;
        if (a == "--to") {
            if (!(have_to = parse_addr(v, &to)))
                return usage("--to: '" + std::string(v) + "' is not ADDR:PORT");
        } else if (a == "--name") {
            name = v;
        } else if (a == "--secret-file") {
            secret_file = v;
        } else if (a == "--time-limit" && parse_u32(v, &n) && n && n < 3600) {
            // The range check keeps the product within int: 3599 seconds give 3599000
            // milliseconds. A value that fails the check falls to the next branch, which names the
            // error.
            timeout_ms = int(n * 1000);
        } else if (a == "--time-limit") {
            return usage("--time-limit: '" + std::string(v) + "' is not a number of seconds from 1 to 3599");
        } else {
            return usage("unknown option " + a);
        }
    }
    const std::vector<std::string> steps(argv + i, argv + argc);
    // Looked up before connecting, because open() decides on authentication before the first step
    // is run.
    for (const std::string &s : steps) unauth |= s == "unauth";
    if (!have_to) return usage("--to is needed");
    if (steps.empty()) return usage("no step");
    if (!unauth && (name.empty() || secret_file.empty())) return usage("--name and --secret-file are needed");
    std::vector<uint8_t> secret;
    if (!unauth) {
        std::string text, err;
        if (!idmgr_read_private_file(secret_file, &text, &err) || !idmgr_parse_hex(text, &secret)) {
            // An empty err is taken to mean that the file was read but its text did not parse.
            fprintf(stderr, "rep-client: %s\n", err.empty() ? "the secret file is not hexadecimal" : err.c_str());
            return 2;
        }
        OPENSSL_cleanse(text.data(), text.size());
    }
    if (SANRPC_Init() != 0) {
        fprintf(stderr, "rep-client: the transport did not start\n");
        return 1;
    }
    bool failed = false;
    std::string bad_usage;  // the step that was wrong, and why
    {
        // The inner scope ends the client before the transport is shut down.
        Client client;
        const int rc = client.open(to, unauth ? std::string() : name, secret, timeout_ms);
        // Wiped before rc is tested, so the failed and the successful path both clear this buffer.
        OPENSSL_cleanse(secret.data(), secret.size());
        if (rc != 0) {
            fprintf(stderr, "rep-client: connect failed: %d\n", rc);
            // Explicit because the destructor would run only at the return, after the transport
            // has been shut down.
            client.close();
            SANRPC_Shutdown(nullptr);
            return 1;
        }
        // A failed step does not end the run, only a wrong one does. Steps are checked as they are
        // reached, so those before a wrong one have already been sent.
        for (size_t k = 0; k < steps.size() && bad_usage.empty(); ++k) {
            const std::string &s = steps[k];
            // Word j counted from the current k, which it sees by reference: after k moves on, the
            // same j names a later word. Null past the end.
            auto arg = [&](size_t j) -> const char * { return k + j < steps.size() ? steps[k + j].c_str() : nullptr; };
            // Parses the n numbers after the step name and moves k past them; on failure k stays.
            // For "start 1 0 5 0 2" at k = 0, k becomes 5 and the loop's own increment brings it
            // to 6, the next step.
            auto words = [&](size_t n, uint32_t *out) {
                for (size_t j = 0; j < n; ++j)
                    if (!arg(j + 1) || !parse_u32(arg(j + 1), &out[j])) return false;
                k += n;
                return true;
            };
            rep_args a{};
            uint32_t w[5] = {};
            if (s == "unauth") {
                continue;
            } else if (s == "status") {
                if (!words(1, w)) {
                    bad_usage = "status takes VDEV";
                } else {
                    a.vdev = w[0];
                    failed |= !report("status", SANREP_GET_REPLICA_STATUS,
                                      client.call(SANREP_GET_REPLICA_STATUS, a, nullptr, 0, timeout_ms));
                }
            } else if (s == "start") {
                if (!words(5, w)) {
                    bad_usage = "start takes DELTA ATOMIC SEC USEC MODE";
                } else {
                    a.delta = w[0];
                    a.atomic_mode = w[1];
                    a.tv_sec = w[2];
                    a.tv_usec = w[3];
                    a.mode = w[4];
                    failed |= !report("start", SANREP_START_REPLICATION,
                                      client.call(SANREP_START_REPLICATION, a, nullptr, 0, timeout_ms));
                }
            } else if (s == "write" || s == "zwrite") {
                std::vector<uint8_t> data;
                if (!arg(2) || !parse_u32(arg(1), &a.start) || !read_file(arg(2), &data) || data.empty() ||
                    data.size() % 512 || data.size() > REP_DELTA_MAX_INPUT) {
                    bad_usage = s + " takes START and a readable FILE of whole 512-byte sectors, at most " +
                                std::to_string(REP_DELTA_MAX_INPUT) + " bytes";
                    break;
                }
                k += 2;
                // The count is in sectors: a file of 4096 bytes gives 8.
                a.count = uint32_t(data.size() / 512);
                // As large as the input, which is enough because a result that does not shrink is
                // refused.
                std::vector<uint8_t> packed(data.size());
                uint32_t len = uint32_t(data.size());
                if (s == "zwrite") {
                    if (brevan_compress_buffer(data.data(), 0, len, packed.data(), 0, &len) != 0 ||
                        len >= data.size()) {
                        bad_usage = std::string(arg(0)) + " does not compress";
                        break;
                    }
                    // Set for zwrite alone; a plain write leaves the field as a{} made it.
                    a.compressed_len = len;
                    printf("  compressed %u of %zu bytes\n", len, data.size());
                }
                // Both buffers live to the end of this branch, beyond the return of call(), as the
                // data must.
                const void *p = s == "zwrite" ? packed.data() : data.data();
                failed |= !report(s.c_str(), SANREP_WRITE_REPLICA,
                                  client.call(SANREP_WRITE_REPLICA, a, p, len, timeout_ms));
            } else if (s == "sync") {
                failed |= !report("sync", SANREP_SYNC_REPLICA,
                                  client.call(SANREP_SYNC_REPLICA, a, nullptr, 0, timeout_ms));
            } else if (s == "stop") {
                Result r = client.call(SANREP_STOP_REPLICATION, a, nullptr, 0, timeout_ms);
                // An empty body is the success of this procedure, so it is printed here without
                // looking at r.r.
                if (r.err == 0 && r.rpc_status == 0 && !r.status_word) {
                    printf("stop: status 0 words\n");
                    fflush(stdout);
                } else {
                    // Any status word counts as a failure, even one of value 0, which report()
                    // alone would accept.
                    failed |= !report("stop", SANREP_STOP_REPLICATION, r) || r.status_word;
                }
            } else {
                bad_usage = "unknown step '" + s + "'";
            }
        }
        client.close();
    }
    SANRPC_Shutdown(nullptr);
    // Told only after the connection is closed, and it wins over a failed step: a refused start
    // followed by an unknown step exits with 2, not 1.
    if (!bad_usage.empty()) return usage(bad_usage);
    return failed ? 1 : 0;
}
