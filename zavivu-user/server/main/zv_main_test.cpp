// Management entry, control-FIFO commands and device pages, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "evtmgr.h"
#include "memmgr.h"
#include "mgt_fifo.h"
#include "sanrpc_server.h"
#include "tle_module.h"
#include "tracelog.h"
#include "vdev.h"
#include "vdev_diag.h"
#include "mgt_vdev.h"
#include "zavivucntl.h"
#include "zavivuipc.h"
#include "vdev_exec.h"
#include "zv_main.h"

namespace {

// Each test gets a fresh fixture object, so root exists before SetUp runs and is destroyed only
// after TearDown. The settings and flags the tests change are process globals and outlive it: a
// test that needs a known value has to set it itself.
class ZvMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tlog_reopen();
        set_tlog_level(0);
        // The stop flag outlives a test. Left above zero, as after TLECleanupModule, it would make
        // both command callbacks answer -995 in whichever test runs next.
        atomic_set(&gShutDownInitiated, 0);
    }
    void TearDown() override { atomic_set(&gShutDownInitiated, 0); }
    // Reads the whole file anew on each call. A string kept from it does not grow, so it has to be
    // taken after the commands whose lines are searched for.
    std::string trace() { return bvtest_read_file(tlog_path()); }
    BvTestSysroot root;
};

// Follows a function code through the callbacks: the null check comes first, then the stop flag,
// then the choice by range. The order of the calls matters, because the stop at the end shuts off
// both callbacks.
TEST_F(ZvMainTest, CallbacksRefuseNullStopAndBadCodes) {
    EXPECT_EQ(-22, processZAVIVUCmd(nullptr));
    EXPECT_EQ(-22, processTLECmd(nullptr));
    // 0 is the first code below the valid range. It and -5 are turned away by mgtcmd_callback
    // itself with -1, before either handler is called.
    EXPECT_EQ(-1, mgtcmd_callback(0, nullptr, 0));
    EXPECT_EQ(-1, mgtcmd_callback(-5, nullptr, 0));
    EXPECT_NE(std::string::npos, trace().find("mgtcmd_callback, Invalid cmd -5"));
    // Codes above 99 reach the emulation, never the registry of codes 1 to 99, with their length.
    EXPECT_EQ(-25, mgtcmd_callback(109, nullptr, 0));
    // The length of 0 has to arrive unchanged for the emulation to complain that it expected 4.
    // The trace line checked next proves that it did.
    EXPECT_EQ(-22, mgtcmd_callback(105, nullptr, 0));
    EXPECT_NE(std::string::npos, trace().find("TLEioctl 105: record length 0, expected 4"));
    EXPECT_EQ(103, ioctl_vtltest(100, nullptr, 0));
    ioctllib_msg m{};
    // One message goes through both callbacks. For processZAVIVUCmd, 102 is above 99 and ends in
    // TLEioctl, giving -22; processTLECmd hands the same code to TLEMgmtCmdHandler, giving 138.
    // The number alone does not select the handler.
    m.function_code = 102;
    EXPECT_EQ(-22, processZAVIVUCmd(&m));
    EXPECT_EQ(138, processTLECmd(&m));
    // The cleanup raises gShutDownInitiated, so the two calls that gave -22 and 138 now stop at
    // the flag with -995. It must stay after every check that expects a command to be dispatched.
    TLECleanupModule();
    EXPECT_EQ(-995, processZAVIVUCmd(&m));
    EXPECT_EQ(-995, processTLECmd(&m));
}

