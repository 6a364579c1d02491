// The monitor against partner fakes on their own loopback addresses at port 11580 (private namespaces):
// registration, the heartbeat client and its calls, the walk over the monitor addresses, the refusals
// that end it, the once-per-address failure reports and the connection check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "bv_clock.h"
#include "bvtest_util.h"
#include "fm_globals.h"
#include "fm_partner.h"
#include "fm_partner_rig.h"
#include "fm_register.h"
#include "mgmtrpc_health.h"
#include "secure_rig.h"

using namespace mgmtrpc;

namespace {

constexpr const char *A1 = "127.0.0.2";
constexpr const char *A2 = "127.0.0.3";

// Tests compare records through this byte image and not as structs, whose padding could differ
// between equal records.
std::string image_of(const BREVAN_HEALTH_STATUS &h) {
    std::string img(HEALTH_IMAGE_BYTES, '\0');
    health_image_store(h, reinterpret_cast<uint8_t *>(img.data()));
    return img;
}

BREVAN_HEALTH_STATUS record_of(const std::string &img) {
    BREVAN_HEALTH_STATUS h;
    health_image_load(reinterpret_cast<const uint8_t *>(img.data()), &h);
    return h;
}

// A record whose every field says where it is.
std::string health_image(uint8_t seed) {
    BREVAN_HEALTH_STATUS h{};
    h.hb_update_time = 0x01020304u + seed;
    // This is 168496141 in decimal, the text StateSentOnItsOwnConnection searches for to show that
    // the access time was replaced before sending.
    h.rpc_access_time = 0x0a0b0c0du;
    uint8_t *flags = &h.failover_status;
    // Fills nine consecutive one-byte fields from failover_status on, so they must stay adjacent
    // in the struct. Seed 3 gives 3 to 11, and failover_status itself equals the seed.
    for (int i = 0; i < 9; i++) flags[i] = uint8_t(seed + i);
    snprintf(h.virtual_ip, sizeof h.virtual_ip, "10.0.%u.9", unsigned(seed));
    // The values run from 0x21 to 0x7a. As 7 and 90 share no factor, the pattern repeats only
    // after 90 bytes, so a shifted or cut detail field shows up in a comparison.
    for (size_t i = 0; i < sizeof h.detail; i++) h.detail[i] = uint8_t(0x21 + (i * 7 + seed) % 90);  // text
    return image_of(h);
}

sockaddr_in loopback(const char *a, uint16_t port = FM_RPC_PORT) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, a, &s.sin_addr);
    return s;
}

TEST(Registration, SecretStoredLikeThePartnersAndKeptOnFailure) {
    PartnerRig rig;
    rig.start(A1);
    rig.register_with(A1);
    std::string scl = rig.home().conf_dir() + "/brevan.scl";
    EXPECT_EQ(rig_mode(scl), 0600);
    // The fake's registry holds the machine's 108-byte record: its secret at 24, its name at 72.
    std::string reg = rig_read(rig.state(A1) + "/machines");
    // The secret takes bytes 24 to 71 (24 + 48 = 72), directly before the name, which is read up
    // to its first null byte.
    ASSERT_EQ(reg.size(), 108u);
    EXPECT_EQ(reg.substr(24, 48), rig.secret_bytes());
    EXPECT_EQ(std::string(reg.c_str() + 72), RIG_SECONDARY);
    // Every failing attempt below is compared with these bytes: a registration that does not
    // complete must leave the earlier secret usable.
    std::string kept = rig_read(scl);

    struct Case {
        const char *why;
        std::vector<std::string> fake_args;
        const char *password;
        int result;
        const char *message;
    } cases[] = {
        {"wrong password", {}, "wrong", FM_REG_USER_REFUSED, "Failed to authenticate user admin \n"},
        {"no secure channel",
         {"--fault", "nosecure"},
         RIG_PASSWORD_TEXT,
         FM_REG_SECURE_FAILED,
         "Failed to start secure channel.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Restarting applies the case's fault but keeps the fake's state folder, so the machine is
        // already registered when the tool tries again.
        rig.start(A1, c.fake_args);
        int rc = 0;
        std::string out = rig.scl_register(A1, c.password, &rc);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("result " + std::to_string(c.result) + "\n"), std::string::npos) << out;
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(rig_read(scl), kept);
    }
    int rc = 0;
    // With nothing listening the tool must still print a result line, and the stored file must
    // stay byte for byte the same.
    rig.stop(A1);
    std::string out = rig.scl_register(A1, RIG_PASSWORD_TEXT, &rc);
    EXPECT_NE(out.find("result -101\n"), std::string::npos) << out;
    EXPECT_EQ(rig_read(scl), kept);
}

