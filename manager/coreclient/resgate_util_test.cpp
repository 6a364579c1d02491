// The core client's routines that send nothing: the flags, hex texts (against Python's
// bytes.fromhex), comparators, names, look-ups in an inquiry page list built in memory, the tuning
// arithmetic (against Python's decimal) and the thread-safe wrappers, also from two threads at once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mtwrap.h"
#include "resgate.h"
#include "resgate_lookup.h"
#include "resgate_settings.h"
#include "resgate_util.h"

namespace {

// The trailing space matters: python() appends the mode and the input file directly. The string is
// built during static initialisation, before any test runs.
const std::string kChecker = "python3 " + bvtest_source_dir() + "/manager/coreclient/resgate_check.py ";

// Gives each test its own system root and puts the process-wide flags back afterwards, since they
// would otherwise carry over from one test to the next.
class resgate_util : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void TearDown() override {
        // Clearing loading clears busy as well, so one call resets both.
        setResLoading(0);
        setRecoverTLE(0);
        // Must come last: setRecoverTLE sets offlineImport to 1 even when given 0, and FlagRules
        // expects to start from 0.
        offlineImport = 0;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // The checker's answer, one line per line of input.
    std::vector<std::string> python(const char *mode, const std::vector<std::string> &lines) {
        // The lines go through a file in the test's root, and its path is the checker's last
        // argument.
        std::string in;
        for (const std::string &l : lines) in += l + "\n";
        bvtest_write_file(root.sub("/tmp/check.in"), in);
        // Starts as a failure, so the check below passes only if the run really reported exit
        // status 0.
        int rc = -1;
        std::string out = bvtest_run(kChecker + mode + " " + root.sub("/tmp/check.in"), &rc);
        EXPECT_EQ(0, rc) << out;
        std::vector<std::string> answers;
        // Cuts the output at each newline. Text after the last newline is not taken as an answer.
        for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1)
            answers.push_back(out.substr(p, e - p));
        return answers;
    }
};

TEST_F(resgate_util, FlagRules) {
    setResBusy(1);
    EXPECT_EQ(1, isResBusy());
    // Busy does not imply loading. The reverse does hold, as the checks after setResLoading(1)
    // show.
    EXPECT_EQ(0, isResLoading());
    setResLoading(0);  // clearing loading clears busy too
    EXPECT_EQ(0, resBusy);
    EXPECT_EQ(0, loadingRes);
    EXPECT_EQ(0, isResBusy());
    setResLoading(1);
    EXPECT_EQ(1, isResBusy());
    EXPECT_EQ(1, isResLoading());
    setResBusy(0);
    EXPECT_EQ(1, isResBusy());  // loading alone keeps it busy

    EXPECT_EQ(0, offlineImport);
    setRecoverTLE(0);
    // The value passed was 0, yet offlineImport is now 1: the call itself sets it, whatever its
    // argument.
    EXPECT_EQ(1, offlineImport);
    EXPECT_EQ(0, doRecoverTLE());
    setRecoverTLE(7);
    EXPECT_EQ(7, doRecoverTLE());

    // dmut is the callers' lock: held, another thread cannot take it.
    EXPECT_EQ(0, lockDCache());
    int other = -1;
    // The attempt comes from a second thread because locking again on the owning thread would
    // depend on the mutex's type. The join makes reading the result safe, and EBUSY means nothing
    // was acquired that would need unlocking.
    std::thread([&] { other = pthread_mutex_trylock(&dmut); }).join();
    EXPECT_EQ(EBUSY, other);
    EXPECT_EQ(0, unlockDCache());
}