TEST_F(ZvMainTest, TuningValuesAndTheirLimits) {
    // What the transport holds after each line: a refused line changes nothing, an accepted one only
    // its own field.
    enum Field { kNone, kWindow, kRtoMax };
    // The rows sit on both sides of each limit: 4 and 86401 around the accepted 5 to 86400, 0 and
    // 32768 around 1 to 32767. Timeouts are given in seconds and held in milliseconds, so 5
    // becomes 5000.
    struct {
        const char *line;
        Field field;
        uint32_t value;
    } cases[] = {
        {"transport-timeout 4", kNone, 0},         {"transport-timeout 86401", kNone, 0},
        {"transport-timeout 5", kRtoMax, 5000},    {"transport-timeout=86400", kRtoMax, 86400000},
        {"window-size 0", kNone, 0},               {"window-size 32768", kNone, 0},
        {"window-size 1", kWindow, 1},             {"window-size 32767", kWindow, 32767},
    };
    for (auto &c : cases) {
        RUDP_PARAMS before{}, after{};
        SANiiiOGetRudpParams(&before);
        zavivucntl_command(c.line);
        SANiiiOGetRudpParams(&after);
        // The snapshot taken before the line is turned into the expected result by patching the
        // one field the row names. With kNone it stays as it was, so the six comparisons catch a
        // missing change as well as a stray one.
        if (c.field == kWindow) before.WindowSize = c.value;
        if (c.field == kRtoMax) before.RtoMax = c.value;
        EXPECT_EQ(before.MaxPacketData, after.MaxPacketData) << c.line;
        EXPECT_EQ(before.MaxCumulativeAck, after.MaxCumulativeAck) << c.line;
        EXPECT_EQ(before.CumulativeAckTimeout, after.CumulativeAckTimeout) << c.line;
        EXPECT_EQ(before.WindowSize, after.WindowSize) << c.line;
        EXPECT_EQ(before.Rto, after.Rto) << c.line;
        EXPECT_EQ(before.RtoMax, after.RtoMax) << c.line;
    }
    // The last accepted timeout, 86400 seconds, also reached the replication side as 86400000 ms;
    // the window-size rows after it left that alone. A direct call with -3 must fail without
    // touching it.
    EXPECT_EQ(86400000, replication_timeout_val.load());
    EXPECT_EQ(-22, set_rudp_transport_timeout(-3));
    EXPECT_EQ(86400000, replication_timeout_val.load());

    zavivucntl_command("replication-cmdsout 64");
    EXPECT_EQ(64, replication_cmdsout.load());
    zavivucntl_command("replication-cmdsout 100");  // beyond the limit the command's message names
    EXPECT_EQ(64, replication_cmdsout.load());
    zavivucntl_command("replication-microscan 1");
    EXPECT_EQ(1, replication_microscan.load());
    zavivucntl_command("replication-microscan 2");
    EXPECT_EQ(1, replication_microscan.load());
    EXPECT_NE(std::string::npos, trace().find("Invalid replication-microscan value 2 (0 or 1)"));
}

// Sends lines as an operator might type them: with "=" or a space, with trailing blanks, without
// digits, with unknown words. Settings are read back directly, and messages from one copy of the
// trace taken after the last of these lines.
TEST_F(ZvMainTest, KeywordsPrefixesAndArguments) {
    zavivucntl_command("debug=5");
    EXPECT_EQ(5, get_tlog_level());
    // The flag follows the level: 5 turns it on and 3 turns it off again, so the switch lies
    // somewhere between them.
    EXPECT_EQ(1, TracelogOnFlag.load());
    zavivucntl_command("debug=3");
    EXPECT_EQ(3, get_tlog_level());
    EXPECT_EQ(0, TracelogOnFlag.load());
    set_tlog_level(0);
    zavivucntl_command("mgttimeout=30");
    EXPECT_EQ(30, giMgtPipeTimeout.load());
    // The 3 is taken as the separator, which leaves "0" to be read as the number; hence 0 and not
    // 30.
    zavivucntl_command("mgttimeout30");  // the character after the keyword is skipped
    EXPECT_EQ(0, giMgtPipeTimeout.load());
    zavivucntl_command("mgttimeout 180 \t\r");
    EXPECT_EQ(180, giMgtPipeTimeout.load());
    zavivucntl_command("tlestacksize=junk");  // no digits read as 0
    EXPECT_EQ(0, giTLEThrdStackSize.load());
    giTLEThrdStackSize = 65536;
    // The starting value is whatever the process holds at this point, so it is saved and compared
    // instead of assuming a number.
    int sim = int(simulate_pause_timeout);
    zavivucntl_command("simulate_pause_timeout 2");
    EXPECT_EQ(sim, int(simulate_pause_timeout));
    zavivucntl_command("simulate_pause_timeout -1");
    EXPECT_EQ(sim, int(simulate_pause_timeout));
    zavivucntl_command("io_pause_timeout 7");
    EXPECT_EQ(7, IO_CMD_PAUSE_TIMEOUT.load());
    zavivucntl_command("pausevdev=-1");
    zavivucntl_command("resumevdev=-4");
    zavivucntl_command("foo");
    // A line of blanks is dropped before the received command is logged; the search for an empty
    // quoted command below must therefore find nothing.
    zavivucntl_command("   ");
    std::string t = trace();
    EXPECT_NE(std::string::npos, t.find("invalid vdev id -1"));
    EXPECT_NE(std::string::npos, t.find("invalid vdev id -4"));
    EXPECT_NE(std::string::npos, t.find("Rcv'd cmd 'foo': size 3\n"));
    EXPECT_NE(std::string::npos, t.find("Unknown command."));
    EXPECT_NE(std::string::npos, t.find("Invalid simulate_pause_timeout value"));
    EXPECT_EQ(std::string::npos, t.find("Rcv'd cmd ''"));

    int exits = 0;
    // The hook is a plain function pointer, so the lambda cannot capture exits. It reaches the
    // local through this static pointer, which is valid only while the test body runs.
    static int *counter;
    counter = &exits;
    void (*saved)() = zavivucntl_exit_fn;
    zavivucntl_exit_fn = [] { ++*counter; };
    // The keyword matches as a prefix: "exitfoo" calls the hook and the shorter "exi" does not, so
    // the count is 1. The real hook is put back before the check.
    zavivucntl_command("exitfoo");
    zavivucntl_command("exi");
    zavivucntl_exit_fn = saved;
    EXPECT_EQ(1, exits);
}