// The root forms take root's hash through the seam (a fixture user, never this machine's shadow file) and
// store under the address text; the forms on their own client answer as the table says.
const char *g_root_hash = nullptr;
// Answers -1 for an unset hash, which the root form turns into FM_REG_NO_ROOT_HASH, and for one
// that would leave no room for the terminating null.
int fixture_root_hash(char *out, size_t size) {
    if (g_root_hash == nullptr || strlen(g_root_hash) >= size) return -1;
    strcpy(out, g_root_hash);
    return 0;
}

TEST(Registration, RootAndAddressForms) {
    PartnerRig rig;
    // Replaces the rig's users file before the fake starts, since the rig's own holds only admin
    // and the local form logs in as root.
    FmTestHome::write(
        rig.home().root("/partner.users"),
        std::string("admin:") + qlnrpc_test::RIG_DES_HASH + "\nroot:" + qlnrpc_test::RIG_MD5_HASH + "\n",
        0600);
    rig.start(A1);
    fm_set_root_hash_source(fixture_root_hash);
    unsigned char secret[48], stored[48];
    g_root_hash = qlnrpc_test::RIG_MD5_HASH;
    EXPECT_EQ(createLocalSharedSecret(A1, "standby", secret), FM_REG_OK);
    ASSERT_EQ(get_ssl_secret(A1, stored), 0);
    EXPECT_EQ(memcmp(secret, stored, 48), 0);
    // Well formed but not root's hash, so the channel comes up and the refusal comes from the user
    // step; the 7 printed below is the call status of that refusal.
    g_root_hash = "$1$saltsalt$wronghashwronghashwrong";
    testing::internal::CaptureStdout();
    EXPECT_EQ(createLocalSharedSecret(A1, "standby", secret), FM_REG_USER_REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to authenticate user root, 7\n");
    g_root_hash = nullptr;
    EXPECT_EQ(createLocalSharedSecret(A1, "standby", secret), FM_REG_NO_ROOT_HASH);
    // Another machine name at the same address. The store is keyed by the address text, so this
    // secret takes the place of the first and the file does not grow by a second record.
    EXPECT_EQ(createSharedSecret(A1, "standby2", "admin", RIG_PASSWORD_TEXT, secret), FM_REG_OK);
    ASSERT_EQ(get_ssl_secret(A1, stored), 0);
    EXPECT_EQ(memcmp(secret, stored, 48), 0);  // the address's record replaced in place
    EXPECT_EQ(rig_read(rig.home().conf_dir() + "/brevan.scl").size(), 81u);
    rig.stop(A1);
    // With the fake stopped the two forms differ: the local one returns the negated errno of the
    // failed connect, the password one the fixed FM_REG_NO_CLIENT.
    EXPECT_EQ(createLocalSharedSecret(A1, "standby", secret), -ECONNREFUSED);
    EXPECT_EQ(createSharedSecret(A1, "standby", "admin", RIG_PASSWORD_TEXT, secret), FM_REG_NO_CLIENT);
    EXPECT_EQ(createSharedSecret("partner.example", "standby", "admin", RIG_PASSWORD_TEXT, secret),
              FM_REG_NO_CLIENT);
    EXPECT_EQ(create_ssl_secret(nullptr, "x", "standby", "admin", RIG_PASSWORD_TEXT, secret),
              FM_REG_NO_CLIENT);
    // The hash source is process-wide; null puts the system lookup back for the tests that follow.
    fm_set_root_hash_source(nullptr);
}

TEST(Registration, ToolRefusesOpenPasswordFilesAndPrintsNoSecret) {
    PartnerRig rig;
    rig.start(A1);
    std::string pw = rig.home().root("/open.pw");
    FmTestHome::write(pw, "password\n", 0644);
    int rc = 0;
    std::string out =
        bvtest_run(bvtest_binary_dir() + "/tools/scl-register/scl-register --host " + std::string(A1) +
                       " --server-name primary --machine standby --user admin "
                       "--password-file " +
                       pw,
                   &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("chmod 600"), std::string::npos) << out;
    // An empty registry shows that the tool gave up over the file mode before it registered
    // anything with the fake.
    EXPECT_TRUE(rig_read(rig.state(A1) + "/machines").empty());
    out = rig.scl_register(A1, RIG_PASSWORD_TEXT, &rc);
    ASSERT_EQ(rc, 0) << out;
    unsigned char secret[48];
    ASSERT_EQ(get_ssl_secret(RIG_PRIMARY, secret), 0);
    std::string s(reinterpret_cast<char *>(secret), 48);
    // The secret must not appear in the tool's output, neither as raw bytes nor as hex text.
    EXPECT_EQ(out.find(s), std::string::npos);
    EXPECT_EQ(out.find(bvtest_hex(s)), std::string::npos);
    // The sibling folder's file with --dir.
    out = rig.scl_register(A1, RIG_PASSWORD_TEXT, &rc, {"--dir", "other"});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(get_ssl_secret_ex(RIG_PRIMARY, secret, "other"), 0);
}

TEST(Heartbeat, RecordAsStoredOverOneKeptConnection) {
    PartnerRig rig;
    rig.start(A1);
    rig.register_with(A1);
    std::string img = health_image(3);
    // The file goes in after start(), which creates the state folder, and the fake then serves
    // these bytes as its health record.
    rig.put(A1, "health", img);
    for (int i = 0; i < 10; i++) {
        BREVAN_HEALTH_STATUS h;
        ASSERT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
        EXPECT_EQ(image_of(h), img);
    }
    EXPECT_EQ(rig.count(A1, {"proc 300 host standby status 0"}), 10u);
    // Ten calls on one connection prove that the client is kept between calls. Registration does
    // not count here, since only lines of the management program are looked at.
    EXPECT_EQ(rig.mgmt_connections(A1), 1u);

    // The fake restarted: the kept client fails, a new one answers within the same call.
    rig.start(A1);
    // The restart emptied the journal, so the counts below cover this one call: its first try died
    // with the old process, and only the retry on a new connection was logged.
    BREVAN_HEALTH_STATUS h;
    EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
    EXPECT_EQ(image_of(h), img);
    EXPECT_EQ(rig.count(A1, {" proc 300 "}), 1u);
    EXPECT_EQ(rig.mgmt_connections(A1), 1u);
    EXPECT_EQ(rig.count(A1, {" new 1 "}), 1u);  // the resumed session's first call

    // No fake at all.
    rig.stop(A1);
    // Dropping the kept client first makes the next call start with a connect, which the closed
    // port refuses.
    Destroy_Clnt(&HBclientToPrimary, &HBsock);
    EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 5), FM_NO_CLIENT);
    EXPECT_EQ(lastConnErr, 0);  // refused: no retry, cleared
}

