// The client side against a raw server on the bare transport: the calls it sends are checked word by
// word, and the replies it parses are crafted and cut as each case needs.
#include <unistd.h>

#include <algorithm>

#include "sanrpc_int.h"
#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

constexpr uint32_t kProg = 0x20005101;

// Both ends run in one process on the same transport. The raw peer listens through its own
// callback, so no RPC server code takes part and a reply holds exactly the bytes a case sends.
// Each test starts the layer anew and has to bring it down fully, because the pools, the counters
// and the listening port belong to the whole process.
class sanrpc_client : public ::testing::Test {
  protected:
    BvTestSysroot root;
    RawPeer raw;
    TestClient client;
    uint16_t port = 0;

    void SetUp() override {
        // Only the second value, MaxCumulativeAck, is changed to 1; -1 keeps what the transport
        // has. It is set before the start so that each connection of the test gets it.
        SANRPC_PARAMS fast{-1, 1, -1, -1, -1, -1};
        SANRPCSetParams(&fast);
        ASSERT_EQ(SANRPC_Init(), 0);
        ASSERT_EQ(SANiiiOListenEx(17, 0, RawPeer::callback), 0);
        port = SANiiiOGetListenPort();
        // The parser then expects an opaque result. Cases whose replies carry no result turn this
        // off first, since the parser would otherwise run off the end of the record.
        client.read_opaque = true;
    }
    void TearDown() override {
        int rc = SANRPC_Shutdown(nullptr);
        // While received buffers are still held the shutdown is refused and can be repeated, so it
        // is tried for about two seconds (200 times 10 ms). Other errors end the loop at once and
        // fail the check below.
        for (int i = 0; i < 200 && rc == SIO_ERR_BUFFERS_HELD; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        EXPECT_EQ(rc, 0);
        // All six values are written, so neither the setting from SetUp nor a packet size chosen
        // by a test carries over into the next one.
        SANRPC_PARAMS defaults{8940, 8, 600, 1024, 1200, 45000};
        SANRPCSetParams(&defaults);
    }
    sockaddr_in server() { return addr_of(bind_ip(), port); }
    // A connection, and the raw server's handle of it.
    SANRPC_HANDLE open(SIO_HANDLE *hs) {
        // The count is taken before connecting: the accept runs on the server's side and may come
        // before or after the client's open returns. A larger count then means that the newest
        // entry is this connection, which holds as long as connections are opened one at a time.
        // The size is checked again under the lock because the wait may have run out; the caller
        // gets 0 unless both handles exist.
        const size_t before = accepted();
        SANRPC_HANDLE h = client.open(server(), kProg, 3);
        if (h == 0) return 0;
        raw.w.wait([&] { return raw.accepted.size() > before; });
        std::lock_guard<std::mutex> lk(raw.w.m);
        *hs = raw.accepted.size() > before ? raw.accepted.back() : 0;
        return *hs ? h : 0;
    }
    size_t accepted() {
        std::lock_guard<std::mutex> lk(raw.w.m);
        return raw.accepted.size();
    }
    // A successful reply with an opaque result.
    static Bytes ok_reply(uint32_t xid, const Bytes &data) {
        // The six words are the XID, direction 1 (reply), 0 for accepted, an empty verifier
        // (flavour 0, length 0) and accept status 0. The record helper puts the mark in front.
        return record(cat(words({xid, 1, 0, 0, 0, 0}), opaque(data)));
    }
};

TEST_F(sanrpc_client, CallsCarryNumberedXidsAndRepliesFindTheirCall) {
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    std::vector<uint32_t> xids;
    // The first two calls show where a new connection starts counting. The result is kept in 64
    // bits by the helper, so an XID with its top bit set is not mistaken for a negative error.
    for (int i = 0; i < 2; ++i) xids.push_back(uint32_t(client.call(h, 9)));
    {
        SioCritsec cs;
        // Puts the counter just below the wrap. The next three calls must get 0xFFFFFFFE, 0 and 1,
        // so 0xFFFFFFFF is never given out. The record may only be touched inside the critical
        // section.
        sanrpc_client_conn(h)->NextXID = 0xFFFFFFFEu;
    }
    const Bytes arg = pattern(5);
    for (int i = 0; i < 3; ++i) xids.push_back(uint32_t(client.call(h, 9, &arg)));
    EXPECT_EQ(xids, (std::vector<uint32_t>{0x53535353, 0x53535354, 0xFFFFFFFE, 0, 1}));

    ASSERT_TRUE(raw.wait_records(hs, 5));
    std::vector<Bytes> calls = raw.records(hs);
    EXPECT_EQ(calls[0], call_body(0x53535353, kProg, 3, 9));
    EXPECT_EQ(calls[4], call_body(1, kProg, 3, 9, opaque(arg)));
    // Answered last first: each reply reaches its own call's parser.
    for (int i = 4; i >= 0; --i)
        ASSERT_EQ(raw.send(hs, ok_reply(xids[size_t(i)], pattern(size_t(i + 1), uint8_t(i)))), 0);
    // Reply i carries i + 1 bytes of a pattern seeded with i, so the five results differ in length
    // and content and a reply handed to the wrong call would show.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.wait_done(h, xids[size_t(i)]));
        CallResult r = client.result(h, xids[size_t(i)]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.data, pattern(size_t(i + 1), uint8_t(i))) << i;
    }
    ASSERT_TRUE(client.wait_event(SANRPC_REQUEST_SENT));
}