// Numbers that do not fit the setting are refused whole, never wrapped into another value (several
// of these would have landed on an accepted one: 2^32 + 5 on 5, 2^32 + 3 on device 3).
TEST_F(ZvMainTest, OutOfRangeNumbersAreRefusedAndChangeNothing) {
    // Every row starts from the same baseline, so a refused row expects the baseline value back.
    // The pause timeout is also kept multiplied by 100: 21474836 gives 2147483600, which fits an
    // int, while 21474837 would give 2147483700, which does not.
    struct {
        const char *line;
        // The settings have different types. Widening each to long long keeps a mask of 4294967295
        // positive, so it is not confused with -1.
        std::function<long long()> field;
        long long after;  // the field's value after the line
        bool refused;
    } cases[] = {
        {"io_pause_timeout 2147483647", [] { return IO_CMD_PAUSE_TIMEOUT.load(); }, 60, true},
        {"io_pause_timeout 21474837", [] { return IO_CMD_PAUSE_TIMEOUT_IN_MS.load(); }, 6000, true},
        {"io_pause_timeout -1", [] { return IO_CMD_PAUSE_TIMEOUT.load(); }, 60, true},
        {"io_pause_timeout 21474836", [] { return IO_CMD_PAUSE_TIMEOUT_IN_MS.load(); }, 2147483600, false},
        {"debug=99999999999", [] { return get_tlog_level(); }, 0, true},
        {"mask=4294967296", [] { return tlog_mask.load(); }, 7, true},
        {"mask=4294967295", [] { return tlog_mask.load(); }, 0xFFFFFFFF, false},
        {"mask=-1", [] { return tlog_mask.load(); }, 0xFFFFFFFF, false},
        {"tlestacksize=-1", [] { return giTLEThrdStackSize.load(); }, 65536, true},
        {"tlestacksize=2147483648", [] { return giTLEThrdStackSize.load(); }, 65536, true},
        {"mgttimeout 9999999999", [] { return giMgtPipeTimeout.load(); }, 180, true},
        {"replication-cmdsout 2147483648", [] { return replication_cmdsout.load(); }, 4, true},
        // Within int, outside the setting's own range.
        {"debug=-1", [] { return get_tlog_level(); }, 0, true},
        {"debug=-2147483648", [] { return get_tlog_level(); }, 0, true},
        {"debug=0", [] { return get_tlog_level(); }, 0, false},
        {"mgttimeout -5", [] { return giMgtPipeTimeout.load(); }, 180, true},
        {"mgttimeout 0", [] { return giMgtPipeTimeout.load(); }, 0, false},
        {"replication-cmdsout -1", [] { return replication_cmdsout.load(); }, 4, true},
        {"replication-cmdsout 65", [] { return replication_cmdsout.load(); }, 4, true},
        {"replication-cmdsout 0", [] { return replication_cmdsout.load(); }, 0, false},
        {"tlestacksize=100", [] { return giTLEThrdStackSize.load(); }, 65536, true},
        {"tlestacksize=0", [] { return giTLEThrdStackSize.load(); }, 0, false},
        {"transport-timeout -1", [] { return replication_timeout_val.load(); }, 60000, false},
        {"replication-microscan 4294967297", [] { return replication_microscan.load(); }, 0, true},
        {"simulate_pause_timeout 4294967296", [] { return simulate_pause_timeout.load(); }, 0, true},
        {"transport-timeout 4294967301", [] { return replication_timeout_val.load(); }, 60000, true},
        {"window-size 4294967297",
         [] {
             RUDP_PARAMS p{};
             SANiiiOGetRudpParams(&p);
             return p.WindowSize;
         },
         -1, true},
    };
    ASSERT_EQ(0, qln_memmgr_init());
    ASSERT_EQ(0, brevan_rdev_startup());
    // Device 3 has to exist, or a wrapped 2^32 + 3 would find no device and the pause check at the
    // end would prove nothing.
    brevan_vDevice *d = new_vdev(3);
    ASSERT_NE(nullptr, d);
    for (auto &c : cases) {
        IO_CMD_PAUSE_TIMEOUT = 60;
        IO_CMD_PAUSE_TIMEOUT_IN_MS = 6000;
        set_tlog_level(0);
        set_tlog_mask(7);
        giTLEThrdStackSize = 65536;
        giMgtPipeTimeout = 180;
        replication_cmdsout = 4;
        replication_microscan = 0;
        simulate_pause_timeout = 0;
        replication_timeout_val = 60000;
        // The transport's window has no baseline here. It is read just before the line, and an
        // expected value of -1 in the table means "still that window".
        long long window = -1;
        if (std::string(c.line).rfind("window-size", 0) == 0) {
            RUDP_PARAMS p{};
            SANiiiOGetRudpParams(&p);
            window = p.WindowSize;
        }
        // Clears out what earlier rows traced, so a refusal found below can only come from this
        // row.
        tlog_reopen();
        unlink(tlog_path().c_str());
        zavivucntl_command(c.line);
        EXPECT_EQ(c.field(), c.after == -1 ? window : c.after) << c.line;
        // The message quotes at most 32 characters of the line. The simulate_pause_timeout row has
        // 33 and loses its last digit; shorter lines are quoted whole.
        std::string refusal =
            "Invalid/overflow command ignored: '" + std::string(c.line).substr(0, 32) + "'...";
        // Compared in both directions: an accepted line that also logs a refusal fails too.
        EXPECT_EQ(c.refused, trace().find(refusal) != std::string::npos) << c.line;
    }
    // Neither device 3 (2^32 + 3) nor any other is paused or shown.
    zavivucntl_command("pausevdev=4294967299");
    zavivucntl_command("vdev=2147483648");
    EXPECT_EQ(0, d->exec_paused.load());
    EXPECT_EQ(std::string::npos, trace().find("Display vdev"));
    IO_CMD_PAUSE_TIMEOUT = 60;
    IO_CMD_PAUSE_TIMEOUT_IN_MS = 6000;
    // The loop leaves the mask at 7, which would still filter the trace of later tests.
    set_tlog_mask(~0u);
    free_vdev(3);
    brevan_rdev_cleanup();
    qln_memmgr_deinit();
}

