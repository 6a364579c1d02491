// The recording core: as a program answering the mgtcmd tool by its rules, and as a library in this
// process with a model, a rules file read afresh, delays on the clock seam, the sender's status FIFO,
// the withheld secret and code 100's envelope. Its journal is read back by the Python reader too.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "brevan_mgt_records.h"
#include "bv_clock.h"
#include "bv_hex.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink_table.h"
#include "fake_core.h"
#include "tle_ioctl_req.h"

namespace {

// The reader's records in the Python reader's canonical form.
std::string canonical(const std::vector<fake_core_jrec> &recs) {
    // Looks at the journaled text, since a record of "-" and an empty one would both decode to no
    // bytes.
    auto b = [](const std::string &field, const std::vector<uint8_t> &v) {
        return field == "-" ? std::string("-") : bv_hex_encode(v.data(), v.size());
    };
    std::string out;
    for (const fake_core_jrec &j : recs) {
        // The tests compare this text whole with the Python reader's output, so field order and
        // spelling must match it exactly.
        out += j.kind + " t=" + std::to_string(j.time_us) + " pid=" + std::to_string(j.pid) +
               " code=" + std::to_string(j.code) + " len=" + std::to_string(j.len) +
               " result=" + std::to_string(j.result) + " fifo=" + j.fifo +
               " sent=" + b(j.sent, j.sent_bytes) + " withheld=" + std::to_string(j.withheld) +
               " answered=" + b(j.answered, j.answered_bytes) + " sub=" + std::to_string(j.sub) +
               " sub_sent=" + b(j.sub_sent, j.sub_sent_bytes) +
               " sub_answered=" + b(j.sub_answered, j.sub_answered_bytes) + "\n";
    }
    return out;
}

class fake_core : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // root is a member and so already constructed when this runs; the trace is reopened with the
    // test's own system root in place.
    void SetUp() override { tlog_reopen(); }
    std::vector<fake_core_jrec> journal() const {
        std::vector<fake_core_jrec> j;
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(0, fake_core_journal_read(&j));
        return j;
    }
    std::string journal_file() const { return root.sub("/var/lib/fake-core/journal"); }
    std::string python_reads() const {
        int rc = 0;
        std::string out = bvtest_run(std::string("python3 ") + JOURNAL_CHECKER + " " + journal_file(), &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    void write_rules(const std::string &text, mode_t mode = 0600) const {
        std::string p = root.sub("/var/lib/fake-core/rules");
        // Written beside the real file and renamed over it, so a core reading at that moment finds
        // the old rules or the new ones, not half a file. The mode is set by chmod before the
        // rename because the umask could strip the write bits that the 0666 case needs.
        bvtest_write_file(p + ".new", text);
        chmod((p + ".new").c_str(), mode);
        rename((p + ".new").c_str(), p.c_str());
    }
};

// The program, its stop and its output.
struct CoreProcess {
    // Stays or becomes -1 when the pipe or fork fails, when the program does not report ready, and
    // after stop; tests check it before going on.
    pid_t pid = -1;
    explicit CoreProcess(const std::vector<std::string> &rules) {
        // The constructor returns only once the program has printed "ready" through this pipe or
        // has failed to, so commands can be sent straight after it.
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<std::string> argv = {FAKE_CORE_TOOL};
            for (const std::string &r : rules) argv.insert(argv.end(), {"--rule", r});
            std::vector<char *> a;
            // The pointers are taken only after argv is complete, since a growing vector would
            // move its strings.
            for (std::string &s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // inherited from the test process.
            _exit(127);
        }
        // With the parent's write end still open, the read below would block forever if the child
        // died without writing.
        close(out[1]);
        char ready[6] = {0};
        // The six bytes carry no terminating zero, hence memcmp. End of file or a short read
        // counts as a failed start.
        if (read(out[0], ready, 6) != 6 || memcmp(ready, "ready\n", 6) != 0) stop();
        close(out[0]);
    }
    // Returns the raw wait status: 0 means the program caught SIGTERM and exited with 0, while
    // death by the signal would give a nonzero value. Clearing pid makes the destructor's second
    // call do nothing.
    int stop() {
        int st = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &st, 0);
            pid = -1;
        }
        return st;
    }
    ~CoreProcess() { stop(); }
};