TEST_F(sanrpc_client, ReplyIsParsedAcrossListsCutAnywhere) {
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    // With 37 bytes the result does not end on a word boundary, so the padding of the opaque is
    // cut as well.
    const Bytes data = pattern(37, 9);
    const Bytes reply_body = cat(words({0, 1, 0, 0, 0, 0}), opaque(data));  // the XID is set per case
    struct Case {
        const char *name;
        // Offsets count from the mark. 4 + 24 + 2 = 30 falls in the result's length word, which
        // takes bytes 28 to 31; 4 + 18 = 22 falls in the verifier length at bytes 20 to 23. An
        // empty list stands for a cut at each byte.
        std::vector<size_t> cuts;  // byte offsets of the record where a new list starts
    } cases[] = {
        {"inside the length word of the result", {4 + 24 + 2}},
        {"inside the mark and inside the verifier length", {2, 4 + 18}},
        {"one byte at a time", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t xid = client.call(h, 2);
        ASSERT_GE(xid, 0);
        Bytes rec = record(reply_body);
        // The XID is known only once the call is made, so it is written over the zero word behind
        // the 4-byte mark, high byte first as XDR orders it.
        rec[4] = uint8_t(xid >> 24);
        rec[5] = uint8_t(xid >> 16);
        rec[6] = uint8_t(xid >> 8);
        rec[7] = uint8_t(xid);
        std::vector<size_t> cuts = c.cuts;
        if (cuts.empty())
            for (size_t i = 1; i < rec.size(); ++i) cuts.push_back(i);
        std::vector<Bytes> pieces;
        size_t from = 0;
        for (size_t at : cuts) {
            pieces.emplace_back(rec.begin() + long(from), rec.begin() + long(at));
            from = at;
        }
        // The rest after the last cut is a piece too: cuts {2, 22} give bytes 0-1, 2-21 and 22 to
        // the end.
        pieces.emplace_back(rec.begin() + long(from), rec.end());
        ASSERT_EQ(raw.send(hs, pieces), 0);
        ASSERT_TRUE(client.wait_done(h, uint32_t(xid)));
        CallResult r = client.result(h, uint32_t(xid));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, data);
    }
}