// "inqdata" reaches the device's inquiry data; a VID or page outside its range is refused whole (2^32 + 3
// would otherwise land on device 3).
TEST_F(ZvMainTest, InqdataLineSetsThePageOrIsRefused) {
    ASSERT_EQ(0, qln_memmgr_init());
    ASSERT_EQ(0, brevan_rdev_startup());
    brevan_vDevice *d = new_vdev(3);
    ASSERT_NE(nullptr, d);
    // The line gives device, page and data in that order; the sixteen hex digits are stored as
    // eight bytes.
    zavivucntl_command("inqdata 3 128 0080000455534552");
    uint8_t *page = locate_inqdata_page(d, 128);
    ASSERT_NE(nullptr, page);
    // The page starts with a zero byte, so it is compared by length; a string comparison would end
    // at once.
    EXPECT_EQ(0, memcmp(page, "\x00\x80\x00\x04USER", 8));
    // One fault per line: a device number beyond 32 bits, a page just above 255, a negative page,
    // and a device that is not a number.
    const char *refused[] = {"inqdata 4294967299 128 00800000", "inqdata 3 256 00800000", "inqdata 3 -2 00",
                             "inqdata x 128 00"};
    for (const char *line : refused) {
        tlog_reopen();
        unlink(tlog_path().c_str());
        zavivucntl_command(line);
        EXPECT_NE(std::string::npos,
                  trace().find("Invalid/overflow command ignored: '" + std::string(line).substr(0, 32) + "'..."))
            << line;
    }
    // The first refused line also names page 128, so a wrapped device number would have
    // overwritten these bytes.
    EXPECT_EQ(0, memcmp(locate_inqdata_page(d, 128), "\x00\x80\x00\x04USER", 8));
    zavivucntl_command("inqdata 3 128");  // the page alone removes it
    EXPECT_EQ(nullptr, locate_inqdata_record(d, 128));
    free_vdev(3);
    brevan_rdev_cleanup();
    qln_memmgr_deinit();
}