TEST_F(resgate_util, HexTexts) {
    struct Case {
        const char *text;
        int n;
        const char *bytes;
    } cases[] = {
        {"6C2BA2E8-2A4F-4B9B-8D55-4F1A7C7B2E10", 16, "6c2ba2e82a4f4b9b8d554f1a7c7b2e10"},
        {"6c2ba2e8-2a4f-4b9b-8d55-4f1a7c7b2e10", 16, "6c2ba2e82a4f4b9b8d554f1a7c7b2e10"},
        {"210000E08B123456", 8, "210000e08b123456"},
        {"--21-00-", 4, "21000000"},      // dashes where a byte starts; the rest zero
        {"2100", 8, "2100000000000000"},  // short text
        {"21x0aa", 3, "210000"},          // another character ends it
        {"21a", 3, "210000"},             // half a byte is not a byte
        {"2-1aa", 3, "000000"},           // a dash inside a byte ends it
        {"", 2, "0000"},
        {nullptr, 2, "0000"},
        {"ffff", 0, ""},
        {"ffffffff", 2, "ffff"},  // only n bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uint8_t out[32];
        // The 0xEE filling separates bytes the decoder set to 0 from bytes it never touched. The
        // largest n is 16, so out[n] always lies inside the buffer.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(out, memcpyHex(out, c.text, c.n));
        // Covers the zero filling too: for "21x0aa" with n = 3 only 21 is decoded, and the other
        // two bytes must read 00 instead of 0xEE.
        EXPECT_EQ(c.bytes, bvtest_hex(out, size_t(c.n)));
        EXPECT_EQ(0xEE, out[c.n]);  // nothing beyond n
        uint8_t again[32] = {};
        memcpy_hex(again, c.text, c.n);
        EXPECT_EQ(0, memcmp(out, again, size_t(c.n)));
    }
    EXPECT_EQ(nullptr, memcpyHex(nullptr, "00", 1));

    // The text ends right after a high digit: nothing past the terminator is read (ASan's bound).
    char *tail = static_cast<char *>(malloc(2));
    // The block holds just 'a' and its NUL, so a read of the second digit's successor would leave
    // the allocation.
    memcpy(tail, "a", 2);
    uint8_t one[2];
    memcpyHex(one, tail, 2);
    EXPECT_EQ("0000", bvtest_hex(one, 2));
    free(tail);

    // GUID and WWPN texts against Python's reading of the same texts.
    std::vector<std::string> texts = {"6C2BA2E8-2A4F-4B9B-8D55-4F1A7C7B2E10",
                                      "d3b7ffee-0001-0203-0405-060708090a0b",
                                      "00000000000000000000000000000000",
                                      "FFffFFff-ffFF-FfFf-fFfF-ffffffffffff",
                                      "210000e08b123456",
                                      "5006016044A0B3C5",
                                      "2101-00E0-8B65-4321"};
    std::vector<std::string> ours;
    for (const std::string &t : texts) {
        uint8_t out[16];
        // Dashes carry no data, so the byte count is half of what remains: (36 - 4) / 2 = 16 for a
        // dashed GUID, (19 - 3) / 2 = 8 for the dashed WWPN. The results never exceed the 16 bytes
        // of out.
        int n = int(t.size() - std::count(t.begin(), t.end(), '-')) / 2;
        memcpyHex(out, t.c_str(), n);
        ours.push_back(bvtest_hex(out, size_t(n)));
    }
    // Both lists keep the input order, so comparing them whole also catches a missing or extra
    // answer.
    EXPECT_EQ(python("hex", texts), ours);

    const uint8_t bytes[] = {0x00, 0xAB, 0x7f};
    char text[8];
    // With the buffer full of 'x', the string comparison succeeds only if the call wrote the NUL
    // itself. For n = 0 that NUL is all it writes.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(text, strcpyHexEncode(text, bytes, 2));
    EXPECT_STREQ("00ab", text);
    EXPECT_STREQ("", strcpyHexEncode(text, bytes, 0));
    EXPECT_EQ(nullptr, strcpyHexEncode(nullptr, bytes, 2));
    EXPECT_EQ(nullptr, strcpyHexEncode(text, nullptr, 2));
    char *dup = strdupHexEncode(bytes, 3);
    EXPECT_STREQ("00ab7f", dup);
    free(dup);
    EXPECT_EQ(nullptr, strdupHexEncode(nullptr, 3));
}

// Builds one alias path in the order host, channel, id, lun, then the group number. Fields not
// named stay zero.
DeviceAlias path(int h, int c, int i, int l, int group) {
    DeviceAlias a{};
    a.host = h, a.channel = c, a.id = i, a.lun = l, a.group_num = group;
    return a;
}