TEST(Heartbeat, FreshClientThatFailsIsKept) {
    PartnerRig rig;
    // Only the first call of procedure 300 is answered with garbage; the second one on the same
    // client must succeed.
    rig.start(A1, {"--fault", "garbage:300*1"});
    rig.register_with(A1);
    BREVAN_HEALTH_STATUS h;
    EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 0), FM_CALL_FAILED);
    ASSERT_NE(HBclientToPrimary, nullptr);
    EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
    EXPECT_EQ(rig.count(A1, {" proc 300 ", "accept GARBAGE_ARGS"}), 1u);
    EXPECT_EQ(rig.count(A1, {" proc 300 ", "status 0"}), 1u);
    // One connection for both calls: a client whose very first call fails is neither replaced nor
    // retried within that call, unlike a client kept from an earlier call.
    EXPECT_EQ(rig.mgmt_connections(A1), 1u);
}

// Calls wait 5 seconds for an answer; with the primary's FC option (or BVFCFORPCTO set) the rest of the
// budget. The fake answers procedure 300 after 6.5 seconds.
TEST(Heartbeat, CallTimeOutFollowsTheFcOption) {
    // The upper bound of the first case, 6.4 seconds, lies below the fake's delay of 6.5, so the
    // call must have ended by its own time-out. The second case cannot finish before the delay has
    // passed, and its budget of 30 seconds leaves ample room.
    struct Case {
        const char *why;
        int fc_option;
        int result;
        uint64_t min_us, max_us;
    } cases[] = {
        {"five seconds", 0, FM_CALL_FAILED, 5000000, 6400000},
        {"the rest of the budget", 1, 0, 6500000, 9000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PartnerRig rig;
        rig.start(A1, {"--fault", "delay:300=6500"});
        rig.register_with(A1);
        // Set after the rig is built, because its constructor resets the option to 0.
        bFCFOEnabled = c.fc_option;
        BREVAN_HEALTH_STATUS h;
        uint64_t t0 = bv_mono_us();
        EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 30), c.result);
        uint64_t took = bv_mono_us() - t0;
        EXPECT_GE(took, c.min_us);
        EXPECT_LE(took, c.max_us);
        bFCFOEnabled = 0;
    }
}

