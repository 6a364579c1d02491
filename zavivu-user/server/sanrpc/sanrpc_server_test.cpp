// The server side against a raw peer on the bare transport (crafted records, replies checked word by
// word) and against the layer's own client, over UDP through the test's loopback address.
#include <unistd.h>

#include "sanrpc_int.h"
#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

constexpr uint32_t kProg = 0x20005001, kOther = 0x20005002;

// Tests that install no handler leave each request in prog.held, to be answered when the test
// chooses. The raw peer sends exact bytes; the client goes through the layer's own calls.
class sanrpc_server : public ::testing::Test {
  protected:
    BvTestSysroot root;
    TestProgram prog;
    RawPeer raw;
    TestClient client;
    // Zero until the first listen, which lets the transport choose; later calls of listen then
    // name the same port again.
    uint16_t port = 0;

    void SetUp() override {
        // The parameters outlive a single test, so TearDown puts all six values back.
        SANRPC_PARAMS fast{-1, 1, -1, -1, -1, -1};  // every packet acknowledged at once
        SANRPCSetParams(&fast);
        ASSERT_EQ(SANRPC_Init_Server(), 0);
    }
    void TearDown() override {
        TraceLines::stop();
        // From here on new requests are held, and the loop below answers them. A held request
        // keeps its received list, and shutdown fails while lists are out.
        prog.set_handler(nullptr);
        while (prog.held_count()) prog.reply_held(SANRPC_SUCCESS);
        int rc = SANRPC_Shutdown(nullptr);
        // Lists may still be on their way back, so shutdown is retried for up to 200 times 10 ms,
        // about two seconds.
        for (int i = 0; i < 200 && rc == SIO_ERR_BUFFERS_HELD; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        // A test may already have shut the server down itself, which makes this call answer not
        // initialized.
        EXPECT_TRUE(rc == 0 || rc == SIO_ERR_NOT_INIT) << rc;
        SANRPC_PARAMS defaults{8940, 8, 600, 1024, 1200, 45000};
        SANRPCSetParams(&defaults);
    }
    void listen(uint32_t program = kProg) {
        sockaddr_in a = addr_of(bind_ip(), port);
        ASSERT_EQ(SANRPCListenEx(0, program, &a, TestProgram::callback), 0);
        port = SANiiiOGetListenPort();
        ASSERT_NE(port, 0);
    }
    sockaddr_in server() { return addr_of(bind_ip(), port); }
    // The listening side's connection of the port (one at a time in these tests).
    bool server_tcb(RUDP_NETSTAT *out) {
        RUDP_NETSTAT st{};
        // The handle serves as the cursor of the walk: each call continues from the entry the
        // previous one filled in.
        st.Handle = 0xFFFFFFFFu;
        while (SANiiiOGetNextRudpConnection(&st))
            if (st.localPort == port) {
                *out = st;
                return true;
            }
        return false;
    }
    // Every request answered at once with no results, the data tag naming the procedure.
    void answer_all() {
        prog.set_handler([](PSANRPC_REQ r) {
            // One is added so that procedure 0 also gets a tag that is not null; procedure 4 gives
            // tag 5.
            SANRPCReply(r, SANRPC_SUCCESS, reinterpret_cast<void *>(uintptr_t(r->Procedure + 1)));
        });
    }
};

TEST_F(sanrpc_server, RegistryTakesEightProgramsOnOnePort) {
    EXPECT_EQ(SANRPCListen(SANREP_PROGRAM, TestProgram::callback), 0);
    EXPECT_EQ(SANRPCListen(SANSCSI_PROGRAM, TestProgram::callback), 0);
    EXPECT_EQ(SANiiiOGetListenPort(), SANRPC_UDP_PORT);
    sockaddr_in other = addr_of(bind_ip(), 11578);
    // Slots are still free at this point, so the refusal comes from the different port alone.
    EXPECT_EQ(SANRPCListenEx(0, 0x20006000, &other, TestProgram::callback), SANRPC_ERR_EXISTS);
    EXPECT_EQ(SANRPCListen(SANREP_PROGRAM, TestProgram::callback), SANRPC_ERR_EXISTS);
    // Six more after the two above fill all eight slots.
    for (uint32_t p = 1; p <= 6; ++p) EXPECT_EQ(SANRPCListen(0x20006000 + p, TestProgram::callback), 0) << p;
    EXPECT_EQ(SANRPCListen(0x20006007, TestProgram::callback), SANRPC_ERR_NOMEM);  // a ninth
    EXPECT_EQ(SANRPCStopListening(0x20006001), 0);
    EXPECT_EQ(SANRPCStopListening(0x20006001), SANRPC_ERR_NOT_INIT);
    EXPECT_EQ(SANRPCListen(0x20006007, TestProgram::callback), 0);  // the slot given up
    // Seven programs go while SANSCSI_PROGRAM stays registered, so the port must remain open after
    // each one.
    for (uint32_t p :
         {SANREP_PROGRAM, 0x20006002u, 0x20006003u, 0x20006004u, 0x20006005u, 0x20006006u, 0x20006007u}) {
        EXPECT_EQ(SANRPCStopListening(p), 0) << p;
        EXPECT_EQ(SANiiiOGetListenPort(), SANRPC_UDP_PORT);
    }
    EXPECT_EQ(SANRPCStopListening(SANSCSI_PROGRAM), 0);  // the last one closes the port
    EXPECT_EQ(SANiiiOGetListenPort(), 0);
    // The fixture's port is still 0, so this opens one of the transport's choosing rather than the
    // default.
    listen();  // and a new first program opens one again
    EXPECT_EQ(SANRPC_Shutdown(nullptr), 0);
    EXPECT_EQ(SANRPCListen(kProg, TestProgram::callback), SANRPC_ERR_NOT_INIT);
    EXPECT_EQ(SANRPCStopListening(kProg), SANRPC_ERR_NOT_INIT);
}

// Each case goes on a fresh connection, followed by a null call of the program whose answer shows
// that everything before it was dealt with.
TEST_F(sanrpc_server, CallsAreServedDroppedOrRefusedAsTheirHeaderSays) {
    ASSERT_NO_FATAL_FAILURE(listen(kProg));
    sockaddr_in a = server();
    // The second program is registered on purpose: its call below is then refused because the
    // connection is bound to the first, not because the program is unknown.
    ASSERT_EQ(SANRPCListenEx(0, kOther, &a, TestProgram::callback), 0);
    answer_all();
    TraceLines::start();
    const Bytes args = opaque(pattern(13));
    // Bodies are compared from the XID on, without the mark. In the last case the mark 0x80400001
    // announces 0x400001 bytes, one more than 4 MiB.
    struct Case {
        const char *name;
        std::vector<Bytes> sent;     // one list each
        std::vector<Bytes> replies;  // the bodies expected before the marker's reply
        size_t requests;             // requests the program gets (the marker not counted)
        bool hang_up;
    } cases[] = {
        {"flavour 0 reaches the program",
         {record(call_body(0x11, kProg, 3, 7, args))},
         {words({0x11, 1, 0, 0, 0, 0})},
         1,
         false},
        {"RPC version 3 is dropped", {record(call_body(0x12, kProg, 1, 7, {}, 0, 3))}, {}, 0, false},
        {"a reply direction is dropped", {record(call_body(0x13, kProg, 1, 7, {}, 1))}, {}, 0, false},
        {"a credential longer than the record is dropped",
         {record(words({0x14, 0, 2, kProg, 1, 7, 0, 0xFFFFFFF0u, 0, 0}))},
         {},
         0,
         false},
        {"a verifier longer than the record is dropped",
         {record(words({0x15, 0, 2, kProg, 1, 7, 0, 0, 0, 40, 1, 2}))},
         {},
         0,
         false},
        {"a machine credential that cannot be checked is unauthenticated",
         {record(cat(words({0x16, 0, 2, kProg, 1, 7, SANRPC_AUTH_MACHINE, 16}),
                     cat(Bytes(16, 0xAB), words({0, 0}))))},
         {words({0x16, 1, 0, 0, 0, 0})},
         1,
         false},
        {"an unknown program gets accept status 1",
         {record(call_body(0x17, 0x20007777, 1, 7))},
         {words({0x17, 1, 0, 0, 0, 1})},
         0,
         false},
        {"a second program on the connection gets accept status 1",
         {record(call_body(0x18, kProg, 1, 7)), record(call_body(0x19, kOther, 1, 7))},
         {words({0x18, 1, 0, 0, 0, 0}), words({0x19, 1, 0, 0, 0, 1})},
         1,
         false},
        {"the authentication program is denied",
         {record(call_body(0x1A, SANAUTH_PROGRAM, 1, 1))},
         {words({0x1A, 1, 1, 1, 5})},
         0,
         false},
        {"a record shorter than the header hangs up", {record(words({0x1B, 0, 2, kProg}))}, {}, 0, true},
        {"a record of several fragments hangs up",
         {cat(record(words({0x1C, 0, 2}), false), record(words({kProg, 1, 7, 0, 0, 0, 0})))},
         {},
         0,
         true},
        {"a mark above 4 MiB hangs up", {words({0x80400001u, 0x1D, 0})}, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Events pile up over all cases, so each case counts from here.
        const size_t before = prog.count(SANRPC_REQUEST_RECEIVED);
        SIO_HANDLE h = raw.connect(server());
        ASSERT_NE(h, 0u);
        ASSERT_EQ(raw.send(h, c.sent), 0);
        // No marker call can follow on a connection that was hung up; the silence and the
        // unchanged request count are tested instead.
        if (c.hang_up) {
            EXPECT_TRUE(raw.wait_gone(h));
            EXPECT_TRUE(raw.records(h).empty());
            EXPECT_EQ(prog.count(SANRPC_REQUEST_RECEIVED), before);
            continue;
        }
        // Calls on one connection are handled in order, so once this one is answered a dropped
        // record can no longer produce a late reply. It also shows that a drop leaves the
        // connection usable.
        ASSERT_EQ(raw.send(h, record(call_body(0x99, kProg, 1, 0))), 0);
        ASSERT_TRUE(raw.wait_records(h, c.replies.size() + 1));
        std::vector<Bytes> got = raw.records(h);
        ASSERT_EQ(got.size(), c.replies.size() + 1);
        for (size_t i = 0; i < c.replies.size(); ++i) EXPECT_EQ(got[i], c.replies[i]) << i;
        EXPECT_EQ(got.back(), words({0x99, 1, 0, 0, 0, 0}));
        auto reqs = prog.of(SANRPC_REQUEST_RECEIVED);
        // The one added is the marker. For the second-program case that makes two: the first call
        // and the marker, while the call to kOther never reaches a callback.
        ASSERT_EQ(reqs.size(), before + c.requests + 1);
        if (c.requests) {
            const ProgEvent &e = reqs[before];
            // This also covers the machine credential that could not be verified: the call is
            // served, but as one from an unknown caller.
            EXPECT_EQ(e.auth, 0);
            EXPECT_EQ(e.caller, -1);
            EXPECT_EQ(e.prog, kProg);
            EXPECT_EQ(e.proc, 7u);
            // Only the first case sends version 3 and arguments.
            if (&c == &cases[0]) {
                EXPECT_EQ(e.vers, 3u);
                EXPECT_EQ(e.args, args);
            }
        }
        RUDP_NETSTAT st{};
        ASSERT_TRUE(server_tcb(&st));
        EXPECT_EQ(st.outstanding, 0u);  // every received list is back with the transport
        SANiiiODisconnect(h, 1);
        ASSERT_TRUE(raw.wait_gone(h));
        // server_tcb finds a connection by port alone, so the old one must be gone before the next
        // case connects.
        ASSERT_TRUE(eventually([&] {
            RUDP_NETSTAT s{};
            return !server_tcb(&s);
        }));
    }
    // Every record went back to its pool, and no list was given back twice.
    SioCritsec cs;
    // Counts of zero show that the dropped, refused and hung-up paths released their records as
    // well as the answered ones.
    EXPECT_EQ(qlncoll_count(&g_sanrpc.svc_conns), 0u);
    EXPECT_EQ(g_sanrpc.svc_reqs->in_use_items, 0u);
    EXPECT_FALSE(TraceLines::has("no delivered packet"));
    // The two texts come from different places: this one from dispatch on a short header, the next
    // from feed when the record marking itself is bad.
    EXPECT_TRUE(TraceLines::has("Bad stream, hanging up"));
    EXPECT_TRUE(TraceLines::has("Badstream"));
}

TEST_F(sanrpc_server, ReplyStatusesAreWrittenAsTheHeaderAlone) {
    ASSERT_NO_FATAL_FAILURE(listen());
    SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    const Bytes result = words({0xAABBCCDD});
    struct Case {
        int status;
        int rc;
        Bytes body;  // after the XID
    } cases[] = {
        {SANRPC_SUCCESS, 0, cat(words({1, 0, 0, 0, 0}), result)},
        {SANRPC_PROG_UNAVAIL, 0, words({1, 0, 0, 0, 1})},
        {SANRPC_PROG_MISMATCH, 0, words({1, 0, 0, 0, 1})},
        {SANRPC_PROC_UNAVAIL, 0, words({1, 0, 0, 0, 3})},
        {SANRPC_GARBAGE_ARGS, 0, words({1, 0, 0, 0, 4})},
        {SANRPC_SYSTEM_ERR, 0, words({1, 0, 0, 0, 5})},
        {SANRPC_AUTH_ERROR, 0, words({1, 1, 1, 5})},
        {7, SANRPC_ERR_INVALID, {}},
        {-1, SANRPC_ERR_INVALID, {}},
    };
    // Incremented before each use, so the first call is 0x101 and the wait below expects 0x101 -
    // 0x100 = 1 request.
    uint32_t xid = 0x100;
    size_t replies = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(raw.send(h, record(call_body(++xid, kProg, 1, 1))), 0);
        ASSERT_TRUE(prog.wait_count(SANRPC_REQUEST_RECEIVED, size_t(xid - 0x100)));
        PSANRPC_REQ r;
        {
            // The section keeps the request from changing between taking it from the list, writing
            // its result and answering it.
            SioCritsec cs;
            ASSERT_EQ(prog.held.size(), 1u);
            r = prog.held[0];
            XDR_putlong(r->XDR_Reply, 0xAABBCCDD);  // discarded unless the status is 0
            EXPECT_EQ(SANRPCReply(r, c.status, nullptr), c.rc);
            // A refused status does not free the request, so it stays in the list for the second
            // answer below.
            if (c.rc == 0) prog.held.clear();
        }
        if (c.rc != 0) {
            EXPECT_EQ(prog.reply_held(SANRPC_SYSTEM_ERR), 0);  // a refused status leaves it answerable
            ASSERT_TRUE(raw.wait_records(h, ++replies));
            // The result word written earlier is absent, because a status other than success
            // discards it.
            EXPECT_EQ(raw.records(h).back(), cat(words({xid}), words({1, 0, 0, 0, 5})));
            continue;
        }
        ASSERT_TRUE(raw.wait_records(h, ++replies));
        EXPECT_EQ(raw.records(h).back(), cat(words({xid}), c.body));
        // The pointer may be stale by now. The call only compares its address with the live
        // requests, and if the send is not yet complete the replied flag refuses it.
        EXPECT_EQ(SANRPCReply(r, SANRPC_SUCCESS, nullptr), SANRPC_ERR_INVALID);  // answered already
    }
    // A null request is refused before any lookup.
    EXPECT_EQ(SANRPCReply(nullptr, 0, nullptr), SANRPC_ERR_INVALID);
}

TEST_F(sanrpc_server, TwoRequestsInOneListKeepItUntilBothAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(listen());
    SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    // Both records are joined into one buffer, so they arrive in a single list that the two
    // requests share.
    ASSERT_EQ(raw.send(h, cat(record(call_body(0x21, kProg, 1, 7, opaque(pattern(30)))),
                              record(call_body(0x22, kProg, 1, 8)))),
              0);
    ASSERT_TRUE(prog.wait_count(SANRPC_REQUEST_RECEIVED, 2));
    auto reqs = prog.of(SANRPC_REQUEST_RECEIVED);
    EXPECT_EQ(reqs[0].xid, 0x21u);
    EXPECT_EQ(reqs[1].xid, 0x22u);
    RUDP_NETSTAT st{};
    ASSERT_TRUE(server_tcb(&st));
    // The transport counts lists, not requests: one is out although two requests are held.
    EXPECT_EQ(st.outstanding, 1u);
    EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), 0);
    ASSERT_TRUE(server_tcb(&st));
    EXPECT_EQ(st.outstanding, 1u);  // the second request still reads it
    EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), 0);
    ASSERT_TRUE(server_tcb(&st));
    // No wait is needed, since replying gives up the arguments before the reply is sent.
    EXPECT_EQ(st.outstanding, 0u);
    ASSERT_TRUE(raw.wait_records(h, 2));
    EXPECT_EQ(raw.records(h)[0], words({0x21, 1, 0, 0, 0, 0}));
    EXPECT_EQ(raw.records(h)[1], words({0x22, 1, 0, 0, 0, 0}));
}