// For results whose size is not fixed, such as those of a text comparison, where only the
// direction can be tested.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST_F(resgate_util, Comparators) {
    int32_t vids[] = {5, 3, 2000000, -1, 3};
    qsort(vids, 5, sizeof vids[0], compareVID);
    EXPECT_EQ((std::vector<int32_t>{-1, 3, 3, 5, 2000000}), std::vector<int32_t>(vids, vids + 5));
    int32_t a = 7, b = 3, lo = INT32_MIN, hi = INT32_MAX;
    // Within the int range the exact difference is returned, 7 - 3 = 4, and not merely a sign.
    EXPECT_EQ(4, compareVID(&a, &b));
    EXPECT_EQ(-4, compareVID(&b, &a));
    // INT32_MIN - INT32_MAX does not fit an int and a wrapped result would have the wrong sign.
    // EXPECT_GT(0, x) reads as "x is negative", here and below.
    EXPECT_GT(0, compareVID(&lo, &hi));  // its sign, beyond the int range
    EXPECT_LT(0, compareVID(&hi, &lo));

    EXPECT_EQ(0, compareGUID("6C2BA2E8", "6c2ba2e8"));
    // By byte value 'a' (97) comes after 'B' (66), so a negative answer is possible only when case
    // is ignored.
    EXPECT_GT(0, compareHost("alpha", "BETA"));
    EXPECT_LT(0, compareHost("gamma", "BETA"));
    EXPECT_GT(0, compareHost(nullptr, "a"));
    EXPECT_EQ(0, compareHost(nullptr, nullptr));

    DeviceAlias p[4] = {path(1, 0, 0, 0, 2), path(1, 0, 1, 0, 1), path(2, 0, 0, 0, 3), path(2, 0, 1, 0, 1)};
    DeviceAlias *order[] = {&p[0], &p[1], &p[2], &p[3]};
    // The array holds pointers, so the comparator receives pointers to pointers. qsort does not
    // keep the order of equal elements, which is why only the group numbers are checked and not
    // which of the two group 1 paths comes first.
    qsort(order, 4, sizeof order[0], compareAliasGroup);
    EXPECT_EQ(1, order[0]->group_num);
    EXPECT_EQ(1, order[1]->group_num);
    EXPECT_EQ(2, order[2]->group_num);
    EXPECT_EQ(3, order[3]->group_num);

    DeviceAlias q[3] = {path(1, 0, 0, 0, 0), path(1, 0, 1, 0, 0), path(1, 0, 1, 4, 0)};
    // x and y have the same number of paths and differ in the last lun; z has one path more.
    // Together they reach the count difference (2 - 3 = -1, 0 - 3 = -3) and the path-by-path
    // comparison.
    DeviceAlias *x[] = {&q[0], &q[1]}, *y[] = {&q[0], &q[2]}, *z[] = {&q[0], &q[1], &q[2]};
    SCSIAliasing ax{2, x}, ay{2, y}, az{3, z}, empty{0, nullptr}, empty2{0, nullptr};
    EXPECT_EQ(0, cmpSCSIAliasing(&empty, &empty2));
    EXPECT_EQ(-1, cmpSCSIAliasing(&ax, &az));
    EXPECT_EQ(1, cmpSCSIAliasing(&az, &ax));
    EXPECT_EQ(-3, cmpSCSIAliasing(&empty, &az));
    EXPECT_EQ(0, cmpSCSIAliasing(&ax, &ax));
    EXPECT_EQ(-4, cmpSCSIAliasing(&ax, &ay));  // lun 0 against lun 4 on the second path
    EXPECT_EQ(-1, cmpSCSIAliasing(nullptr, &ax));
    EXPECT_EQ(-1, cmpSCSIAliasing(&ax, nullptr));

    // The merge import's disk list: GUID without regard to case, data set, sequence.
    DynamicDiskSegment s[5] = {};
    // The three keys pull apart: item 1 has sequence 0 but data set 1, so it must follow items 4,
    // 3 and 2 of data set 0, which rank by sequence 0, 1, 2. Item 0 has the highest GUID and comes
    // last.
    const char *guids[] = {"bbbb", "AAAA", "aaaa", "AAAA", "aaaa"};
    int sets[] = {0, 1, 0, 0, 0}, seqs[] = {1, 0, 2, 1, 0};
    PDevSegmentItem items[5];
    for (int i = 0; i < 5; ++i) {
        s[i].guid = const_cast<char *>(guids[i]);
        s[i].dataSet = sets[i];
        s[i].seqNo = seqs[i];
        // The physical device stays null, as this comparator orders by the segment's fields alone.
        items[i] = {&s[i], nullptr};
    }
    qsort(items, 5, sizeof items[0], compareDynamicDiskSegmentsPhysical);
    std::string got;
    // The pointer difference recovers each item's original index, so the sorted order reads as a
    // short text.
    for (const PDevSegmentItem &it : items) got += std::to_string(it.segment - s) + " ";
    EXPECT_EQ("4 3 2 1 0 ", got);

    // The table list: GUID, change-map items before sections, sections by sequence.
    VirtualDev va{}, vb{};
    va.guid = const_cast<char *>("Dev-A");
    vb.guid = const_cast<char *>("dev-b");
    UmapSegment umap{};
    PDevSection sec[3] = {};
    sec[0].seqNo = 2;
    sec[1].seqNo = 0;
    sec[2].seqNo = 1;
    VDevSegmentItem t_umap{&umap, nullptr, &va}, t0{nullptr, &sec[0], &va}, t1{nullptr, &sec[1], &va},
        t2{nullptr, &sec[2], &va}, tb{nullptr, &sec[1], &vb};
    EXPECT_EQ(-1, compareDynamicDiskSegmentsVirtual(&t_umap, &t1));  // -(0 + 1)
    EXPECT_EQ(3, compareDynamicDiskSegmentsVirtual(&t0, &t_umap));   // 2 + 1
    // Both are sections of the same device, so the result is the difference of their sequence
    // numbers, 2 - 1.
    EXPECT_EQ(1, compareDynamicDiskSegmentsVirtual(&t0, &t2));
    EXPECT_EQ(0, compareDynamicDiskSegmentsVirtual(&t_umap, &t_umap));
    // The sequences alone, 2 against 0, would give a positive result. The negative one shows that
    // the GUID decides first.
    EXPECT_EQ(-1, sign(compareDynamicDiskSegmentsVirtual(&t0, &tb)));
    // Starts out of order. Expected are the change-map item, the sections with sequence 0, 1 and 2
    // of Dev-A, and then the only item of dev-b.
    VDevSegmentItem table[] = {tb, t0, t2, t_umap, t1};
    qsort(table, 5, sizeof table[0], compareDynamicDiskSegmentsVirtual);
    EXPECT_EQ(&umap, table[0].umapSegment);
    EXPECT_EQ(&sec[1], table[1].section);
    EXPECT_EQ(&sec[2], table[2].section);
    EXPECT_EQ(&sec[0], table[3].section);
    EXPECT_EQ(&vb, table[4].vdev);
}