TEST(Heartbeat, SendBackAndItsFailureReports) {
    PartnerRig rig;
    rig.start(A1);
    rig.register_with(A1);
    BREVAN_HEALTH_STATUS h = record_of(health_image(9));
    int64_t before = bv_wall_sec();
    ASSERT_EQ(RpcSetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
    std::string got = rig_read(rig.state(A1) + "/received/health.standby");
    ASSERT_EQ(got.size(), HEALTH_IMAGE_BYTES);
    BREVAN_HEALTH_STATUS sent = h;
    // The access time is stamped during the call and cannot be known beforehand. It is taken over
    // from the received record and checked against the clock before and after, so that all other
    // fields can be compared exactly.
    sent.rpc_access_time = record_of(got).rpc_access_time;
    EXPECT_GE(int64_t(sent.rpc_access_time), before);
    EXPECT_LE(int64_t(sent.rpc_access_time), bv_wall_sec());
    EXPECT_EQ(got, image_of(sent));
    EXPECT_EQ(h.rpc_access_time, record_of(health_image(9)).rpc_access_time);  // the caller's is untouched

    // Failures in a row are recorded once; a success in between opens a new period.
    struct Step {
        const char *fault;  // counted fault set before the calls
        std::vector<bool> ok;
        // The first step uses up three denials: one on the fresh client, one when the second call
        // reuses it, and one on the new client of the retry. Its two failures give one event. In
        // the second step the first failure still belongs to that period and adds none, then the
        // success ends it, so the single failure of the third step is recorded as the second
        // event.
        size_t events_after;
    } steps[] = {
        {"deny:301*3", {false, false}, 1},  // the second call retries once on a new client
        {"deny:301*1", {false, true}, 1},
        {"deny:301*1", {false}, 2},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.fault);
        rig.start(A1, {"--fault", s.fault});
        // Without a kept client the first call of each step runs on a fresh one and is not
        // retried, which the denial counts rely on.
        Destroy_Clnt(&HBclientToPrimary, &HBsock);
        for (bool ok : s.ok) {
            // A refused call on a fresh client keeps it; the next call on it (not fresh) retries once.
            int r = RpcSetPrimaryHealthStatus(&h, rig.secret(), 0);
            EXPECT_EQ(r == 0, ok) << r;
        }
        EXPECT_EQ(rig.event_count(13309), s.events_after);
    }
    EXPECT_EQ(rig.event_count(13309, "-999 7"), 2u);  // status preset, AUTH_ERROR
}

