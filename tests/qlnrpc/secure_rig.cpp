/*
 * Runs the partner fake inside the test's process and turns what crossed its connections into
 * values a test can compare. PartnerRig writes the users file, then starts a fake whose sink feeds
 * the ByteTee; clients from connect() talk to it over loopback. The fake's list of calls, counted
 * from the last mark, shows which procedures were reached. For sizes and contents, a test takes
 * one connection's bytes from the tee, cuts them into RPC records, lifts the flight out of a
 * record and cuts that into SSL records.
 */
#include "secure_rig.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "bv_byteorder.h"
#include "bvtest_util.h"
#include "qlnrpc_testsvc.h"

using namespace qlnrpc;

namespace qlnrpc_test {

// The prefix is 12 characters, so 119 gives it and 107 'x'; a len below 12 cuts the prefix itself.
std::string rig_long_hash(size_t len) {
    std::string h = "$1$saltsalt$";
    h.resize(len, 'x');
    return h;
}

// The returned function holds a bare pointer to this tee, so the tee must outlive every server
// that was given it.
fakepartner::Tee ByteTee::sink() {
    return [this](int conn, bool from_client, const char *p, size_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        auto &c = conns_[conn];
        (from_client ? c.first : c.second).append(p, n);
    };
}

std::string ByteTee::from_client(int conn) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(conn);
    return it == conns_.end() ? "" : it->second.first;
}

std::string ByteTee::to_client(int conn) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(conn);
    return it == conns_.end() ? "" : it->second.second;
}

void ByteTee::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.clear();
}

PartnerRig::PartnerRig(int dh_bits) {
    users_file_ = root_.path() + "/users";
    state_dir_ = root_.path() + "/state";
    bvtest_write_file(users_file_, std::string("admin:") + RIG_DES_HASH + "\nmd5user:" + RIG_MD5_HASH +
                                       "\nlonghash:" + rig_long_hash(119) + "\n");
    chmod(users_file_.c_str(), 0600);
    restart(dh_bits);
}

PartnerRig::~PartnerRig() {
    fake_.reset();
}

void PartnerRig::restart(int dh_bits) {
    // The old fake goes first, so that none of its connections can add bytes after the tee is
    // cleared.
    fake_.reset();
    tee.clear();
    fakepartner::PartnerOptions o;
    o.users_file = users_file_;
    o.state_dir = state_dir_;
    o.dh_bits = dh_bits;
    fake_ = std::make_unique<fakepartner::FakePartner>(o);
    std::string err;
    ASSERT_TRUE(fake_->start(&err)) << err;
    fake_->server().set_tee(tee.sink());
    // The echo of the test program, on the fake's management program.
    fake_->server().add_proc(fakepartner::FP_MGMT_PROG, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>,
                             sizeof(EchoRec), xdr_proc<xdr_EchoRec>, sizeof(EchoRec),
                             [](fakepartner::CallCtx &, void *args, void *res) {
                                 // The result takes over the argument's pointers; zeroing the
                                 // argument leaves each string with one owner, so freeing both
                                 // records does not free it twice.
                                 memcpy(res, args, sizeof(EchoRec));
                                 memset(args, 0, sizeof(EchoRec));
                             });
    // A new fake has its own list of calls, so an index into the old one would skip calls.
    mark_ = 0;
}

Client PartnerRig::connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    CLIENT *c = qln_clnttcp_create(&a, fakepartner::FP_MGMT_PROG, fakepartner::FP_MGMT_VERS, &sock, 0, 0);
    EXPECT_NE(c, nullptr);
    return Client(c);
}

void PartnerRig::mark() {
    mark_ = fake_->server().calls().size();
}

std::vector<uint32_t> PartnerRig::secure_procs() const {
    std::vector<uint32_t> out;
    std::vector<fakepartner::SeenCall> seen = fake_->server().calls();
    for (size_t i = mark_; i < seen.size(); i++) {
        if (seen[i].prog == QLN_SECURE_PROG) out.push_back(seen[i].proc);
    }
    return out;
}

int PartnerRig::management_calls() const {
    int n = 0;
    std::vector<fakepartner::SeenCall> seen = fake_->server().calls();
    for (size_t i = mark_; i < seen.size(); i++) n += seen[i].prog == fakepartner::FP_MGMT_PROG;
    return n;
}

bool rig_register(PartnerRig &rig, const char *machine_name, unsigned char secret[QLN_SECRET_BYTES],
                  uint32_t *machine_id) {
    Client c = rig.connect();
    uint32_t id = 0;
    // Each step needs the one before it, and && stops at the first failure. The id is handed out
    // even then, as 0 if registration was not reached.
    bool ok = c && qln_clnttcp_secure(c.get()) == RPC_SUCCESS &&
              qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD) == RPC_SUCCESS &&
              qln_clnttcp_add_machine(c.get(), machine_name, &id, secret) == RPC_SUCCESS;
    if (machine_id) *machine_id = id;
    return ok;
}

std::pair<uint32_t, uint32_t> prog_vers(CLIENT *c) {
    uint32_t pv[2] = {};
    EXPECT_TRUE(c->cl_ops->cl_control(c, CLGET_PROG_VERS, pv));
    return {pv[0], pv[1]};
}

std::vector<WireRecord> split_records(const std::string &wire) {
    std::vector<WireRecord> out;
    WireRecord cur;
    for (size_t p = 0; p + 4 <= wire.size();) {
        uint32_t mark = load_be32(wire.data() + p);
        size_t len = rpc_recmark_len(mark);
        // An incomplete last fragment ends the walk, and a record whose last fragment never came
        // is dropped. Fragments of 8 and 4 bytes give one record with 12 data bytes, frags 2 and
        // wire_bytes 20.
        if (p + 4 + len > wire.size()) break;
        cur.data.append(wire, p + 4, len);
        cur.frags++;
        cur.wire_bytes += 4 + len;
        p += 4 + len;
        if (rpc_recmark_last(mark)) {
            out.push_back(cur);
            cur = {};
        }
    }
    return out;
}

namespace {
std::string counted_bytes_at(const std::string &data, size_t off) {
    if (data.size() < off + 4) return "";
    uint32_t n = load_be32(data.data() + off);
    // substr stops at the end of the data, so a count larger than what is left yields a shorter
    // string.
    return data.substr(off + 4, n);
}
}  // namespace

std::string call_flight(const WireRecord &r) {
    // Six 4-byte words and two 8-byte auths (flavor and length) make 40.
    return counted_bytes_at(r.data, 40);  // xid, CALL, 2, program, version, procedure, two empty auths
}

std::string reply_flight(const WireRecord &r) {
    // Three words, an 8-byte verifier and the status word make 24.
    return counted_bytes_at(r.data, 24);  // xid, REPLY, accepted, empty verifier, SUCCESS
}

std::vector<SslRecord> ssl_records(const std::string &flight) {
    std::vector<SslRecord> out;
    for (size_t p = 0; p + 5 <= flight.size();) {
        // The length sits after one type byte and two version bytes. In a cut flight, bytes still
        // gives the declared size while payload holds only what is there.
        size_t len = load_be16(flight.data() + p + 3);
        out.push_back({uint8_t(flight[p]), 5 + len, flight.substr(p + 5, len)});
        p += 5 + len;
    }
    return out;
}

}  // namespace qlnrpc_test