// Each case answers the first call with the crafted bytes, then the second call normally: a reply
// that is only refused leaves the connection working, a malformed one hangs it up.
TEST_F(sanrpc_client, RepliesEndTheirCallWithTheStatusTheySay) {
    struct Case {
        const char *name;
        // A function, because the reply must carry the XID of a call that is made later.
        std::function<Bytes(uint32_t xid)> bytes;
        // The status is compared only when err is 0; a reply that cannot be read ends its call
        // with an error, and no status is expected then.
        int status, err;
        bool hang_up;
    } cases[] = {
        {"accept status 9 reads as 5",
         [](uint32_t x) {
             // RPC defines accept statuses up to 5 (system error), so 9 is an unknown one and is
             // folded into that.
             return record(words({x, 1, 0, 0, 0, 9}));
         },
         5, 0, false},
        {"accept status 3",
         [](uint32_t x) {
             return record(words({x, 1, 0, 0, 0, 3}));
         },
         3, 0, false},
        {"denied for authentication",
         [](uint32_t x) {
             // Direction 1, then 1 for denied, 1 for an authentication error and its reason, 5.
             // The caller sees 1000 for this refusal.
             return record(words({x, 1, 1, 1, 5}));
         },
         1000, 0, false},
        {"denied for the RPC version",
         [](uint32_t x) {
             // Denied with 0, a version mismatch, followed by the lowest and highest version the
             // server takes, both 2.
             return record(words({x, 1, 1, 0, 2, 2}));
         },
         100, 0, false},
        {"a verifier of 65 bytes is malformed",
         [](uint32_t x) {
             // One byte over kMaxVerifier. The body is padded to 68 bytes and two more words
             // follow, all of which have to be skipped: the second call's reply on this connection
             // is still expected to be read correctly.
             return record(cat(words({x, 1, 0, 0, 65}), cat(Bytes(68, 0x33), words({0, 7}))));
         },
         500, 0, false},
        {"a verifier of 64 bytes is read",
         [](uint32_t x) {
             // Exactly kMaxVerifier bytes, which need no padding. The accept status and the result
             // behind them are read only if the verifier was consumed to its last byte.
             return record(
                 cat(words({x, 1, 0, 7, 64}), cat(Bytes(64, 0x33), cat(words({0}), opaque({1, 2})))));
         },
         0, 0, false},
        {"a reply for an unknown XID is skipped",
         [](uint32_t x) {
             // The second call has XID x + 1, so x + 100 matches neither. Both records go out in
             // one send, and the stray one with its result must be passed over before the real
             // answer is found.
             return cat(ok_reply(x + 100, {9, 9}), record(words({x, 1, 0, 0, 0, 4})));
         },
         4, 0, false},
        {"results the parser cannot read hang up",
         [](uint32_t x) {
             // The result announces 100 bytes but the record ends after one more word, so the
             // parser runs out of data.
             return record(words({x, 1, 0, 0, 0, 0, 100, 1}));
         },
         0, -1003, true},
        {"a call direction hangs up",
         [](uint32_t x) {
             // Direction 0 marks a call, which a client connection does not accept.
             return record(words({x, 0, 0, 0, 0, 0}));
         },
         0, -1003, true},
        {"a reply status of 2 hangs up",
         [](uint32_t x) {
             return record(words({x, 1, 2, 0, 0, 0}));
         },
         0, -1003, true},
        {"a mark without the last-fragment bit hangs up",
         [](uint32_t x) {
             // The second argument leaves the last-fragment bit out of the mark; the words
             // themselves would make a good reply.
             return record(words({x, 1, 0, 0, 0, 0}), false);
         },
         0, -1003, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs its own connection, since some of them end it.
        SIO_HANDLE hs = 0;
        SANRPC_HANDLE h = open(&hs);
        ASSERT_NE(h, 0u);
        // The cases that hang up have status 0 as well, so their parser tries to read a result.
        // The one with the short result depends on this.
        client.read_opaque = c.status == 0;
        const int64_t x1 = client.call(h, 1), x2 = client.call(h, 2);
        ASSERT_GE(x1, 0);
        ASSERT_TRUE(raw.wait_records(hs, 2));
        ASSERT_EQ(raw.send(hs, c.bytes(uint32_t(x1))), 0);
        ASSERT_TRUE(client.wait_done(h, uint32_t(x1)));
        CallResult r1 = client.result(h, uint32_t(x1));
        EXPECT_EQ(r1.calls, 1);
        EXPECT_EQ(r1.err, c.err);
        if (c.err == 0) {
            EXPECT_EQ(r1.status, c.status);
        }
        if (c.hang_up) {
            // The second call was never answered; the hang-up itself must end it, and the server
            // must see its side go.
            ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
            EXPECT_EQ(client.result(h, uint32_t(x2)).err, SIO_ERR_CLOSING);
            EXPECT_TRUE(raw.wait_gone(hs));
        } else {
            // The first call is done by now, so the parser's mode can change before the reply to
            // the second one is sent.
            client.read_opaque = true;
            ASSERT_EQ(raw.send(hs, ok_reply(uint32_t(x2), {4, 5, 6})), 0);
            ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
            EXPECT_EQ(client.result(h, uint32_t(x2)).data, (Bytes{4, 5, 6}));
            EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
        }
        // The event is awaited and the list emptied, otherwise the next case's wait would be met
        // by this case's disconnect.
        ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
        std::lock_guard<std::mutex> lk(client.w.m);
        client.events.clear();
    }
}

TEST_F(sanrpc_client, CancelledCallsHearMinus1017OnceAndTheirRepliesAreSkipped) {
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    client.read_opaque = false;
    const int64_t x = client.call(h, 1);
    // The result is the number of calls cancelled. The outcome is read right after it without a
    // wait, so the parser must have run before the cancel returned.
    ASSERT_EQ(SANRPCClientCancelByXID(h, uint32_t(x)), 1);
    CallResult r = client.result(h, uint32_t(x));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.err, SANRPC_ERR_CANCELLED);
    // The call has ended and is no longer found, so this gives 0, just as an unknown handle does.
    EXPECT_EQ(SANRPCClientCancelByXID(h, uint32_t(x)), 0);
    EXPECT_EQ(SANRPCClientCancelByXID(h + 1000, uint32_t(x)), 0);

    int t1 = 0, t2 = 0;
    // Calls 0 and 1 share the tag &t1 and call 2 has &t2, so cancelling by the first tag must hit
    // two calls and leave the third pending.
    uint32_t xs[3];
    for (int i = 0; i < 3; ++i) {
        // Begin locks the argument stream for the request that follows. Nothing is written to it,
        // so these calls are bare headers.
        ASSERT_NE(SANRPCClientBeginXDR(h), nullptr);
        ASSERT_EQ(SANRPCClientRequest(h, 1, i < 2 ? &t1 : &t2, TestClient::parser, &xs[i]), 0);
    }
    EXPECT_EQ(SANRPCClientCancelByTag(h, &t1), 2);
    EXPECT_EQ(SANRPCClientCancelByTag(h, &t1), 0);
    // The cancelled call's reply is skipped; the one still pending gets its own.
    ASSERT_TRUE(raw.wait_records(hs, 4));
    ASSERT_EQ(
        raw.send(hs, cat(record(words({uint32_t(x), 1, 0, 0, 0, 0})), record(words({xs[2], 1, 0, 0, 0, 0})))),
        0);
    ASSERT_TRUE(client.wait_done(h, xs[2]));
    EXPECT_EQ(client.result(h, xs[2]).err, 0);
    // The cancelled call's reply came first in the same stream, so it has been processed once
    // xs[2] is done. The count of 1 therefore shows that its parser did not run again.
    EXPECT_EQ(client.result(h, uint32_t(x)).calls, 1);
    EXPECT_EQ(client.result(h, xs[0]).err, SANRPC_ERR_CANCELLED);
}

