// The small utilities: identifier and time texts, hexadecimal texts, heap copies, token look-up, the
// file copy and the tree removal.
#include <filesystem>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "file_util.h"
#include "hostfacts.h"
#include "record_util.h"

namespace {

class hostfacts_util : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // Reads the whole trace file each time, so a search also sees lines from earlier steps of the
    // same test. The steps therefore look for different texts.
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

TEST_F(hostfacts_util, GuidTextsOfOneSecondDifferByOne) {
    // The exact difference of 1 holds only when both calls read the same second. An attempt that
    // straddles a second boundary proves nothing and is repeated, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        time_t before = time(nullptr);
        char *a = gen_guid(), *b = gen_guid();
        time_t after = time(nullptr);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        long la = atol(a), lb = atol(b);
        // Converting back and comparing shows the text is a plain decimal number with no padding,
        // sign or trailing characters.
        EXPECT_EQ(std::to_string(la), a);
        EXPECT_LT(strlen(a), 37u);
        free(a);
        free(b);
        if (before != after) continue;  // a second went by between them: try again
        EXPECT_EQ(la + 1, lb);
        return;
    }
    FAIL() << "no two calls within one second";
}

TEST_F(hostfacts_util, GuidTextsOfTwoThreadsNeverMeet) {
    const int per = 2000;
    std::vector<long> a, b;
    // per is a const int with a constant value, so the lambda can use it without capturing it.
    // Each thread fills a vector of its own, so the only state they share is inside gen_guid.
    auto run = [](std::vector<long> *out) {
        for (int i = 0; i < per; ++i) {
            char *t = gen_guid();
            out->push_back(atol(t));
            free(t);
        }
    };
    std::thread t1(run, &a), t2(run, &b);
    t1.join();
    t2.join();
    std::set<long> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // A set drops duplicates, so one value handed out twice, within a thread or across both, would
    // leave fewer than 4000.
    EXPECT_EQ(size_t(2 * per), all.size());
}

TEST_F(hostfacts_util, TimestampIsTheLocalTimeOfDate) {
    char ts[32];
    // date runs first and gen_timestamp right after, so the two may fall into neighbouring
    // seconds. The check below therefore allows a distance of one second.
    std::string date = bvtest_output("date '+%Y/%m/%d %H:%M:%S.00'");
    int n = gen_timestamp(ts);
    // Ten characters of date, a blank, eight of time and ".00" make 22; the terminator is the 23rd
    // byte.
    EXPECT_EQ(22, n);
    EXPECT_EQ(size_t(n), strlen(ts));
    struct tm a {
    }, b{};
    ASSERT_NE(nullptr, strptime(ts, "%Y/%m/%d %H:%M:%S", &a)) << ts;
    ASSERT_NE(nullptr, strptime(date.c_str(), "%Y/%m/%d %H:%M:%S", &b)) << date;
    // strptime does not set the daylight saving field. With -1, mktime works it out for the given
    // date, the same way for both times.
    a.tm_isdst = b.tm_isdst = -1;
    EXPECT_LE(std::abs(difftime(mktime(&a), mktime(&b))), 1.0) << ts << " vs " << date;
    // Offset 19 is the first character after the seconds: 10 for the date, 1 blank, 8 for the
    // time.
    EXPECT_STREQ(".00", ts + 19);
}

TEST_F(hostfacts_util, HexTexts) {
    const unsigned char bytes[] = {0x00, 0x0a, 0xbc, 0xff};
    char out[16];
    // The filler makes every byte that is not written visible, so a missing terminator would show
    // as trailing z characters.
    memset(out, 'z', sizeof out);
    b2hstr(out, bytes, 4);
    EXPECT_STREQ("000abcff", out);
    // The buffer still holds the digits of the previous call, so an empty text proves that it was
    // cleared.
    b2hstr(out, bytes, 0);
    EXPECT_STREQ("", out);
    b2hstr(nullptr, bytes, 4);  // nothing to write into

    struct {
        int size;
        int want;
        // Four bytes need 9 characters, so 8 is the largest size refused and 9 the smallest
        // accepted. On refusal all nine z characters must survive; the terminator set at index 9
        // ends the text for the comparison.
        const char *text;  // what out holds afterwards
    } cases[] = {{8, 1, "zzzzzzzzz"}, {0, 1, "zzzzzzzzz"}, {9, 0, "000ABCFF"}, {16, 0, "000ABCFF"}};
    for (auto &c : cases) {
        memset(out, 'z', sizeof out);
        out[9] = '\0';
        EXPECT_EQ(c.want, bin2hex(c.size, out, 4, bytes)) << c.size;
        EXPECT_STREQ(c.text, out) << c.size;
    }
    // No bytes still need room for the terminator, so size 1 is just enough.
    EXPECT_EQ(0, bin2hex(1, out, 0, bytes));
    EXPECT_STREQ("", out);
}