TEST_F(fake_core, TheProgramAnswersByItsRulesAndJournalsEveryCommand) {
    // The second rule builds its answer from two pieces: eight bytes at offset 0 and four at
    // offset 8, which together fill the 12-byte record sent below.
    CoreProcess core({"code 3: -22", "code 43: bytes 0020000003000000 bytes 00010000 at 8"});
    ASSERT_GT(core.pid, 0);
    int rc = 0;
    std::string out = bvtest_run(std::string(MGTCMD_TOOL) + " 3 05000000", &rc);
    EXPECT_EQ("result -22\nerrno 22\nrecord 05000000\nmgtcmd: code 3 answered -22 (EINVAL)\n", out);
    out = bvtest_run(std::string(MGTCMD_TOOL) + " 43 000000000000000000000000", &rc);
    EXPECT_EQ("result 0\nerrno 0\nrecord 002000000300000000010000\n", out);
    out = bvtest_run(std::string(MGTCMD_TOOL) + " 35 01000000", &rc);  // no rule: 0, the record as sent
    EXPECT_EQ("result 0\nerrno 0\nrecord 01000000\n", out);
    EXPECT_EQ(0, core.stop());

    std::vector<fake_core_jrec> j = journal();
    ASSERT_EQ(3u, j.size());
    EXPECT_EQ("cmd", j[0].kind);
    EXPECT_EQ(3, j[0].code);
    EXPECT_EQ(4, j[0].len);
    EXPECT_EQ("05000000", j[0].sent);
    EXPECT_EQ(-22, j[0].result);
    EXPECT_EQ("", j[0].fifo);
    EXPECT_EQ(-1, j[0].sub);
    EXPECT_EQ("000000000000000000000000", j[1].sent);
    EXPECT_EQ("002000000300000000010000", j[1].answered);
    EXPECT_EQ(35, j[2].code);
    EXPECT_EQ(0, j[2].result);
    // The journal names the serving process, here the child, not the test that ran the client
    // tool.
    EXPECT_NE(getpid(), j[0].pid);
    EXPECT_EQ(canonical(j), python_reads());
    std::string user = bvtest_output("id -un");
    // The newline printed by id has to go, as the name is set in the middle of the expected text.
    user.erase(user.find_last_not_of('\n') + 1);
    EXPECT_EQ("700 " + user + "\n600 " + user + "\n",
              bvtest_output("stat -c '%a %U' " + root.sub("/var/lib/fake-core") + " " + journal_file()));
}

TEST_F(fake_core, RefusesToStandInForARealServer) {
    int rc = 0;
    // The variable is removed for the child only, so the fixture's root cannot reach it. Exit
    // status 1 is a refused start; a bad rule gives 2.
    std::string out = bvtest_run(std::string("env -u BVROOT ") + FAKE_CORE_TOOL, &rc);
    EXPECT_EQ(1, rc) << out;
    EXPECT_NE(std::string::npos, out.find("needs a private system root")) << out;
    out = bvtest_run(std::string("env BVROOT=/ ") + FAKE_CORE_TOOL, &rc);
    EXPECT_EQ(1, rc) << out;
    // system answers a wait status with the exit code in its second byte: 512 >> 8 is 2.
    EXPECT_EQ(2, system((std::string(FAKE_CORE_TOOL) + " --rule 'code x: 1' 2>/dev/null").c_str()) >> 8);
}

int model_calls = 0;
// Writes five bytes without looking at the length, so callers must send a record at least that
// long.
int model15(ioctllib_msg *m) {
    ++model_calls;
    memcpy(m->buffer, "model", 5);
    return 3;
}