TEST_F(sanrpc_client, StatisticsRecordCombinesCallsAndTheTransport) {
    uint8_t buf[200];
    // The filler makes bytes that are never written recognisable.
    memset(buf, 0xEE, sizeof buf);
    // One word short of the record: the call must refuse it and put the needed size, 180, in the
    // length.
    uint32_t len = 176;
    EXPECT_EQ(SANRPCGetStatistics(buf, &len), SANRPC_ERR_NOMEM);
    EXPECT_EQ(len, 180u);
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    client.read_opaque = false;
    const int64_t x = client.call(h, 1);
    ASSERT_TRUE(raw.wait_records(hs, 1));
    ASSERT_EQ(raw.send(hs, record(words({uint32_t(x), 1, 0, 0, 0, 0}))), 0);
    ASSERT_TRUE(client.wait_done(h, uint32_t(x)));
    // More room than needed. The length must come back as 180, and the filler from there on must
    // be untouched.
    len = 200;
    ASSERT_EQ(SANRPCGetStatistics(buf, &len), 0);
    EXPECT_EQ(len, 180u);
    auto word = [&](size_t at) {
        uint32_t v;
        memcpy(&v, buf + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), 180u);
    // The two words after the size are offsets: the RPC counters start at byte 16 and the
    // transport's record at 120.
    EXPECT_EQ(word(4), 16u);
    EXPECT_EQ(word(8), 120u);
    EXPECT_EQ(word(12), 0xEEEEEEEEu);  // not written
    // An exact 1 can be expected because a complete shutdown sets the counters to zero, so earlier
    // tests leave no trace. Each counter is a low word followed by its high word.
    EXPECT_EQ(word(16), 1u);           // calls sent
    EXPECT_EQ(word(20), 0u);
    EXPECT_EQ(word(24), 1u);   // replies matched
    EXPECT_EQ(word(32), 44u);  // call bytes: mark and ten words
    // The mark and the six words of the reply: 7 * 4 = 28.
    EXPECT_EQ(word(40), 28u);  // reply bytes
    for (size_t at = 48; at < 120; at += 4) EXPECT_EQ(word(at), 0u) << at;
    // The size of the transport's own record: 120 + 60 gives the full 180.
    EXPECT_EQ(word(120), 60u);  // the transport's record
    EXPECT_GE(word(128), 1u);   // packets sent
    EXPECT_EQ(word(180), 0xEEEEEEEEu);
}