TEST_F(hostfacts_util, HeapCopiesOfTextsAndNumbers) {
    char *s = mem2str("abc\0def", 5);
    ASSERT_NE(nullptr, s);
    // Length 5 takes in the zero inside the text and the d after it, so the copy goes by count and
    // not by terminator. The sixth byte compared is the terminator mem2str adds.
    EXPECT_EQ(0, memcmp(s, "abc\0d\0", 6));
    free(s);
    EXPECT_EQ(nullptr, mem2str("abc", 0));
    EXPECT_EQ(nullptr, mem2str(nullptr, 3));

    struct {
        void *(*fn)(void *, int *, const char *);
    } twins[] = {{str2mem2}, {str2mem3}};
    for (auto &t : twins) {
        // 99 is no possible answer here, so the checks show that the size really was stored, on
        // failure as well as on success.
        int size = 99;
        void *m = t.fn(nullptr, &size, "hello");
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(5, size);
        EXPECT_EQ(0, memcmp(m, "hello", 5));
        free(m);
        // size still holds 5 from the call above, so the 0 expected next must come from this call.
        EXPECT_EQ(nullptr, t.fn(nullptr, &size, ""));
        EXPECT_EQ(0, size);
        size = 99;
        EXPECT_EQ(nullptr, t.fn(nullptr, &size, nullptr));
        EXPECT_EQ(0, size);
    }
    void *m = str2mem("xy");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, memcmp(m, "xy", 2));
    free(m);
    EXPECT_EQ(nullptr, str2mem(""));

    int size = 0;
    void *i = int2mem(nullptr, &size, -2);
    ASSERT_NE(nullptr, i);
    EXPECT_EQ(4, size);
    int back;
    // Copied out bytewise and read as an int, which shows the buffer holds the number in host
    // order. A negative value checks that the sign survives too.
    memcpy(&back, i, 4);
    EXPECT_EQ(-2, back);
    free(i);

    char *args[3] = {strdup("a"), nullptr, strdup("c")};
    free_args(args, 3);  // the sanitizers see a leak or a double free
    free_args(nullptr, 2);
}

TEST_F(hostfacts_util, TokensAndTrailingParts) {
    struct {
        const char *text, *key, *want;  // want null: no value
    } cases[] = {
        {"a=\"1\" b=\"2\"", "b", "2"},
        {"a=\"1\" b=\"2\"", "a", "1"},
        {"a=\"1\" b=\"2\"", "c", nullptr},
        {"a=\"\" b=\"2\"", "a", ""},
        {"a=1 b=\"2\"", "a", nullptr},  // no quote after the equals sign
        {"a=\"1 b=\"2", "b", nullptr},  // b stands inside a's value
        {"a=\"unterminated", "a", nullptr},
        {"ab=\"1\" b=\"2\"", "b", "2"},  // the end of another key is not the key
        {"a=\"b\" b=\"2\"", "b", "2"},   // nor a value that reads like it
        {"x a=\"1\" a=\"2\"", "a", "1"},
        {"", "a", nullptr},
        {nullptr, "a", nullptr},
        {"a=\"1\"", nullptr, nullptr},
    };
    for (auto &c : cases) {
        char *v = get_token(c.text, c.key);
        if (c.want == nullptr)
            EXPECT_EQ(nullptr, v) << (c.text ? c.text : "null") << " / " << (c.key ? c.key : "null");
        else
            EXPECT_STREQ(c.want, v) << c.text << " / " << c.key;
        // Null results come here as well; free accepts them.
        free(v);
    }

    struct {
        void (*fn)(char *);
        const char *text, *want;
    } cuts[] = {
        {remove_trailing_space, "first second third", "first"},
        {remove_trailing_space, "tab\there", "tab"},
        {remove_trailing_space, "one", "one"},
        {remove_trailing_space, " lead", ""},
        {remove_trailing_newline, "line\nnext\n", "line"},
        {remove_trailing_newline, "no newline", "no newline"},
        {remove_trailing_newline, "with space \n", "with space "},
    };
    for (auto &c : cuts) {
        // The functions write into the text they are given, so the constant is copied into a
        // writable buffer first.
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.text);
        c.fn(buf);
        EXPECT_STREQ(c.want, buf) << c.text;
    }
    remove_trailing_space(nullptr);
    remove_trailing_newline(nullptr);
    EXPECT_EQ(0, check_san_env());
}

TEST_F(hostfacts_util, NameLookupGivesTheDottedAddress) {
    char out[16] = "junk";
    EXPECT_EQ(0, name_to_ip(out, "localhost"));
    EXPECT_STREQ("127.0.0.1", out);
    EXPECT_EQ(0, name_to_ip(out, "10.1.2.3"));
    EXPECT_STREQ("10.1.2.3", out);
    // Filled again so that the empty text below can only come from the failing call, which clears
    // the buffer and does not leave an old address in it.
    strcpy(out, "junk");
    EXPECT_EQ(-1, name_to_ip(out, nullptr));
    EXPECT_STREQ("", out);
    EXPECT_NE(std::string::npos, trace().find("cannot gethostbyname: "));
}