TEST_F(fake_core, RulesComeBeforeModelsAndAreReadAfreshForEveryCommand) {
    ASSERT_EQ(0, fake_core_register(15, model15));
    // The lambda is a different function, so it is refused; the 3 answered below shows that
    // model15 stayed.
    EXPECT_EQ(-1, fake_core_register(15, [](ioctllib_msg *) { return 0; }));
    ASSERT_EQ(0, fake_core_start());
    std::vector<uint8_t> rec(636, 0);
    EXPECT_EQ(3, exec_mgtcmd(15, rec.data(), int(rec.size())));
    EXPECT_EQ(0, memcmp(rec.data(), "model", 5));
    EXPECT_EQ(1, model_calls);

    // The file's rules come first; a line that cannot be read is reported with its place.
    ASSERT_EQ(0, fake_core_rule("code 15: -5"));
    write_rules("# scripted\ncode 15 -7\ncode 15: -19 bytes 0a\n");
    // Cleared so that ENODEV, which is 19, can only come from the call below.
    errno = 0;
    EXPECT_EQ(-19, exec_mgtcmd(15, rec.data(), int(rec.size())));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(0x0a, rec[0]);
    std::string trace = bvtest_read_file(tlog_path());
    EXPECT_NE(std::string::npos, trace.find(root.sub("/var/lib/fake-core/rules") + ":2: a rule begins with"))
        << trace;
    // With the file empty, the in-memory rule is reached again and answers -5.
    write_rules("");
    EXPECT_EQ(-5, exec_mgtcmd(15, rec.data(), int(rec.size())));
    // A rules file that others may write is not used.
    write_rules("code 15: 99\n", 0666);
    // Had the writable file been obeyed, the answer would be 99.
    EXPECT_EQ(-5, exec_mgtcmd(15, rec.data(), int(rec.size())));
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("group or others may write it"));
    // Still one call: each command since the first met a rule, so the model was not asked.
    EXPECT_EQ(1, model_calls);

    // A delay waits on the clock seam.
    BvTestClock clock;
    write_rules("code 18: 0 delay 250\n");
    // Written by the thread and read here, hence atomic; -999 is a value no rule in this test
    // gives.
    std::atomic<int> result{-999};
    uint32_t level = 2;
    // exec_mgtcmd blocks until it is answered, so it needs a thread of its own while this one
    // moves the clock.
    std::thread t([&] { result = exec_mgtcmd(18, &level, 4); });
    // The delay must already be waiting before time moves, or it would start counting from the
    // advanced clock and not end.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // 250 ms are 250000 microseconds: this stops one short, and the next step of 1 completes the
    // delay.
    clock.advance_us(249999);
    EXPECT_EQ(-999, result.load());
    clock.advance_us(1);
    t.join();
    EXPECT_EQ(0, result.load());
    fake_core_stop();

    // Each line breaks one thing: code zero, a missing colon, an odd hex digit, a missing offset,
    // a delay that is no number, an unknown kind and an unknown action.
    for (const char *bad : {"code 0: 1", "code 3", "code 3: bytes 0", "code 3: bytes 00 at",
                            "code 3: delay x", "core 3: 1", "code 3: please"})
        EXPECT_EQ(-EINVAL, fake_core_rule(bad)) << bad;
    EXPECT_EQ(canonical(journal()), python_reads());
}

