// Cache and Emberfield requests against the configuration node's cache model and journal, and the
// binding bits of the dynamic configuration, on a private root.
#include <cerrno>
#include <sys/stat.h>

#include "bv_hex.h"
#include "kbv_cache.h"
#include "resgate_cache.h"
#include "resgate_testkit.h"

namespace {

// Drives the cache and Emberfield calls against a modelled configuration node and checks the bytes
// sent, the words copied back and the result codes. Each test starts from a dynamic configuration
// in which device 7 has mask 13, written under this node's name. Rules added to the model make
// chosen requests or the open fail, or give a prepared reply. The journal hands out what was
// recorded since it was last read, so steps within a test depend on when requests() was called
// before.
class resgate_cache : public ResgateCoreTest {
  protected:
    void SetUp() override {
        ResgateCoreTest::SetUp();
        ASSERT_EQ(0, getNodeName(nodeName, sizeof nodeName));
        // The path and the XML both carry the node name, so it has to be known before the file is
        // written.
        dyn_path = root.sub("/usr/local/brevan/etc/") + nodeName + "/brevan.dat";
        // 13 is 8 + 4 + 1: both service bits are set, and bit 1 belongs to neither service, so it
        // shows that a binding leaves foreign bits alone.
        bvtest_write_file(dyn_path, std::string("<DynamicInfo name=\"") + nodeName +
                                        "\"><SANResources><VirtualDev id=\"7\" accessibleMask=\"13\"/>"
                                        "<VirtualDev id=\"0\"/></SANResources></DynamicInfo>");
    }
    // Reads the file, so changes held in memory do not show here.
    uint32_t mask(int vid) { return accessible_mask(dyn_path, vid); }
    std::vector<kbvconf_jrec> requests() { return node(); }
    static W words(const std::vector<uint8_t> &b, size_t n) { return le_words(b, n); }
    char nodeName[256];
    std::string dyn_path;
};

TEST_F(resgate_cache, BindingsKeepTheirBitInTheDynamicConfiguration) {
    // Success clears the cache bit (4) of the device.
    EXPECT_EQ(0, cioSetupResource(7, 2000007, 1, -1));
    auto r = requests();
    ASSERT_EQ(1u, r.size());
    // The word carries the record size 0x0c = 12 and the request number 0x10 = 16.
    EXPECT_EQ(0x400c0010ul, r[0].word);
    EXPECT_EQ((W{2000007, 7, 1}), words(r[0].sent_bytes, 3));
    // 13 without the cache bit 4.
    EXPECT_EQ(9u, mask(7));
    EXPECT_NE(std::string::npos, bvtest_read_file(kbv_cache_file()).find("cache 7 2000007 1"));

    // The rows build on each other, since the mask carries over from one to the next: it enters as
    // 9, stays 9 without a cache VID, and becomes 13 once a cache binding with a VID fails. The
    // Emberfield bit 8 is already set by then.
    struct Case {
        const char *what;
        int (*fn)(int, int, int, int);
        int resource;
        int result;
        uint32_t mask;
    } cases[] = {
        {"cache, no cache VID", cioSetupResource, 0, -16, 9},  // left untouched
        {"cache", cioSetupResource, 2000007, -16, 13},
        {"emberfield", efioSetupResource, 3000007, -66, 13},
    };
    for (auto &k : cases) {
        // A count of 1 uses the rule up on the next request, so later calls succeed again.
        ASSERT_EQ(0, kbvconf_rule_add(std::string("request ") + (k.fn == cioSetupResource ? "16" : "66") +
                                      " errno EIO count 1"));
        EXPECT_EQ(k.result, k.fn(7, k.resource, 0, -1)) << k.what;
        EXPECT_EQ(k.mask, mask(7)) << k.what;
    }
    EXPECT_EQ(0, efioSetupResource(7, 3000007, 0, -1));
    // 13 without the Emberfield bit 8; the cache bit is still set from the failed row.
    EXPECT_EQ(5u, mask(7));
    // Same size as the cache binding, with request number 0x42 = 66.
    EXPECT_EQ(0x400c0042ul, requests().back().word);

    // A dynamic configuration the caller holds is changed in memory only.
    DynamicInfo *d = readDynamicInfo(dyn_path.c_str());
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, kbvconf_rule_add("request 66 errno EIO count 1"));
    // The configuration was read with mask 5. The failure adds 8 for 13, and the cache binding
    // after it takes away 4 for 9.
    EXPECT_EQ(-66, efioSetupResourceDelayDXML(7, 3000007, 0, -1, d));
    EXPECT_EQ(13u, getDIVirtualDev(d, 7)->accessibleMask);
    EXPECT_EQ(0, cioSetupResourceDelayDXML(7, 2000007, 0, -1, d));
    EXPECT_EQ(9u, getDIVirtualDev(d, 7)->accessibleMask);
    freeDynamicInfo(d);
    // The file still has the mask from before the two calls.
    EXPECT_EQ(5u, mask(7));

    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    // The node cannot be opened, so the result is -1 and not the -16 of a refused request.
    EXPECT_EQ(-1, cioSetupResource(7, 2000007, 0, -1));
}