TEST_F(resgate_util, NamesAndNumbers) {
    char buf[CHARDEV_NAME_LEN];
    VirtualDev v{};
    v.id = 5;
    EXPECT_STREQ("/dev/bvdev/kbvdev5.tmp", getTempCharDevName(&v, buf));
    EXPECT_STREQ("/dev/bvdev/kbvdev5.tmp", getCharDevName(&v, buf));
    // An empty name counts as no name, so the temporary one is used again.
    v.charDevName = const_cast<char *>("");
    EXPECT_STREQ("/dev/bvdev/kbvdev5.tmp", getCharDevName(&v, buf));
    v.charDevName = const_cast<char *>("vtl-disk5");
    EXPECT_STREQ("/dev/bvdev/vtl-disk5", getCharDevName(&v, buf));
    // 256 characters fill the whole buffer before the directory and the NUL are added, so this
    // name cannot fit.
    std::string long_name(CHARDEV_NAME_LEN, 'n');
    // The names holding a slash and the two dot names would lead out of /dev/bvdev. They are
    // refused with null instead of being shortened or changed.
    for (const char *bad : {"../../etc/shadow", "a/b", "..", ".", long_name.c_str()}) {
        SCOPED_TRACE(bad);
        v.charDevName = const_cast<char *>(bad);
        EXPECT_EQ(nullptr, getCharDevName(&v, buf));
    }
    EXPECT_NE(std::string::npos, trace().find("is not a name in /dev/bvdev"));
    EXPECT_EQ(nullptr, getCharDevName(nullptr, buf));
    EXPECT_EQ(nullptr, getTempCharDevName(nullptr, buf));

    // The character driver's major: not found yet stays unknown, found is kept.
    EXPECT_EQ(-1, getBrevanCharDevMajor());
    // The test's root has no /proc/devices at first; errno 2 is that missing file.
    EXPECT_NE(std::string::npos, trace().find("open /proc/devices for major number errno = 2"));
    bvtest_write_file(root.sub("/proc/devices"), "Character devices:\n  1 mem\n 21 sg\n");
    // The file can be read now but has no matching line, which also gives -1. Both failing steps
    // have to come before the successful one, because a number once found stays for the rest of
    // the process.
    EXPECT_EQ(-1, getBrevanCharDevMajor());
    bvtest_write_file(root.sub("/proc/devices"), "Character devices:\n  1 mem\n231 dudizid\n 77 dudizid\n");
    // Two lines match and the first wins, 231 rather than 77.
    EXPECT_EQ(231, getBrevanCharDevMajor());
    unlink(root.sub("/proc/devices").c_str());
    // The file is gone, so this answer can only come from the kept number.
    EXPECT_EQ(231, getBrevanCharDevMajor());

    // Loaded devices, as the kernel stand-in marks them.
    bvtest_write_file(root.sub("/proc/brevan/7"), "");
    // The marker file alone decides: the descriptors -1 and 99 are no open ones and change
    // nothing.
    EXPECT_EQ(1, isVDevLoaded(7, -1));
    EXPECT_EQ(1, isVDevLoadedForDel(7, 99));
    EXPECT_EQ(0, isVDevLoaded(8, -1));
    EXPECT_EQ(0, isVDevLoaded(-7, -1));
    EXPECT_EQ(0, io_iscsi_health_check());
    EXPECT_EQ(0, dbkup_rm_log());

    // This server's configuration, by node name without regard to case.
    char node[256];
    ASSERT_EQ(0, getNodeName(node, sizeof node));
    // Upper case makes the name differ in bytes from what the system reports wherever it has
    // lower-case letters.
    for (char *c = node; *c; ++c) *c = char(toupper(*c));
    Tessel t{};
    t.name = node;
    EXPECT_EQ(1, isLocalTessel(&t));
    t.name = const_cast<char *>("some-other-server");
    EXPECT_EQ(0, isLocalTessel(&t));
    t.name = nullptr;
    EXPECT_EQ(0, isLocalTessel(&t));
    EXPECT_EQ(0, isLocalTessel(nullptr));
}