TEST_F(fake_core, TheSendersFifoIsNamedAndTheSecretWithheld) {
    ASSERT_EQ(0, fake_core_start());
    // Has to come before the commands, which then carry the FIFO's name; the journal keeps only
    // its last path component.
    ASSERT_EQ(0, init_mgtstatus("/tmp/.bv/.qsresgate4242"));
    // Zeroed so that the bytes after each copied string are known and the hex can be compared
    // exactly.
    ioctl_replication_info r{};
    r.vdev_id = 7;
    memcpy(r.szIPAddress, "10.0.0.9", 8);
    r.port_number = 11577;
    memcpy(r.szClientName, "node-a", 6);
    const char secret[] = "a-replication-secret-never-to-be-seen-in-a-log!";
    // 47 characters and the terminating zero, 48 bytes in all.
    memcpy(r.szShareSecret, secret, 48);
    r.trigger_type = 4;
    for (int code : {26, 34, 38}) EXPECT_EQ(0, exec_mgtcmd(code, &r, sizeof r)) << code;
    // Sends only the first four bytes under a code without a secret, to show that nothing is
    // withheld there.
    EXPECT_EQ(0, exec_mgtcmd(35, &r, 4));
    cleanup_mgtstatus("/tmp/.bv/.qsresgate4242");
    fake_core_stop();

    std::vector<fake_core_jrec> j = journal();
    ASSERT_EQ(4u, j.size());
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(".qsresgate4242", j[i].fifo);
        EXPECT_EQ(48u, j[i].withheld);
        // The secret occupies bytes 89 to 136, so 7 bytes follow from offset 137 and the whole
        // record has 144.
        EXPECT_EQ(bvtest_hex(p, 89) + "[withheld 48]" + bvtest_hex(p + 137, 7), j[i].sent);
        EXPECT_EQ(j[i].sent, j[i].answered);
    }
    EXPECT_EQ(0u, j[3].withheld);
    std::string text = bvtest_read_file(journal_file());
    EXPECT_EQ(std::string::npos, text.find("never-to-be-seen"));
    // The journal holds records in hex, so a search for the plain text alone would miss a leaked
    // secret.
    EXPECT_EQ(std::string::npos, text.find(bvtest_hex(secret, 12)));
    EXPECT_EQ(canonical(j), python_reads());
}

struct S_TZ {
    uint32_t uiTimeZone;
};

TEST_F(fake_core, CodeHundredShowsTheEmulationCommandAndItsRecord) {
    // Static, so that it lives on while the library uses it through the pointer. The empty field
    // list says the record has no pointers to blank.
    static const corelink_table cmds = {{90, {"S_TZ", sizeof(S_TZ), nullptr, {}}}};
    corelink_set_test_tables(nullptr, &cmds);
    ASSERT_EQ(0, fake_core_rule("tle 90: 0 bytes 2a000000"));
    // Matches the envelope's own code and would answer -22 if the inner command's rule did not
    // come first.
    ASSERT_EQ(0, fake_core_rule("code 100: -22"));
    ASSERT_EQ(0, fake_core_start());
    S_TZ tz{5};
    TLE_IOCTL_REQ env{90, 0, &tz};
    EXPECT_EQ(0, exec_mgtcmd(100, &env, sizeof env)) << "the command's rule answers, not code 100's";
    // The bytes 2a000000 are 42 in little-endian order.
    EXPECT_EQ(42u, tz.uiTimeZone);
    // The caller's pointer survives the exchange, though the journal shows zeros in its place.
    EXPECT_EQ(&tz, env.pCmd);
    tz.uiTimeZone = 6;
    EXPECT_EQ(0, exec_tlecmd(90, &tz, sizeof tz));
    EXPECT_EQ(42u, tz.uiTimeZone);
    env.iCmd = 92;  // not in the table: the client refuses it before sending
    EXPECT_EQ(-EINVAL, exec_mgtcmd(100, &env, sizeof env));
    fake_core_stop();

    std::vector<fake_core_jrec> j = journal();
    // Three commands were tried, but the refused one was not sent and so left no record.
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("cmd", j[0].kind);
    EXPECT_EQ(100, j[0].code);
    // 5a is command 90; the last eight of the 16 bytes are the blanked pointer.
    EXPECT_EQ("5a000000000000000000000000000000", j[0].sent) << "the pointer is journaled as zeros";
    EXPECT_EQ(90, j[0].sub);
    EXPECT_EQ("05000000", j[0].sub_sent);
    EXPECT_EQ("2a000000", j[0].sub_answered);
    EXPECT_EQ("tle", j[1].kind);
    EXPECT_EQ(90, j[1].code);
    EXPECT_EQ("06000000", j[1].sent);
    EXPECT_EQ("2a000000", j[1].answered);
    // A command sent by exec_tlecmd is itself the emulation command, so no inner one is noted.
    EXPECT_EQ(-1, j[1].sub);
    // Drops the test table so that later tests in this process do not see it.
    corelink_set_test_tables(nullptr, nullptr);
    EXPECT_EQ(canonical(j), python_reads());
}

}  // namespace