TEST_F(sanrpc_server, ReplyAfterTheClientWentAnswers107AndFreesTheRequest) {
    ASSERT_NO_FATAL_FAILURE(listen());
    SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    ASSERT_EQ(raw.send(h, record(call_body(0x31, kProg, 1, 7))), 0);
    ASSERT_TRUE(prog.wait_count(SANRPC_REQUEST_RECEIVED, 1));
    // Saved now, because the handle is needed to pick out this connection's events after it has
    // gone.
    const SANRPC_HANDLE hs = prog.of(SANRPC_REQUEST_RECEIVED)[0].h;
    SANiiiODisconnect(h, 1);
    // The reset closes the server's connection; its list stays with the held request.
    ASSERT_TRUE(eventually([&] {
        RUDP_NETSTAT st{};
        return server_tcb(&st) && st.state == 10;
    }));
    // The transport has reported the end, but the held request keeps the server's record, so the
    // program has not been told.
    EXPECT_EQ(prog.count(SANRPC_DISCONNECTED), 0u);
    PSANRPC_REQ r;
    {
        SioCritsec cs;
        r = prog.held[0];
        prog.held.clear();
        // The answer cannot be sent, yet it frees the request. That was the last one, so the
        // connection finishes and the disconnect event follows.
        EXPECT_EQ(SANRPCReply(r, SANRPC_SUCCESS, nullptr), SANRPC_ERR_GOING);
    }
    ASSERT_TRUE(prog.wait_count(SANRPC_DISCONNECTED, 1));
    EXPECT_EQ(prog.types(hs),
              (std::vector<int>{SANRPC_CONNECTED, SANRPC_REQUEST_RECEIVED, SANRPC_DISCONNECTED}));
    // The request is no longer among the live ones, so the same pointer is now invalid rather than
    // going.
    EXPECT_EQ(SANRPCReply(r, SANRPC_SUCCESS, nullptr), SANRPC_ERR_INVALID);
    RUDP_NETSTAT st{};
    // Giving back the held list also let the transport drop its closed connection.
    EXPECT_FALSE(server_tcb(&st));
}