TEST_F(resgate_util, SecondsSinceBootAgreeWithTheKernel) {
    // The kernel's own count; no system root is involved.
    std::string uptime = bvtest_read_file("/proc/uptime");
    ASSERT_FALSE(uptime.empty());
    long stored = -1;
    long s = time_since_boot(&stored);
    EXPECT_EQ(s, stored);
    // The two readings are taken one after the other and the call drops fractions of a second, so
    // they may differ slightly. Two seconds leave room for that.
    EXPECT_NEAR(double(s), atof(uptime.c_str()), 2.0);
    EXPECT_NEAR(double(time_since_boot(nullptr)), double(s), 2.0);
}

TEST_F(resgate_util, RepositoryList) {
    // Needs a process in which nothing has been inserted yet, because the list is created by the
    // first insertion and remains after that.
    EXPECT_EQ(-1, remove_repository_list("vtl-a"));  // no list yet
    RepositoryHost e{};
    snprintf(e.host, sizeof e.host, "VTL-A");
    e.vid = 15;
    e.loaded = 1;
    ASSERT_EQ(0, add_repository_list(e));
    snprintf(e.host, sizeof e.host, "vtl-b");
    e.vid = 16;
    // The same variable is filled again for the second entry. The map stores entries by value, so
    // the first one is not affected.
    ASSERT_EQ(0, add_repository_list(e));
    // The test looks into the list directly and so has to hold its lock. It must let go before the
    // removals below, which take the lock themselves.
    pthread_mutex_lock(&rep_list_mut);
    ASSERT_NE(nullptr, repositoryList);
    EXPECT_EQ(2u, repositoryList->size());
    // The entry was inserted as "vtl-b"; at() finds it because the map's own ordering ignores
    // case.
    EXPECT_EQ(16, repositoryList->at("VTL-B").vid);
    pthread_mutex_unlock(&rep_list_mut);
    EXPECT_EQ(0, remove_repository_list("vtl-a"));  // without regard to case
    EXPECT_EQ(0, remove_repository_list("vtl-a"));  // gone: still 0
    // Longer than any host an entry can hold, so nothing matches, and that counts as success.
    EXPECT_EQ(0, remove_repository_list(std::string(400, 'x').c_str()));
    EXPECT_EQ(-1, remove_repository_list(nullptr));
    pthread_mutex_lock(&rep_list_mut);
    EXPECT_EQ(1u, repositoryList->size());
    EXPECT_EQ(1u, repositoryList->count("vtl-b"));
    pthread_mutex_unlock(&rep_list_mut);
}

// An inquiry page list whose page 00h lists 00h, 80h and 83h: supported pages 00 00 80 83, slots at
// 259, 514, 769 and 1024.
std::vector<uint8_t> page_list() {
    // Starting from zeros, only the bytes the look-ups read need to be set. Slots are 255 bytes
    // apart: 259, 514, 769, 1024.
    std::vector<uint8_t> l(umap_inq_list_size(4), 0);
    l[0] = 0xD3, l[1] = 0xB7, l[2] = 0x25, l[3] = 0xE8;
    l[4 + 4] = 31;  // standard data: 36 bytes
    l[4 + 8] = 'V';
    // Byte 3 is the number of page codes that follow, here three. The page is 3 + 4 = 7 bytes
    // long.
    const uint8_t page0[] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
    memcpy(&l[259], page0, sizeof page0);
    // Page 00h fills two slots: one for the page itself, and one because it also appears in its
    // own list.
    memcpy(&l[514], page0, sizeof page0);
    l[769 + 1] = 0x80, l[769 + 3] = 12;
    l[1024 + 1] = 0x83, l[1024 + 3] = 251;  // a page of 255 bytes
    return l;
}