TEST(Heartbeat, StateSentOnItsOwnConnection) {
    PartnerRig rig;
    rig.start(A1);
    rig.register_with(A1);
    BREVAN_HEALTH_STATUS h = record_of(health_image(1));
    BREVAN_HEALTH_STATUS hb;
    ASSERT_EQ(RpcGetPrimaryHealthStatus(&hb, rig.secret(), 0), 0);  // the kept client exists
    EXPECT_EQ(SetPrimaryStateThruHb(&h, rig.secret(), 4), 0);
    // Read from the record's documented offsets.
    int rc = -1;
    std::string fields = bvtest_run("python3 " + bvtest_source_dir() + "/tests/mgmtrpc/health_image.py " +
                                        rig.state(A1) + "/received/health.standby",
                                    &rc);
    EXPECT_EQ(rc, 0) << fields;
    EXPECT_NE(fields.find("\nfailover_status 4\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("\nvirtual_ip 10.0.1.9\n"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("rpc_access_time 168496141\n"), std::string::npos) << "the access time is set";
    // One connection is the kept heartbeat client's, the other was opened for the state alone.
    EXPECT_EQ(rig.mgmt_connections(A1), 2u);
    EXPECT_EQ(SetPrimaryStateThruHb(nullptr, rig.secret(), 4), -1);
    rig.stop(A1);  // stops only once every connection is gone: the one-call client was closed
    rig.start(A1);
    EXPECT_EQ(SetPrimaryStateThruHb(&h, rig.secret(), 4), 0);
    // The kept client lost its connection in the restart and is not renewed here: sending the
    // state needs only its own.
    EXPECT_EQ(rig.mgmt_connections(A1), 1u);
}

TEST(Walk, RefusalsEndTheWalkAtOnce) {
    struct Case {
        const char *why;
        std::vector<std::string> first_args;
        bool wrong_secret;
        int conn_err;
        const char *trace;
    } cases[] = {
        {"connection refused", {}, false, 0, "fixport_clnt_create() fail 127.0.0.2 (ECONNREFUSED) no retry"},
        {"wrong secret",
         {},
         true,
         FM_ERR_SECURE_REFUSED,
         "fixport_clnt_create() fail 127.0.0.2 (share secret key wrong) no retry"},
        {"no secure channel",
         {"--fault", "nosecure"},
         false,
         FM_ERR_SECURE_REFUSED,
         "fixport_clnt_create() fail 127.0.0.2 (share secret key wrong) no retry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PartnerRig rig({A1, A2});
        rig.start(A2);
        // Registered with the second address, so in the first case the secret would work there;
        // getting no client shows that the walk did not go on to it.
        rig.register_with(A2);
        // The case without a connection error leaves the first address without a listener, so its
        // connect is refused. That refusal is cleared from lastConnErr on the way out, hence the
        // expected 0.
        if (c.conn_err != 0) rig.start(A1, c.first_args);
        unsigned char secret[48];
        memcpy(secret, rig.secret(), 48);
        if (c.wrong_secret) secret[0] ^= 1;
        // The second fake's journal already holds the registration, so the check is that it does
        // not grow.
        size_t second_before = rig.journal(A2).size();
        int sock = -1;
        uint64_t t0 = bv_mono_us();
        CLIENT *cl = FmRPCInit(secret, &sock, 30);
        EXPECT_EQ(cl, nullptr);
        EXPECT_EQ(sock, -1);
        // Three seconds against a budget of 30: a refusal must end the walk without waiting or
        // trying again.
        EXPECT_LT(bv_mono_us() - t0, 3000000u);
        EXPECT_EQ(lastConnErr, c.conn_err);
        if (c.conn_err) {
            EXPECT_NE(lastSecureErr, 0);
        }
        EXPECT_EQ(rig.journal(A2).size(), second_before) << "the second address was tried";
        EXPECT_NE(rig.trace().find(c.trace), std::string::npos) << rig.trace();
        EXPECT_EQ(rig.trace().find("monitor ip 1 "), std::string::npos);
    }
}

// An address with no route does not end the walk, whatever an earlier attempt left in lastConnErr.
TEST(Walk, UnreachableAddressIsPassed) {
    PartnerRig rig({"10.99.0.1", A1});
    rig.start(A1);
    rig.register_with(A1);
    // Poses as the refusal of an earlier attempt. If the walk judged the unreachable first address
    // by this old value, it would stop there and never get to A1.
    lastConnErr = 111;
    int sock = -1;
    CLIENT *c = FmRPCInit(rig.secret(), &sock, 5);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(sock, 0);
    EXPECT_EQ(lastConnErr, 0);
    Destroy_Clnt(&c, &sock);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(sock, -1);
}

TEST(Walk, NoSecretIsARefusedSession) {
    PartnerRig rig;
    rig.start(A1);
    int sock = -1;
    EXPECT_EQ(FmRPCInit(nullptr, &sock, 5), nullptr);
    EXPECT_EQ(lastConnErr, FM_ERR_SECURE_REFUSED);
    EXPECT_NE(rig.trace().find("share secret key is NULL"), std::string::npos);
    // The address does answer, but without a secret the session is refused on this side, so no
    // management call reaches the fake.
    EXPECT_TRUE(rig.mgmt_calls(A1).empty());
}

TEST(Walk, HostNamesAndBadAddressesGiveNoClient) {
    PartnerRig rig;
    // The message about host names checked below is traced at this level; it is put back to 0 at
    // the end because the level is process-wide.
    current_dbg_level = 4;
    for (const char *a : {"localhost", "127.0.0.2x", "127.0.0", "256.1.1.1", ""}) {
        // The socket starts as 5 so that the -1 checked below proves it is also written when the
        // address is rejected.
        int connected = 0, sock = 5;
        EXPECT_EQ(fixport_clnt_create2(a, FM_MGMT_PROG, FM_MGMT_VERS, "tcp", &connected, &sock), nullptr)
            << a;
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(sock, -1);
    }
    EXPECT_NE(rig.trace().find("no support for hostname (localhost), ip address needed"), std::string::npos);
    current_dbg_level = 0;
}

// Each report names the address as a 32-bit value whose lowest byte is the first number.
TEST(FailureTable, EightSlotsOnceEachTheNinthEveryTime) {
    PartnerRig rig;
    for (int round = 0; round < 3; round++) {
        for (int i = 1; i <= 9; i++) {
            std::string a = "10.99.0." + std::to_string(i);
            sockaddr_in s = loopback(a.c_str());
            EXPECT_EQ(create_fo_sock(&s, FM_CONNECT_POLLS), -1) << a;
        }
    }
    // Three rounds over nine addresses: the first eight take the eight slots and are reported once
    // each, the ninth finds none free and is reported in each round, 8 + 3 = 11.
    EXPECT_EQ(rig.event_count(13101), 8u + 3u);
    for (int i = 1; i <= 8; i++) {
        char word[16];
        snprintf(word, sizeof word, "(%x)", unsigned(i) << 24 | 0x630a);
        EXPECT_EQ(rig.event_count(13101, word), 1u) << word;
    }
    EXPECT_EQ(rig.event_count(13101, "(900630a)"), 3u);
    EXPECT_EQ(rig.event_count(13101, "101(-1 conn) (900630a)"), 3u);  // ENETUNREACH, no route here
}

TEST(FailureTable, SuccessClearsTheAddress) {
    PartnerRig rig;
    sockaddr_in s = loopback(A1);
    // Closes the socket at once, since only the outcome matters and the fake is stopped later in
    // the test.
    auto attempt = [&] {
        int fd = create_fo_sock(&s, FM_CONNECT_POLLS);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    EXPECT_FALSE(attempt());
    EXPECT_FALSE(attempt());
    // Two failures in a row give one event. The successful connect further down releases the
    // address, so the failure after it is the second.
    EXPECT_EQ(rig.event_count(13101, "(200007f)"), 1u);
    EXPECT_EQ(lastConnErr, 111);
    rig.start(A1);
    EXPECT_TRUE(attempt());
    rig.stop(A1);
    EXPECT_FALSE(attempt());
    EXPECT_EQ(rig.event_count(13101, "(200007f)"), 2u);
    EXPECT_EQ(rig.event_count(13101, "111(0 gopt) (200007f)"), 2u);
}

// A listener whose backlog the test filled never completes a connect.
TEST(FailureTable, UnansweredConnectTimesOutWithinTheBudget) {
    PartnerRig rig;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s = loopback(A1);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&s), sizeof s), 0);
    ASSERT_EQ(listen(l, 0), 0);
    std::vector<int> fillers;
    // With a backlog of 0 the first connects fill the queue and nobody accepts them; Linux then
    // drops further connection requests, so a later connect gets no answer instead of a refusal.
    for (int i = 0; i < 8; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&s), sizeof s);
        fillers.push_back(f);
    }
    int sock = -1;
    uint64_t t0 = bv_mono_us();
    // The missing secret plays no part, because no connection gets as far as the session.
    EXPECT_EQ(FmRPCInit(nullptr, &sock, 5), nullptr);
    uint64_t took = bv_mono_us() - t0;
    EXPECT_GE(took, 5000000u);
    // The two seconds above the budget are the length of one connect attempt, FM_CONNECT_POLLS
    // waits of 1000 ms.
    EXPECT_LE(took, 7000000u);
    // Five seconds take more than one attempt of two seconds, yet the address is recorded once.
    EXPECT_EQ(rig.event_count(13101), 1u);
    EXPECT_EQ(rig.event_count(13101, "0(timeout) (200007f)"), 1u);
    EXPECT_EQ(bTimeout, 1);
    for (int f : fillers) close(f);
    close(l);
}

TEST(Walk, ConnectionCheckSendsNoCall) {
    PartnerRig rig({A1, A2});
    rig.start(A1);
    // Only A1 is listening: one address that cannot be reached is enough for a 0, and the trace
    // names it.
    EXPECT_EQ(IsAllCommOkay(), 0);
    EXPECT_NE(rig.trace().find("fixport_clnt_create2() fail 127.0.0.3 (0)"), std::string::npos);
    rig.start(A2);
    EXPECT_EQ(IsAllCommOkay(), 1);
    // Both fakes were connected to, yet neither journal has a line, so the check makes connections
    // and nothing more.
    EXPECT_TRUE(rig.journal(A1).empty());
    EXPECT_TRUE(rig.journal(A2).empty());
}

}  // namespace