// A shutdown while a program holds a request (and so its received list) fails and changes nothing.
TEST_F(sanrpc_server, ShutdownWithListsStillHeldAnswersTheTransportsError) {
    ASSERT_NO_FATAL_FAILURE(listen());
    SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    ASSERT_EQ(raw.send(h, record(call_body(0x41, kProg, 1, 7))), 0);
    ASSERT_TRUE(prog.wait_count(SANRPC_REQUEST_RECEIVED, 1));
    // The failed shutdown must leave the connection, the request and the registry working, which
    // the steps below show one by one.
    EXPECT_EQ(SANRPC_Shutdown(nullptr), SIO_ERR_BUFFERS_HELD);
    EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), 0);
    ASSERT_TRUE(raw.wait_records(h, 1));
    EXPECT_EQ(raw.records(h)[0], words({0x41, 1, 0, 0, 0, 0}));
    EXPECT_EQ(SANRPC_Init_Server(), 0);  // a started transport is accepted
    sockaddr_in a = server();
    // It names the port already open, so success shows that the first program's registration
    // survived.
    EXPECT_EQ(SANRPCListenEx(0, kOther, &a, TestProgram::callback), 0);
}

TEST_F(sanrpc_server, ConnectionEventsComeInOrderWithTheProgramsTags) {
    ASSERT_NO_FATAL_FAILURE(listen());
    answer_all();
    int tag_mark = 0;
    // Handed to the server in the connect callback; every later event of the connection should
    // carry it.
    prog.conn_tag = &tag_mark;
    SANRPC_HANDLE hc = client.open(server(), kProg);
    ASSERT_NE(hc, 0u);
    const int64_t xid = client.call(hc, 4);
    ASSERT_GE(xid, 0);
    ASSERT_TRUE(client.wait_done(hc, uint32_t(xid)));
    // The client can have its answer before the server's send completes, so the event is waited
    // for separately.
    ASSERT_TRUE(prog.wait_count(SANRPC_REPLY_SENT, 1));
    const SANRPC_HANDLE hs = prog.of(SANRPC_CONNECTED)[0].h;
    // The first request is the interesting one, as it was filled in before the connect callback
    // supplied the tag.
    EXPECT_EQ(prog.of(SANRPC_REQUEST_RECEIVED)[0].tag, &tag_mark);
    EXPECT_EQ(prog.of(SANRPC_REPLY_SENT)[0].tag, reinterpret_cast<void *>(uintptr_t(5)));
    EXPECT_EQ(prog.of(SANRPC_REPLY_SENT)[0].xid, uint32_t(xid));
    EXPECT_EQ(SANRPCServerGetConnTag(hs), &tag_mark);
    EXPECT_EQ(SANRPCServerGetCallerID(hs), -1);

    uint8_t buf[16] = {};
    // One byte less than a sockaddr_in needs, so the call must refuse before writing.
    uint32_t len = 15;
    EXPECT_EQ(SANRPCServerGetRemoteAddr(hs, buf, &len), -1);
    len = 16;
    ASSERT_EQ(SANRPCServerGetRemoteAddr(hs, buf, &len), 0);
    EXPECT_EQ(len, 16u);
    sockaddr_in peer;
    memcpy(&peer, buf, sizeof peer);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, server().sin_addr.s_addr);
    EXPECT_NE(peer.sin_port, 0);
    // No connection has this handle, and each of the three getters reports that in its own way.
    EXPECT_EQ(SANRPCServerGetRemoteAddr(hs + 1000, buf, &len), SIO_ERR_BAD_HANDLE);
    EXPECT_EQ(SANRPCServerGetConnTag(hs + 1000), nullptr);
    EXPECT_EQ(SANRPCServerGetCallerID(hs + 1000), -1);

    EXPECT_EQ(SANRPCDisconnect(hc, 0), 0);
    ASSERT_TRUE(prog.wait_count(SANRPC_DISCONNECTED, 1));
    EXPECT_EQ(prog.types(hs), (std::vector<int>{SANRPC_CONNECTED, SANRPC_REQUEST_RECEIVED, SANRPC_REPLY_SENT,
                                                SANRPC_DISCONNECTED}));
    const ProgEvent d = prog.of(SANRPC_DISCONNECTED)[0];
    EXPECT_EQ(d.tag, &tag_mark);
    // Zero because the client ended the connection, not the server's program.
    EXPECT_EQ(d.called, 0);
    // Once the disconnect event has been delivered the handle is unknown, so the tag can no longer
    // be fetched.
    EXPECT_EQ(SANRPCServerGetConnTag(hs), nullptr);
}