TEST_F(resgate_util, InquiryPagesOfAPageListInMemory) {
    std::vector<uint8_t> list = page_list();
    // Checked first, since the fixed offsets used here and in page_list() are only valid for a
    // list of this size.
    ASSERT_EQ(1281u, list.size());
    uint8_t pages[UMAP_INQ_MAX_PAGES];
    int count = -1;
    ASSERT_EQ(0, ioGetUmapSupportedPages(list.data(), pages, &count));
    ASSERT_EQ(4, count);
    EXPECT_EQ("00008083", bvtest_hex(pages, 4));

    struct Case {
        int page;
        size_t slot;
        int length;
    } cases[] = {{-1, 4, 36}, {0, 259, 7}, {0x80, 769, 16}, {0x83, 1024, 255}};
    // The expected lengths follow from the length bytes: 31 + 5 = 36 for the standard data, and
    // for the pages 3 + 4 = 7, 12 + 4 = 16 and 251 + 4 = 255.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page);
        uint8_t buf[255];
        int length = 0;
        ASSERT_EQ(0, ioGetUmapInquiryPage(list.data(), c.page, buf, &length));
        EXPECT_EQ(c.length, length);
        // All 255 bytes of the slot are copied, whatever length is reported, so the caller's
        // buffer must always have that size.
        EXPECT_EQ(0, memcmp(buf, &list[c.slot], 255));
    }
    // The standard data's length byte may claim more than the slot holds.
    list[8] = 255;
    uint8_t buf[255];
    int length = 0;
    ASSERT_EQ(0, ioGetUmapInquiryPage(list.data(), -1, buf, &length));
    // The byte now claims 255 + 5 = 260 bytes, and the answer is held to the slot's 255.
    EXPECT_EQ(255, length);

    length = 0;
    memset(buf, 0xEE, sizeof buf);
    // 0xB0 is simply not listed. 256 and -2 do not fit a byte: cut to eight bits, 256 would turn
    // into page 00h and be found.
    for (int absent : {0xB0, 256, -2}) {
        EXPECT_EQ(-1, ioGetUmapInquiryPage(list.data(), absent, buf, &length));
        EXPECT_EQ(0, length);
        EXPECT_EQ(0xEE, buf[0]);
    }
    EXPECT_EQ(-1, ioGetUmapInquiryPage(nullptr, -1, buf, &length));
    count = 9;
    EXPECT_EQ(-1, ioGetUmapSupportedPages(nullptr, pages, &count));
    // For a null list the count is set to 0, so the earlier 9 does not survive. The page look-up
    // above, by contrast, leaves its length alone on failure.
    EXPECT_EQ(0, count);
    // A list whose page 00h lists nothing holds page 00h alone.
    std::vector<uint8_t> bare(umap_inq_list_size(1), 0);
    ASSERT_EQ(0, ioGetUmapSupportedPages(bare.data(), pages, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(-1, ioGetUmapInquiryPage(bare.data(), 0x80, buf, &length));
}

TEST_F(resgate_util, ImportLookUps) {
    // Size from the primary data set's sections; the mirror's do not count.
    PDevSection a{}, b{}, m{};
    // Two sections of 100 sectors each, with a gap between them. The size is their sum, 200, which
    // makes the last sector 199 and not 299.
    a.firstSector = 0, a.lastSector = 99;
    b.firstSector = 200, b.lastSector = 299;
    m.firstSector = 0, m.lastSector = 9999;
    // The null entry among the primary's sections must be passed over.
    PDevSection *primary_sections[] = {&a, nullptr, &b}, *mirror_sections[] = {&m};
    LocalDataSet mirror{2, 1, nullptr, 1, mirror_sections}, primary{1, 0, nullptr, 3, primary_sections};
    // The mirror stands first, so taking the first data set instead of looking for the primary
    // would give 9999.
    LocalDataSet *sets[] = {&mirror, &primary};
    VirtualDev v{};
    v.dataSetCount = 2;
    v.dataSets = sets;
    v.lastSector = 5;
    recalculateGeometry(&v);
    EXPECT_EQ(199, v.lastSector);
    primary.sectionCount = 0;
    recalculateGeometry(&v);
    // Without sections the last sector is 0, not the -1 that a total of 0 less one would give.
    EXPECT_EQ(0, v.lastSector);
    v.lastSector = 5;
    // Cuts the primary off the end of the array. The 5 set just before shows that the value is
    // really rewritten to 0.
    v.dataSetCount = 1;  // the mirror only
    recalculateGeometry(&v);
    EXPECT_EQ(0, v.lastSector);
    recalculateGeometry(nullptr);

    // The type recorded for a device on a physical device: the first valid one.
    DynamicDiskSegment s[3] = {};
    s[0].guid = const_cast<char *>("d3b7-1111");
    s[0].type = 4;  // its change-map segment
    s[1].guid = const_cast<char *>("d3b7-2222");
    s[1].type = 1;
    s[2].guid = const_cast<char *>("D3B7-1111");
    s[2].type = 15;
    DynamicDiskSegment *segs[] = {&s[0], nullptr, &s[1], &s[2]};
    PhysicalDev p{};
    p.segmentCount = 4;
    p.segments = segs;
    // The first entry with this GUID has type 4, which is not a valid resource type, so the search
    // goes on past the null entry to the upper-case twin with type 15.
    EXPECT_EQ(15, _xml_get_vdev_type_by_guid(&p, "d3b7-1111"));
    EXPECT_EQ(1, _xml_get_vdev_type_by_guid(&p, "D3B7-2222"));
    EXPECT_EQ(0, _xml_get_vdev_type_by_guid(&p, "d3b7-3333"));
    EXPECT_EQ(0, _xml_get_vdev_type_by_guid(nullptr, "d3b7-1111"));
    EXPECT_EQ(0, _xml_get_vdev_type_by_guid(&p, nullptr));
    EXPECT_EQ(0, _is_valid_res_type(0));
    EXPECT_EQ(0, _is_valid_res_type(4));
    EXPECT_EQ(1, _is_valid_res_type(15));

    // Stripe-set members carry exactly that GUID text.
    StripeMember m1{const_cast<char *>("aaaa-0001"), 0, 0}, m2{const_cast<char *>("aaaa-0002"), 0, 0};
    StripeMember *members[] = {&m1, &m2};
    StripeSet set{};
    set.memberCount = 2;
    set.members = members;
    // The null set comes first, so the member is found only if the search steps over it.
    StripeSet *stripes[] = {nullptr, &set};
    Tessel t{};
    t.stripeSetCount = 2;
    t.stripeSets = stripes;
    EXPECT_EQ(1, hasStripeElement(&t, "aaaa-0002"));
    // Case matters here, unlike in the GUID look-up by physical device above.
    EXPECT_EQ(0, hasStripeElement(&t, "AAAA-0002"));
    EXPECT_EQ(0, hasStripeElement(&t, "aaaa-0003"));
    EXPECT_EQ(0, hasStripeElement(nullptr, "aaaa-0002"));

    // The 9s show that both outputs are written: 0 and 0 for this configuration, -1 and -1 for a
    // null one. The last call shows that null outputs are accepted.
    int first = 9, second = 9;
    getNextBlockDevAddress(&t, &first, &second);
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    getNextBlockDevAddress(nullptr, &first, &second);
    EXPECT_EQ(-1, first);
    EXPECT_EQ(-1, second);
    getNextBlockDevAddress(&t, nullptr, nullptr);
}

TEST_F(resgate_util, ReplicationTuning) {
    // Row three worked through: 100 x 131072 x 50 / 100 x 50 / 1000 x 1.2 = 393216 bytes in
    // flight. Twice that over 65536 is 12, and over 1500 it is 524.288, truncated to 524. With
    // 10000, 500, 100 and unit 1 the commands would be 24000 and are cut to 64.
    struct Case {
        const char *speed;
        int latency, usage, unit;
        int cmds, window;
    } cases[] = {
        {"1000", 0, 100, 1500, 4, 600},  // the fixed pair
        {"1000", 10, 100, 65536, 48, 48}, {"100", 50, 50, 1500, 12, 524},
        {"100", 0, 100, 1500, 1, 1},  // nothing in flight: the lower bounds
        {"1000", 10, 100, 0, 48, 1},  // no window unit
        {"1000", 10, 100, -5, 48, 1},     {"10000", 500, 100, 1, 64, 32767},  // the upper bounds
        {"1000.7", 0, 100, 1500, 4, 600},  // the fixed pair reads the speed as an integer
        {"fast", 10, 100, 1500, 1, 1},     // an unreadable speed counts as 0
        {nullptr, 10, 100, 1500, 1, 1},   {"1e400", 10, 100, 1500, 64, 32767},  // extended precision holds it
        {"1e5000", 10, 100, 1500, 1, 1},                                        // beyond it: unreadable
        {"nan", 10, 100, 1500, 1, 1},     {"-100", 10, 100, 1500, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed ? c.speed : "(null)");
        ReplicationTuning t{};
        t.linkSpeed = const_cast<char *>(c.speed);
        t.linkLatency = c.latency;
        t.linkUsage = c.usage;
        t.windowUnit = c.unit;
        EXPECT_EQ(c.cmds, get_rep_cmdsout(&t));
        EXPECT_EQ(c.window, get_window_size(&t));
    }
    EXPECT_EQ(0, get_rep_cmdsout(nullptr));
    EXPECT_EQ(0, get_window_size(nullptr));
    // Below, above and inside the range 1..64: the first two land on the nearer bound, and the
    // third is returned as it is.
    EXPECT_EQ(1, set_boundry(-5, 1, 64));
    EXPECT_EQ(64, set_boundry(65, 1, 64));
    EXPECT_EQ(7, set_boundry(7, 1, 64));

    // A grid against exact decimal arithmetic.
    std::vector<std::string> in, ours;
    // 9 speeds x 9 latencies x 5 usages x 5 units make 2025 combinations. They are collected first
    // and checked by a single run of the checker instead of one per case.
    for (const char *speed : {"1", "10", "100", "155.52", "622", "1000", "2488.32", "10000", "0.5"})
        for (int latency : {0, 1, 5, 10, 25, 50, 100, 250, 1000})
            for (int usage : {1, 25, 50, 75, 100})
                for (int unit : {1, 512, 1500, 9000, 65536}) {
                    ReplicationTuning t{};
                    t.linkSpeed = const_cast<char *>(speed);
                    t.linkLatency = latency;
                    t.linkUsage = usage;
                    t.windowUnit = unit;
                    // One line holds speed, latency, usage and unit, and the answer holds commands
                    // and window: "1000 10 100 1500" belongs to "48 2097".
                    in.push_back(std::string(speed) + " " + std::to_string(latency) + " " +
                                 std::to_string(usage) + " " + std::to_string(unit));
                    ours.push_back(std::to_string(get_rep_cmdsout(&t)) + " " +
                                   std::to_string(get_window_size(&t)));
                }
    std::vector<std::string> theirs = python("tuning", in);
    // Fatal on purpose: the loop below indexes both lists with the same i.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << in[i];
}

TEST_F(resgate_util, ThreadSafeWrappers) {
    char ip[HOST_DOT_LEN];
    EXPECT_EQ(ip, getHostDotNotation("127.0.0.1", ip));
    EXPECT_STREQ("127.0.0.1", ip);
    // The system's resolver agrees on localhost.
    std::string getent = bvtest_output("getent ahostsv4 localhost");
    ASSERT_EQ(ip, getHostDotNotation("localhost", ip));
    // getent begins each line with the address and a blank, so a match at position 0 means that
    // its first address is ours.
    EXPECT_EQ(0u, getent.find(std::string(ip) + " ")) << getent;
    memset(ip, 'x', sizeof ip);
    EXPECT_EQ(nullptr, getHostDotNotation("no-such-host.invalid", ip));
    // Building the string with an explicit length compares every byte of the buffer, so a failed
    // look-up must clear all of it and not just write a leading NUL. The .invalid domain is
    // reserved and never resolves.
    EXPECT_EQ(std::string(HOST_DOT_LEN, '\0'), std::string(ip, HOST_DOT_LEN));
    memset(ip, 'x', sizeof ip);
    EXPECT_EQ(nullptr, getHostDotNotation(nullptr, ip));
    EXPECT_EQ(std::string(HOST_DOT_LEN, '\0'), std::string(ip, HOST_DOT_LEN));
    EXPECT_EQ(nullptr, getHostDotNotation("127.0.0.1", nullptr));

    struct tm when {};
    // Noon on 29 February 2024: years count from 1900 and months from 0. A tm_isdst of -1 leaves
    // daylight saving for the library to determine.
    when.tm_year = 124, when.tm_mon = 1, when.tm_mday = 29, when.tm_hour = 12, when.tm_isdst = -1;
    // mktime normalises the structure it is given, so it works on a copy and both calls start from
    // the same fields.
    struct tm copy = when;
    EXPECT_EQ(mktime(&copy), mktime_mt(&when));
    EXPECT_EQ(time_t(-1), mktime_mt(nullptr));

    FILE *f = popen_mt("echo wrapped", "r");
    ASSERT_NE(nullptr, f);
    char line[32] = "";
    EXPECT_NE(nullptr, fgets(line, sizeof line, f));
    // The wrapper returns an ordinary popen stream, which the caller closes with pclose; 0 is the
    // command's exit status.
    EXPECT_EQ(0, pclose(f));
    EXPECT_STREQ("wrapped\n", line);
    EXPECT_EQ(nullptr, popen_mt(nullptr, "r"));

    char err[STRERROR_MT_LEN];
    EXPECT_STREQ("Device or resource busy", strerror_mt(EBUSY, err));
    // A number without a system message gets this fixed text, and the caller's buffer is still
    // what holds it.
    EXPECT_STREQ("bad errno", strerror_mt(99999, err));

    // The resolver's lock is the process's: held, the wrapper waits for it.
    pthread_mutex_lock(&getHostMut);
    // Atomic because this thread reads it while the other may be writing.
    std::atomic<bool> resolved{false};
    std::thread t([&] {
        char b[HOST_DOT_LEN];
        getHostDotNotation("127.0.0.1", b);
        resolved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // As long as the lock is held the other thread cannot get through, so a slow machine cannot
    // make this fail. It is an EXPECT so that the unlock and join always run: destroying a thread
    // that was not joined would end the process.
    EXPECT_FALSE(resolved);
    pthread_mutex_unlock(&getHostMut);
    t.join();
    EXPECT_TRUE(resolved);
}

TEST_F(resgate_util, FlagsAndWrappersFromTwoThreads) {
    // Run under ThreadSanitizer: concurrent setters and wrappers race on nothing.
    auto work = [](int seed) {
        // The two seeds make the threads write opposite busy values in the same round, while
        // loading and recovery change at slower rhythms. What a reader sees depends on the
        // interleaving, so the values read are dropped.
        for (int i = 0; i < 200; ++i) {
            setResBusy((i + seed) & 1);
            setResLoading(i & 2);
            setRecoverTLE(i & 4);
            (void)isResBusy();
            (void)isResLoading();
            (void)doRecoverTLE();
            // The buffers belong to each thread, so a reported race would lie in the wrappers
            // themselves.
            char ip[HOST_DOT_LEN], err[STRERROR_MT_LEN];
            getHostDotNotation("127.0.0.1", ip);
            strerror_mt(i % 140, err);
            struct tm when {};
            when.tm_year = 100 + i % 50, when.tm_mday = 1 + i % 28, when.tm_isdst = -1;
            mktime_mt(&when);
            // Both threads pass through the same lock in every round; a missing unlock would leave
            // them hanging here.
            lockDCache();
            unlockDCache();
        }
        // Once per thread, outside the loop, because each call starts a process.
        FILE *f = popen_mt("true", "r");
        if (f) pclose(f);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // The one value that does not depend on which thread finished last: every setRecoverTLE call,
    // with zero or not, leaves it at 1.
    EXPECT_EQ(1, offlineImport);
}

}  // namespace