TEST_F(hostfacts_util, FileCopyMatchesByteForByte) {
    std::string src = root.sub("/var/src"), dst = root.sub("/var/dst");
    // An empty file, sizes on both sides of 256, and one far larger, so that off-by-one errors at
    // a block edge and lost blocks both show.
    for (size_t size : {0u, 255u, 256u, 257u, 100000u}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // i * 7 alone repeats every 256 bytes, and swapped or doubled blocks would go unnoticed.
        // Adding i / 256 shifts each block: byte 0 is 0, byte 256 is 1.
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 256);
        bvtest_write_file(src, bytes);
        // Removed so that the copy has to create the file. The 0600 checked below is then the mode
        // cp_file gives a new file, not one left from the previous size.
        unlink(dst.c_str());
        ASSERT_EQ(0, cp_file(dst.c_str(), src.c_str()));
        int rc = -1;
        bvtest_run("cmp '" + src + "' '" + dst + "'", &rc);
        EXPECT_EQ(0, rc);
        struct stat st;
        ASSERT_EQ(0, stat(dst.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    // A longer file is cut back to the copy.
    bvtest_write_file(dst, std::string(300000, 'x'));
    // src still holds the 100000 bytes of the last round, against 300000 in dst, so an untruncated
    // target would keep a tail of x.
    ASSERT_EQ(0, cp_file(dst.c_str(), src.c_str()));
    EXPECT_EQ(bvtest_read_file(src), bvtest_read_file(dst));

    EXPECT_EQ(-1, cp_file(dst.c_str(), root.sub("/var/none").c_str()));
    EXPECT_NE(std::string::npos, trace().find(" open errno = 2"));
    EXPECT_EQ(-1, cp_file(root.sub("/no/such/dir/dst").c_str(), src.c_str()));
    EXPECT_NE(std::string::npos, trace().find("creat errno = 2"));
    // Opening a folder for reading succeeds on Linux and only the read fails, with 21 (EISDIR).
    // This reaches the read failure after both files could be opened.
    EXPECT_EQ(-1, cp_file(dst.c_str(), root.sub("/var").c_str()));  // a folder cannot be read
    EXPECT_NE(std::string::npos, trace().find("read errno = 21"));
    // /dev/full accepts the open and fails each write with 28 (ENOSPC), which reaches the write
    // failure without filling a disk. src must not be empty for this.
    EXPECT_EQ(-1, cp_file("/dev/full", src.c_str()));
    EXPECT_NE(std::string::npos, trace().find("write errno = 28"));
    // Every path closed what it opened: no descriptor of this process names either file. (A count of
    // all descriptors is not stable: the runner's own come and go.)
    EXPECT_EQ(0, cp_file(dst.c_str(), src.c_str()));
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code form does not throw when a descriptor has gone by the time its link is
        // read. The target is then empty and matches neither path.
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        EXPECT_NE(src, target) << entry.path();
        EXPECT_NE(dst, target) << entry.path();
    }
}

TEST_F(hostfacts_util, TreeRemovalLeavesWhatLinksPointTo) {
    std::string tree = root.sub("/var/tree"), outside = root.sub("/var/outside");
    bvtest_write_file(outside + "/keep", "k");
    bvtest_write_file(tree + "/a/b/c/file", "x");
    bvtest_write_file(tree + "/top", "y");
    // One link to a folder and one to a file, both leading out of the tree. Following either
    // during the removal would reach outside/keep.
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/link").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep").c_str(), (tree + "/filelink").c_str()));
    ASSERT_EQ(0, chmod((tree + "/a/b").c_str(), 0500));  // a forced remove takes it all the same (as root)
    EXPECT_EQ(0, rm_dir(tree.c_str()));
    // find prints nothing on its standard output for a missing path, and its complaint is
    // discarded, so an empty text means the whole tree is gone.
    EXPECT_EQ("", bvtest_output("find '" + tree + "' 2>/dev/null"));
    // Both the folder and the file in it are still listed, so the links were removed as links.
    EXPECT_EQ(outside + "\n" + outside + "/keep\n", bvtest_output("find '" + outside + "' | sort"));
    EXPECT_EQ(0, rm_dir(tree.c_str()));  // already gone
    EXPECT_EQ(0, rm_dir(nullptr));
    std::string file = root.sub("/var/lone");
    bvtest_write_file(file, "z");
    // A plain file is taken as well, not only a folder.
    EXPECT_EQ(0, rm_dir(file.c_str()));
    EXPECT_NE(0, access(file.c_str(), F_OK));
}

}  // namespace