TEST_F(sanrpc_client, ParametersApplyToConnectionsMadeAfterwards) {
    SIO_HANDLE hs_old = 0, hs_new = 0;
    // Opened before the change, so it must keep the larger packet size.
    SANRPC_HANDLE old_conn = open(&hs_old);
    ASSERT_NE(old_conn, 0u);
    RUDP_PARAMS before{};
    SANiiiOGetRudpParams(&before);
    SANRPC_PARAMS p{4000, -1, -1, -1, -1, -1};
    EXPECT_EQ(SANRPCSetParams(&p), 0);
    RUDP_PARAMS after{};
    SANiiiOGetRudpParams(&after);
    EXPECT_EQ(after.MaxPacketData, 4000u);
    // With this one field brought in line the two sets must be equal, which shows that -1 left the
    // other five as they were.
    before.MaxPacketData = 4000;
    EXPECT_EQ(memcmp(&before, &after, sizeof after), 0);
    SANRPC_HANDLE new_conn = open(&hs_new);
    ASSERT_NE(new_conn, 0u);
    const Bytes big = pattern(8000);
    client.read_opaque = false;
    ASSERT_GE(client.call(old_conn, 1, &big), 0);
    ASSERT_GE(client.call(new_conn, 1, &big), 0);
    ASSERT_TRUE(raw.wait_records(hs_old, 1));
    ASSERT_TRUE(raw.wait_records(hs_new, 1));
    std::lock_guard<std::mutex> lk(raw.w.m);
    // The mark, ten header words and the opaque's length word add 48 bytes to the 8000. Two
    // packets of 4000 cannot hold 8048 bytes, so the new connection needs a third.
    EXPECT_EQ(raw.conns[hs_old].lists, 1u);  // 8048 bytes in one packet
    EXPECT_EQ(raw.conns[hs_new].lists, 3u);  // packets of at most 4000
}