// A FIFO path planted as a link to a file of the victim's is replaced, never followed.
TEST_F(ZvMainTest, ControlFifoIsPrivateAndNotFollowed) {
    std::string victim = root.sub("/etc/victim");
    {
        FILE *f = fopen(victim.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("keep", f);
        fclose(f);
    }
    std::string fifo = root.sub("/tmp/.zavivucntl");
    // The link is in place before the reader opens the path, so the open has to deal with an
    // existing name that leads elsewhere.
    ASSERT_EQ(0, symlink(victim.c_str(), fifo.c_str()));
    mgt_fifo_reader r;
    ASSERT_EQ(0, mgt_fifo_reader_open(&r, fifo.c_str()));
    struct stat st;
    // lstat describes the name itself. stat would follow a link left in place and report on its
    // target.
    ASSERT_EQ(0, lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("keep", bvtest_read_file(victim));
    mgt_fifo_reader_close(&r);
}

// Fills in a device by hand, formats its page in both forms, then drives pause, resume and display
// through control lines. Start-up goes memory manager, event manager, devices, and the end undoes
// it in reverse.
TEST_F(ZvMainTest, DevicePages) {
    ASSERT_EQ(0, qln_memmgr_init());
    ASSERT_EQ(0, qln_startup_evtmgr());  // a resume runs on the event thread
    ASSERT_EQ(0, brevan_rdev_startup());
    brevan_vDevice *d = new_vdev(3);
    ASSERT_NE(nullptr, d);
    d->devType = 0;
    // Points into the device itself, so clearing it further down loses no memory.
    d->entry_dev = &d->dev.dev;
    d->dev.dev.nblk = 2048;
    d->dev.dev.blksize = 512;
    // The field is set to 5120 and the page prints 5: formatting divides by 1024.
    d->dev.dev.kbWritten = 5 << 10;
    char page[VDEV_PAGE_SIZE];
    format_vdev_proc_page(d, page, sizeof page);
    std::string p(page);
    // Position 0 means the page begins with this line, not merely contains it.
    EXPECT_EQ(0u, p.find("VDev ID:        3 (direct) Minor: 0 WCE 0\n"));
    EXPECT_EQ(std::string::npos, p.find("Inquiry:"));
    EXPECT_NE(std::string::npos, p.find("Size:          2048\n"));
    EXPECT_NE(std::string::npos, p.find("KB Written:     5\n"));
    d->devType = 1;
    // Without an entry device the formatter must still produce a page: it reports the device as
    // missing and leaves out the pending commands.
    d->entry_dev = nullptr;
    format_vdev_proc_page(d, page, sizeof page);
    p = page;
    EXPECT_NE(std::string::npos, p.find("(virtual)"));
    EXPECT_NE(std::string::npos, p.find("Inquiry:        \n"));
    EXPECT_NE(std::string::npos, p.find("Device is missing or deleted."));
    EXPECT_EQ(std::string::npos, p.find("Cmd Pending"));
    // A small buffer is never overrun.
    char small[40];
    // The result must stay below the buffer size even though the full page is longer, so it cannot
    // be the length the text would have had.
    EXPECT_LT(format_vdev_proc_page(d, small, sizeof small), 40);

    zavivucntl_command("vdev=99");
    zavivucntl_command("pausevdev=3");
    EXPECT_EQ(1, d->exec_paused.load());
    zavivucntl_command("resumevdev=3");
    // The flag is read as soon as the command returns, so the test relies on the event thread
    // having finished the resume by then.
    EXPECT_EQ(0, d->exec_paused.load());
    zavivucntl_command("vdevs");
    std::string t = trace();
    size_t at = t.find("Cant locate vdev=99\n");
    ASSERT_NE(std::string::npos, at);
    EXPECT_NE(std::string::npos, t.find("Paused vdev 3"));
    EXPECT_NE(std::string::npos, t.find("Resumed vdev 3"));
    EXPECT_NE(std::string::npos, t.find("Displaying all vdevs"));
    EXPECT_NE(std::string::npos, t.find("Displaying vdev 3"));
    free_vdev(3);
    brevan_rdev_cleanup();
    qln_shutdown_evtmgr();
    qln_memmgr_deinit();
}

}  // namespace