TEST_F(sanrpc_server, DisconnectInsideTheCallIsFinishedWhenTheCallEnds) {
    ASSERT_NO_FATAL_FAILURE(listen());
    answer_all();
    SANRPC_HANDLE hc = client.open(server(), kProg);
    ASSERT_NE(hc, 0u);
    const int64_t xid = client.call(hc, 0);
    ASSERT_TRUE(client.wait_done(hc, uint32_t(xid)));
    // The reply must be complete first; a request still outstanding would hold the disconnect
    // event back beyond the call under test.
    ASSERT_TRUE(prog.wait_count(SANRPC_REPLY_SENT, 1));
    const SANRPC_HANDLE hs = prog.of(SANRPC_CONNECTED)[0].h;
    TraceLines::start();
    // The abortive disconnect ends the transport's connection inside the call.
    EXPECT_EQ(SANRPCServerDisconnect(hs, 1), 0);
    // Shows that the transport reported the end while SANRPCServerDisconnect was still running and
    // that the record was kept for it.
    EXPECT_TRUE(TraceLines::has("Disc. deferred due to Api"));
    // Counted without waiting: the postponed work runs as the call leaves, so the event is there
    // when it returns.
    EXPECT_EQ(prog.count(SANRPC_DISCONNECTED), 1u);
    EXPECT_EQ(prog.of(SANRPC_DISCONNECTED)[0].called, 1);
    EXPECT_EQ(SANRPCServerDisconnect(hs, 1), SIO_ERR_BAD_HANDLE);
    // The client learns of the end over the network, so this side does have to wait.
    ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
}

}  // namespace