TEST_F(sanrpc_client, PendingCallsEndWithMinus1003BeforeTheDisconnectEvent) {
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    client.read_opaque = false;
    for (int i = 0; i < 3; ++i) ASSERT_GE(client.call(h, 1), 0);
    ASSERT_TRUE(raw.wait_records(hs, 3));
    SANiiiODisconnect(hs, 1);  // the server resets the connection
    ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
    std::vector<int> ev = client.event_list();
    ASSERT_GE(ev.size(), 4u);
    // Only the tail is compared, because request-sent events come earlier in the list. The three
    // parser calls, noted as 100 plus their error, must all stand before the disconnect.
    EXPECT_EQ(std::vector<int>(ev.end() - 4, ev.end()),
              (std::vector<int>{100 + SIO_ERR_CLOSING, 100 + SIO_ERR_CLOSING, 100 + SIO_ERR_CLOSING,
                                SANRPC_DISCONNECTED}));
    // Once the disconnect event has been delivered the handle is finished, and each entry point
    // must refuse it.
    EXPECT_EQ(SANRPCClientRequest(h, 1, nullptr, TestClient::parser, nullptr), SIO_ERR_BAD_HANDLE);
    EXPECT_EQ(SANRPCDisconnect(h, 0), SIO_ERR_BAD_HANDLE);
    EXPECT_EQ(SANRPCClientGetTransportHandle(h), SIO_ERR_BAD_HANDLE);
}

// Calls made while the session's authentication reply is awaited are held, then sent in order; a
// disconnect ends the ones still held with their request-sent event and their parser.
TEST_F(sanrpc_client, CallsHeldForTheSessionGoOutInOrderOrEndWithTheConnection) {
    client.read_opaque = false;
    for (bool release : {true, false}) {
        SCOPED_TRACE(release);
        SIO_HANDLE hs = 0;
        SANRPC_HANDLE h = open(&hs);
        ASSERT_NE(h, 0u);
        {
            SioCritsec cs;
            // Puts the session by hand into the state of waiting for an authentication reply, so
            // no real exchange is needed.
            sanrpc_client_conn(h)->Session.State = 4;
        }
        // Held calls still succeed and get their XIDs at once; only the sending is put off.
        const int64_t x1 = client.call(h, 1), x2 = client.call(h, 2);
        ASSERT_GE(x2, 0);
        {
            std::lock_guard<std::mutex> lk(raw.w.m);
            EXPECT_EQ(raw.conns[hs].lists, 0u);
        }
        if (!release) {
            EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
            ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
            EXPECT_EQ(client.result(h, uint32_t(x1)).err, SIO_ERR_CLOSING);
            EXPECT_EQ(client.result(h, uint32_t(x2)).err, SIO_ERR_CLOSING);
            std::vector<int> ev = client.event_list();
            // The calls never reached the wire, yet each must get this event, so a caller can
            // count on it for every request it made.
            EXPECT_EQ(std::count(ev.begin(), ev.end(), SANRPC_REQUEST_SENT), 2);
            // This is the last round, so the events need not be cleared.
            continue;
        }
        {
            // The exchange ends without keys (a keyed session would sign them), so they go as built.
            SioCritsec cs;
            ClntConn *c = sanrpc_client_conn(h);
            // The state has to change before the queue is sent, and both happen in one critical
            // section so that no other call can slip in between.
            c->Session.State = -1;
            sanrpc_client_send_queued(c);
        }
        ASSERT_TRUE(raw.wait_records(hs, 2));
        EXPECT_EQ(raw.records(hs)[0], call_body(uint32_t(x1), kProg, 3, 1));
        EXPECT_EQ(raw.records(hs)[1], call_body(uint32_t(x2), kProg, 3, 2));
        ASSERT_EQ(raw.send(hs, cat(record(words({uint32_t(x1), 1, 0, 0, 0, 0})),
                                   record(words({uint32_t(x2), 1, 0, 0, 0, 0})))),
                  0);
        // Waiting for the second reply is enough: the first one comes before it in the same send.
        ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
        EXPECT_EQ(client.result(h, uint32_t(x1)).err, 0);
        EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
        ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
        std::lock_guard<std::mutex> lk(client.w.m);
        client.events.clear();
    }
}