TEST_F(resgate_cache, CacheControlCommandsAndTheirFailures) {
    // Actions 6 and 2 both travel as command 6, and since the answered command is not 1, both come
    // back as action 0.
    struct Case {
        int action;
        uint32_t command;
        int answered;
        uint32_t failure;
    } cases[] = {{0, 0, 0, 0x80310111}, {1, 1, 1, 0x80310110}, {6, 6, 0, 0x80310112}, {2, 6, 0, 0x80310112}};
    for (auto &k : cases) {
        // The -1 filling makes the check of answers[7] prove that the eighth word was copied.
        int action = k.action, answers[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        EXPECT_EQ(0, _cioCacheControl(7, &action, answers, -1)) << k.action;
        EXPECT_EQ(k.answered, action) << k.action;
        EXPECT_EQ(0, answers[7]);
        auto r = requests();
        ASSERT_EQ(1u, r.size());
        // Size 0x38 = 56 and request number 0x11 = 17.
        EXPECT_EQ(0xc0380011ul, r[0].word);
        EXPECT_EQ((W{7, k.command}), words(r[0].sent_bytes, 2)) << k.action;
        ASSERT_EQ(0, kbvconf_rule_add("request 17 errno ENODEV count 1"));
        // The successful call has overwritten action, for instance 6 with 0, so it is set again to
        // get the failure code of this row.
        action = k.action;
        EXPECT_EQ(k.failure, uint32_t(cioCacheControl(7, &action, answers, -1))) << k.action;
        ASSERT_EQ(0, kbvconf_rule_add("request 17 errno EIO count 1"));
        EXPECT_EQ(0x80310116u, uint32_t(cioCacheControl(7, &action, answers, -1))) << k.action;
        // Throws away the two failed requests; otherwise the next round would find more than one
        // in the journal.
        requests();
    }

    int params[4] = {11, 12, 13, 14};
    EXPECT_EQ(0, cioCacheSetParam(7, params, -1));
    auto r = requests();
    // Words 2 to 5 stay zero, and the parameters begin at word 6.
    EXPECT_EQ((W{7, 9, 0, 0, 0, 0, 11, 12, 13, 14}), words(r[0].sent_bytes, 10));
    EXPECT_EQ(11, params[0]);
    EXPECT_EQ(0, cioPurgeMemberGuid(7, "0011223344556677-8899aabbccddeeff", -1));
    r = requests();
    EXPECT_EQ(10u, load_le32(&r[0].sent_bytes[4]));
    // The dash in the GUID text leaves no trace in the 16 bytes.
    EXPECT_EQ("00112233445566778899aabbccddeeff", bv_hex_encode(&r[0].sent_bytes[40], 16));
    EXPECT_EQ(0, cioPurgeMemberGuid(7, nullptr, -1));
    EXPECT_EQ(std::string(32, '0'), bv_hex_encode(&requests()[0].sent_bytes[40], 16));
    // One rule serves both calls below: parameters report the failure code of command 0, purges
    // that of command 1.
    ASSERT_EQ(0, kbvconf_rule_add("request 17 errno ENODEV count 2"));
    EXPECT_EQ(0x80310111u, uint32_t(cioCacheSetParam(7, params, -1)));
    EXPECT_EQ(0x80310110u, uint32_t(cioPurgeMemberGuid(7, nullptr, -1)));
}

TEST_F(resgate_cache, EmberfieldStateAndParameters) {
    int params[4] = {1, 2, 3, 4}, answers[7];
    uint64_t values[2];
    int action = 0;  // on, with the parameters
    EXPECT_EQ(0, efioEmberfieldParameters(7, &action, params, answers, values, -1));
    EXPECT_EQ(1, action);
    auto r = requests();
    ASSERT_EQ(1u, r.size());
    // Size 0x40 = 64 and request number 0x43 = 67.
    EXPECT_EQ(0xc0400043ul, r[0].word);
    // Flags 0x1f, then state 1 for action 0, then the four parameters from word 3.
    EXPECT_EQ((W{7, 0x1f, 1, 1, 2, 3, 4, 0}), words(r[0].sent_bytes, 8));

    // Another action sends no parameter words and answers the state the core keeps.
    action = 2;
    EXPECT_EQ(0, efioEmberfieldPolicy(7, &action, params, answers, -1));
    EXPECT_EQ(1, action);
    EXPECT_EQ((W{7, 0, 0, 0, 0, 0, 0}), words(requests()[0].sent_bytes, 7));
    action = 1;  // off
    int three[3];
    EXPECT_EQ(0, efioEmberfieldControl(7, &action, three, -1));
    EXPECT_EQ(0, action);
    // Flag 1 and state 0: the control call changes the state without touching the parameters.
    EXPECT_EQ((W{7, 1, 0, 0}), words(requests()[0].sent_bytes, 4));

    // A 64-bit answer, low word first.
    uint8_t reply[64] = {};
    // Word 11 holds 9 and is answers[4], as answers begin at word 7. Words 12 to 15 hold 2, 3, 4
    // and 5, which form the two 64-bit values.
    const uint32_t replyWords[16] = {7, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 2, 3, 4, 5};
    for (int i = 0; i < 16; ++i) store_le32(reply + 4 * i, replyWords[i]);
    ASSERT_EQ(0, kbvconf_rule_add("request 67 reply " + bv_hex_encode(reply, 64) + " count 1"));
    action = 0;
    EXPECT_EQ(0, efioEmberfieldParameters(7, &action, params, answers, values, -1));
    EXPECT_EQ(1, action);
    EXPECT_EQ(9, answers[4]);
    EXPECT_EQ((uint64_t(3) << 32) | 2, values[0]);
    EXPECT_EQ((uint64_t(5) << 32) | 4, values[1]);

    // The parameter call reports one code for any action, while the control call tells off, on and
    // other apart; EIO overrides both.
    struct Case {
        int action;
        int errnoValue;
        uint32_t parameters, control;
    } cases[] = {{0, ENODEV, 0x80310123, 0x80310122}, {1, ENODEV, 0x80310123, 0x80310121},
                 {3, ENODEV, 0x80310123, 0x80310123}, {0, EIO, 0x80310120, 0x80310120}};
    for (auto &k : cases) {
        std::string rule = std::string("request 67 errno ") + (k.errnoValue == EIO ? "EIO" : "ENODEV") + " count 2";
        ASSERT_EQ(0, kbvconf_rule_add(rule));
        action = k.action;
        EXPECT_EQ(k.parameters, uint32_t(efioEmberfieldParameters(7, &action, params, answers, values, -1)));
        action = k.action;
        EXPECT_EQ(k.control, uint32_t(efioEmberfieldControl(7, &action, three, -1))) << k.action;
    }
}

TEST_F(resgate_cache, TheBlockListComesInWindowsInOrder) {
    std::string store;
    // 1031 is 2 x 512 + 7, so the walk needs two full windows and a partial one.
    for (int i = 0; i < 1031; ++i) {
        uint8_t e[48] = {};
        store_le32(e, uint32_t(i));
        e[15] = 0xAB;
        e[16] = 0xCD;  // past the 16 bytes handed on
        store += "block 7 " + bv_hex_encode(e, 48) + "\n";
    }
    bvtest_write_file(kbv_cache_file(), store);
    chmod(kbv_cache_file().c_str(), 0600);
    EmberfieldInfoList list{};
    EXPECT_EQ(0, efioGetInfoList(7, &list, -1));
    ASSERT_EQ(1031, list.count);
    bool ordered = true;
    // The number in the first word proves the order, and byte 15 proves that the last of the 16
    // bytes came along.
    for (int i = 0; i < list.count; ++i)
        ordered &= load_le32(list.entries + 16 * i) == uint32_t(i) && list.entries[16 * i + 15] == 0xAB;
    EXPECT_TRUE(ordered);
    // The structure is used again below with the freed pointer still in it, which works because
    // efioGetInfoList resets both fields before anything else.
    free(list.entries);
    auto r = requests();
    ASSERT_EQ(3u, r.size());
    W cursors, counts, next;
    for (auto &q : r) {
        // The size 24592 is 0x6010; combined with the read-write bits 0xc000 it gives the upper
        // half 0xe010. The low byte 0x44 is request 68.
        EXPECT_EQ(0xe0100144ul, q.word);
        EXPECT_EQ(512u, load_le32(&q.sent_bytes[8]));
        cursors.push_back(load_le32(&q.sent_bytes[4]));
        counts.push_back(load_le32(&q.answered_bytes[8]));
        next.push_back(load_le32(&q.answered_bytes[12]));
    }
    EXPECT_EQ((W{0, 512, 1024}), cursors);
    EXPECT_EQ((W{512, 512, 7}), counts);
    // Each answered cursor is the one sent in the following round, and 0 ends the walk.
    EXPECT_EQ((W{512, 1024, 0}), next);

    // A failed round leaves the list empty.
    ASSERT_EQ(0, kbvconf_rule_add("request 68 errno EIO count 1"));
    EXPECT_EQ(-68, efioGetInfoList(7, &list, -1));
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(nullptr, list.entries);
    // A device without blocks is a success with an empty list, not a failure.
    EXPECT_EQ(0, efioGetInfoList(8, &list, -1));  // no list
    EXPECT_EQ(0, list.count);
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, efioGetInfoList(7, &list, -1));
}

}  // namespace