// Shutting down with a callback ends that callback's connections only.
TEST_F(sanrpc_client, ShutdownWithACallbackDisconnectsItsConnections) {
    SIO_HANDLE hs1 = 0, hs2 = 0;
    SANRPC_HANDLE a = open(&hs1), b = open(&hs2);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Static, because the callback below must be a plain function pointer and its lambda can
    // therefore capture nothing.
    static int other_events = 0;
    const sockaddr_in to = server();
    SANRPC_HANDLE c = 0;
    ASSERT_EQ(
        SANRPCClientCreateEx(
            0, &to, &c, kProg, 1, [](int type, void *) { other_events += type == 6; }, nullptr, nullptr),
        0);
    // The third connection must be up before the shutdown, or its survival would prove nothing.
    ASSERT_TRUE(eventually([&] { return accepted() == 3; }));
    EXPECT_EQ(SANRPC_Shutdown(TestClient::callback), 0);
    // Read without a wait: the shutdown returns only after it has waited for each of the two
    // disconnects.
    std::vector<int> ev = client.event_list();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), SANRPC_DISCONNECTED), 2);
    EXPECT_EQ(SANRPCClientGetTransportHandle(a), SIO_ERR_BAD_HANDLE);
    EXPECT_GT(SANRPCClientGetTransportHandle(c), 0);
    EXPECT_EQ(other_events, 0);
}

TEST_F(sanrpc_client, EntryPointsRefuseWhatTheyCannotUse) {
    SIO_HANDLE hs = 0;
    SANRPC_HANDLE h = open(&hs);
    ASSERT_NE(h, 0u);
    // A parser is required, as it is the only way a call reports its end.
    EXPECT_EQ(SANRPCClientRequest(h, 1, nullptr, nullptr, nullptr), SANRPC_ERR_INVALID);
    EXPECT_EQ(SANRPCClientRequest(h + 1000, 1, nullptr, TestClient::parser, nullptr), SIO_ERR_BAD_HANDLE);
    XDRPUT *x = SANRPCClientBeginXDR(h);
    ASSERT_NE(x, nullptr);
    // The lock taken by the first Begin is still held. The stream itself stays reachable through
    // GetArgPtr.
    EXPECT_EQ(SANRPCClientBeginXDR(h), nullptr);  // locked
    EXPECT_EQ(SANRPCClientGetArgPtr(h), x);
    EXPECT_EQ(SANRPCClientBeginXDR(h + 1000), nullptr);
    uint8_t a[16];
    // One byte less than a sockaddr_in takes; with 16 the address is given.
    uint32_t len = 15;
    EXPECT_EQ(SANRPCClientGetRemoteAddr(h, a, &len), -1);
    len = 16;
    EXPECT_EQ(SANRPCClientGetRemoteAddr(h, a, &len), 0);
    sockaddr_in s;
    memcpy(&s, a, sizeof s);
    EXPECT_EQ(s.sin_port, htons(port));
    EXPECT_GT(SANRPCClientGetTransportHandle(h), 0);
    EXPECT_EQ(SANRPCCancelConnect(h), SIO_ERR_NOT_CANCELLABLE);  // connected already
    EXPECT_EQ(SANRPCCancelConnect(h + 1000), SIO_ERR_BAD_HANDLE);
    const sockaddr_in to = server();
    // Preset to a value other than 0, so that the check at the end shows the failed create clears
    // it.
    SANRPC_HANDLE h2 = 99;
    EXPECT_EQ(SANRPCClientCreateEx(6, &to, &h2, kProg, 1, TestClient::callback, nullptr, nullptr),
              SIO_ERR_NOT_SUPPORTED);  // a protocol other than UDP
    EXPECT_EQ(h2, 0u);
}

}  // namespace
