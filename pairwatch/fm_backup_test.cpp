// The copies of the primary's files against a partner fake whose static.conf is a package made by the
// fopkg fake: the first copy, its retries, the heartbeat's copy, the latest copy, kinds 1 and 2, the
// package wrappers and the file helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bvtest_util.h"
#include "fm_backup.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_globals.h"
#include "fm_partner_rig.h"
#include "fm_trace.h"
#include "mgmtrpc_health.h"

using namespace mgmtrpc;

namespace {

constexpr const char *A1 = "127.0.0.2";
// In the order the packed archive is expected to list them.
const char *const k_files[] = {"brevan.conf", "brevan.dat", "brevan.ssv"};

// The name is part of the text, so files swapped during packing or unpacking would show.
std::string content(const char *name) {
    return std::string("<") + name + " of the primary>\n";
}

// The three files packed by the fopkg fake; the package's bytes.
std::string make_package(PartnerRig &rig) {
    std::string dir = rig.home().root("/pkgsrc");
    for (const char *f : k_files) FmTestHome::write(dir + "/" + f, content(f), 0600);
    int rc = -1;
    std::string out = bvtest_run(rig.home().bin("fopkg") + " " + dir + " pack", &rc);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(rc, 0) << out;
    return rig_read(dir + "/fo.gz");
}

// All three change flags are set, plus failover_status, which FailoverInit must send back
// untouched.
std::string health_with_xml_modified() {
    BREVAN_HEALTH_STATUS h{};
    h.failover_status = 1;
    h.xml_modified = h.dynxml_modified = h.secret_modified = 1;
    std::string img(HEALTH_IMAGE_BYTES, '\0');
    health_image_store(h, reinterpret_cast<uint8_t *>(img.data()));
    return img;
}

// A missing or wrongly sized image gives an all-zero record. Cleared flags alone therefore prove
// nothing, and callers should also check a field that is expected to be non-zero.
BREVAN_HEALTH_STATUS received_health(PartnerRig &rig) {
    std::string img = rig_read(rig.state(A1) + "/received/health.standby");
    BREVAN_HEALTH_STATUS h{};
    if (img.size() == HEALTH_IMAGE_BYTES)
        health_image_load(reinterpret_cast<const uint8_t *>(img.data()), &h);
    return h;
}

// A rig with a registered machine and a fake serving the package.
struct BackupRig : PartnerRig {
    std::string package;
    // Registration needs the running partner fake and gives the rig its shared secret, so both
    // come before the package is made and served. Faults are handed to the fake when it starts.
    explicit BackupRig(const std::vector<std::string> &faults = {}) {
        start(A1, faults);
        register_with(A1);
        package = make_package(*this);
        put(A1, "static.conf", package);
    }
    // Counts log entries whose last argument is exactly op. The quotes and the closing bracket in
    // the search text keep "unpack" from counting "unpacklatest", and "pack" from counting
    // "unpack".
    size_t fopkg_runs(const std::string &op) const {
        size_t n = 0;
        std::string log = fakes_log();
        // p++ steps past the start of the match just counted, so the next search finds a later
        // entry.
        for (size_t p = 0; (p = log.find("\"name\": \"fopkg\"", p)) != std::string::npos; p++) {
            size_t nl = log.find('\n', p);
            n += log.substr(p, nl - p).find("\"" + op + "\"]") != std::string::npos;
        }
        return n;
    }
    void rule(const std::string &line) const { FmTestHome::write(fake_rules_path(), line + "\n"); }
};

// Follows a first copy from an empty folder to the flags on the partner's side, then shows that a
// second FailoverInit leaves the partner's package alone.
TEST(FirstCopy, FetchedUnpackedAndTheFlagsSentBack) {
    BackupRig rig;
    rig.put(A1, "health", health_with_xml_modified());
    // Shows that the three files are absent beforehand, so the later 1 comes from the copy.
    EXPECT_EQ(AllFilesExisted(), 0);
    ASSERT_EQ(FailoverInit(), 0);
    EXPECT_EQ(AllFilesExisted(), 1);
    EXPECT_EQ(rig.count(A1, {" proc 302 host standby status 0"}), 1u);
    EXPECT_EQ(rig_mode(rig.primary_dir()), 0700);
    EXPECT_EQ(rig_read(rig.primary_dir() + "/fo.gz"), rig.package);
    EXPECT_EQ(rig_mode(rig.primary_dir() + "/fo.gz"), 0600);
    for (const char *f : k_files) EXPECT_EQ(rig_read(rig.primary_dir() + "/" + f), content(f)) << f;
    int rc = -1;
    std::string listing = bvtest_run("tar -tzf " + rig.primary_dir() + "/fo.gz", &rc);
    EXPECT_EQ(listing, "brevan.conf\nbrevan.dat\nbrevan.ssv\n");
    EXPECT_EQ(rig.event_count(13002), 1u);
    BREVAN_HEALTH_STATUS back = received_health(rig);
    // The 1 proves that a real record arrived; without it the zero sum below would also hold for a
    // missing one.
    EXPECT_EQ(back.failover_status, 1);
    EXPECT_EQ(back.xml_modified + back.dynxml_modified + back.secret_modified, 0);

    // With brevan.conf there, no copy is fetched.
    ASSERT_EQ(FailoverInit(), 0);
    // The count is still the one from the first run, so the second made no further call.
    EXPECT_EQ(rig.count(A1, {" proc 302 "}), 1u);
}

TEST(FirstCopy, FiveTriesThenFailure) {
    struct Case {
        const char *fault;
        int result;
        size_t ok_events, failed_events;
    } cases[] = {{"status:302=5*4", 0, 1, 4}, {"status:302=5*5", -1, 0, 5}};
    // The fault gives status 5 a set number of times. After four refusals the fifth try succeeds;
    // after five no try is left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        BackupRig rig({"--fault", c.fault});
        current_dbg_level = 4;
        EXPECT_EQ(FailoverInit(), c.result);
        // The level is global, so it is put back before anything else runs.
        current_dbg_level = 0;
        // Five calls in both cases: four refused and one good, or five refused.
        EXPECT_EQ(rig.count(A1, {" proc 302 "}), 5u);
        EXPECT_EQ(rig.event_count(13002), c.ok_events);
        // A refused try records its own event, hence four or five of them and not one for the
        // whole run.
        EXPECT_EQ(rig.event_count(13302, "(err 5)"), c.failed_events);
        EXPECT_EQ(rig.trace().find("failover init failed--bakeup failed") != std::string::npos,
                  c.result != 0);
    }
}

// A package above the decoders' item limit is not sent (the fake answers -27, no data): nothing is written.
TEST(FirstCopy, OversizedPackageWritesNothing) {
    BackupRig rig;
    std::string big = rig.state(A1) + "/static.conf";
    // truncate extends the file to one byte over the limit without writing that much data.
    ASSERT_EQ(truncate(big.c_str(), off_t(qlnrpc::qln_xdr_alloc_limit()) + 1), 0);
    // The call itself succeeds, so the status comes back with nothing added to its upper half.
    EXPECT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_STATIC, rig.secret()), -27);
    EXPECT_EQ(rig.event_count(13302, "(err -27)"), 1u);
    // The status is checked before the folder or the package is touched.
    EXPECT_NE(access((rig.primary_dir() + "/fo.gz").c_str(), F_OK), 0);
}

// The partner runs but nothing was registered, so FailoverInit stops at the missing secret: one
// authentication event and an empty call journal.
TEST(FirstCopy, NoSecretNoCall) {
    PartnerRig rig;
    rig.start(A1);
    EXPECT_EQ(FailoverInit(), -1);
    EXPECT_EQ(rig.event_count(13300), 1u);
    EXPECT_TRUE(rig.journal(A1).empty());
}

// Runs the heartbeat's copy through each outcome and compares the two flags, the recorded event
// and the number of unpack runs.
TEST(HeartbeatCopy, FlagsFollowTheOutcome) {
    enum Setup { GOOD, UNWRITABLE, UNPACK_FAILS, EMPTY_PACKAGE, CALL_FAILS };
    struct Case {
        const char *why;
        Setup setup;
        int xml_modified, send_back;
        unsigned long event;
        const char *event_part;
    } cases[] = {
        {"good copy", GOOD, 0, 1, 0, ""},
        {"fo.gz cannot be opened", UNWRITABLE, 1, 0, 13306, "fo.gz"},
        {"unpack fails", UNPACK_FAILS, 1, 0, 13305, "fo.gz unpack failed"},
        {"empty package", EMPTY_PACKAGE, 1, 7, 0, ""},  // nothing written: the flags stay
        {"call fails", CALL_FAILS, 1, 7, 13302, "(err 5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        BackupRig rig(c.setup == CALL_FAILS ? std::vector<std::string>{"--fault", "status:302=5*1"}
                                            : std::vector<std::string>{});
        mkdir(rig.primary_dir().c_str(), 0700);
        // A folder in the place of fo.gz makes the open for writing fail whatever rights the test
        // runs with.
        if (c.setup == UNWRITABLE) mkdir((rig.primary_dir() + "/fo.gz").c_str(), 0700);
        if (c.setup == UNPACK_FAILS) rig.rule("fopkg *unpack 1");
        // With nothing written there is no package to unpack, so the fake is told to exit with 0;
        // otherwise the unpack would decide the flags.
        if (c.setup == EMPTY_PACKAGE) {
            rig.put(A1, "static.conf", "");
            rig.rule("fopkg *unpack 0");
        }
        BREVAN_HEALTH_STATUS rec{};
        rec.xml_modified = 1;
        // Neither 0 nor 1, so a value left alone can be told from one that was set or cleared.
        int send_back = 7;
        fm_heartbeat_copy(&rec, rig.secret(), &send_back);
        EXPECT_EQ(rec.xml_modified, c.xml_modified);
        EXPECT_EQ(send_back, c.send_back);
        if (c.event) {
            EXPECT_EQ(rig.event_count(c.event, c.event_part), 1u);
        }
        // Sums the three failure events, so a case fails if it records a second one besides its
        // own.
        EXPECT_EQ(rig.event_count(13305) + rig.event_count(13306) + rig.event_count(13302),
                  c.event ? 1u : 0u);
        // The comparison turns into 1 or 0 runs. The empty package still reaches the unpack step;
        // a failed open or a failed call does not.
        EXPECT_EQ(rig.fopkg_runs("unpack"),
                  c.setup == GOOD || c.setup == UNPACK_FAILS || c.setup == EMPTY_PACKAGE);
        if (c.setup == EMPTY_PACKAGE) {
            EXPECT_NE(access((rig.primary_dir() + "/fo.gz").c_str(), F_OK), 0);
        }
        if (c.setup == GOOD) {
            EXPECT_EQ(rig_mode(rig.primary_dir() + "/fo.gz"), 0600);
        }
    }
}

// Takes one good copy and then three failures: a refused call, a missing folder and a stopped
// partner. None of them may record a backup, open or write failure event.
TEST(LatestCopy, UnpacksLatestAndRecordsNoEvent) {
    BackupRig rig;
    // GetLatestSXML does not make the folder, so the test has to.
    mkdir(rig.primary_dir().c_str(), 0700);
    EXPECT_EQ(GetLatestSXML(rig.secret()), 0);
    EXPECT_EQ(rig.fopkg_runs("unpacklatest"), 1u);
    EXPECT_EQ(rig_read(rig.primary_dir() + "/fo.gz"), rig.package);
    rig.start(A1, {"--fault", "status:302=4"});
    EXPECT_EQ(GetLatestSXML(rig.secret()), -1);
    // Starts the partner without the fault, so the next failure can only come from the missing
    // folder.
    rig.start(A1);
    // The folder is not made here.
    for (const char *f : {"fo.gz", "brevan.conf", "brevan.dat", "brevan.ssv"})
        unlink((rig.primary_dir() + "/" + f).c_str());
    // rmdir takes only an empty folder, which is why the files are unlinked first.
    rmdir(rig.primary_dir().c_str());
    // The line about the failed open is traced only above level 2, so 3 is the lowest level that
    // shows it.
    current_dbg_level = 3;
    EXPECT_EQ(GetLatestSXML(rig.secret()), -1);
    current_dbg_level = 0;
    EXPECT_NE(rig.trace().find("Can't Open||" + rig.primary_dir() + "/fo.gz"), std::string::npos);
    EXPECT_NE(access(rig.primary_dir().c_str(), F_OK), 0);
    rig.stop(A1);
    EXPECT_EQ(GetLatestSXML(rig.secret()), -1);
    EXPECT_EQ(rig.event_count(13302) + rig.event_count(13305) + rig.event_count(13306), 0u);
    // Still the one run from the good copy: no failure got as far as unpacking.
    EXPECT_EQ(rig.fopkg_runs("unpacklatest"), 1u);
}

// Checks the contents, modes and events of kinds 1 and 2, then a failing rename, an unknown kind,
// a refusal and a broken call.
TEST(OtherKinds, DynamicAndSecretCopiesReplaceTheirFiles) {
    BackupRig rig;
    rig.put(A1, "dynamic.conf", "<dynamic configuration>\n");
    std::string dat = rig.home().etc("brevan.datprimary"), ssv = rig.home().etc("brevan.ssvprimary");
    // Old contents with a wider mode, so the later checks show that the new text and 0600 both
    // came from the copy.
    FmTestHome::write(dat, "old", 0644);
    ASSERT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_DYNAMIC, rig.secret()), 0);
    EXPECT_EQ(rig_read(dat), "<dynamic configuration>\n");
    EXPECT_EQ(rig_mode(dat), 0600);
    ASSERT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_SECRETS, rig.secret()), 0);
    // The fake's registry keeps the same 108-byte images the copy holds.
    EXPECT_EQ(rig_read(ssv), rig_read(rig.state(A1) + "/machines"));
    EXPECT_EQ(rig_mode(ssv), 0600);
    int rc = -1;
    std::string decoded =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/pairwatch/machine_images.py " + ssv, &rc);
    EXPECT_EQ(rc, 0) << decoded;
    EXPECT_EQ(decoded, "standby secret 48\n");
    // The temporary name must be gone, as the rename moves the file and does not copy it.
    EXPECT_NE(access((dat + "_tmp").c_str(), F_OK), 0);
    EXPECT_NE(access((ssv + "_tmp").c_str(), F_OK), 0);
    EXPECT_EQ(rig.event_count(13003), 1u);
    EXPECT_EQ(rig.event_count(13004), 1u);

    // A final name that cannot be replaced (a folder that is not empty).
    unlink(dat.c_str());
    mkdir(dat.c_str(), 0700);
    // One entry inside the folder is enough: unlink refuses a folder, and rename cannot put a file
    // over one.
    FmTestHome::write(dat + "/x", "x");
    EXPECT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_DYNAMIC, rig.secret()), -1);
    EXPECT_EQ(rig.event_count(13304, "brevan.datprimary"), 1u);

    // One past the last kind, refused before any call is made.
    EXPECT_EQ(RpcCreatePrimaryBackup(3, rig.secret()), -2);
    rig.start(A1, {"--fault", "status:303=9"});
    // A completed call with status 9 returns plain 9, since the call error in the upper half is 0.
    EXPECT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_DYNAMIC, rig.secret()), 9);
    EXPECT_EQ(rig.event_count(13303, "(err 9)"), 1u);
    rig.start(A1, {"--fault", "garbage:303"});
    // The call fails without delivering a status, so the -1000 set before it is what remains.
    EXPECT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_DYNAMIC, rig.secret()),
              -1000 | (qlnrpc::RPC_CANTDECODEARGS << 16));
}

TEST(PrimaryFolder, ExistingOpenFolderIsClosed) {
    BackupRig rig;
    mkdir(rig.primary_dir().c_str(), 0755);
    // mkdir's mode is cut by the umask; chmod makes it exactly 0755, as the trace text checked
    // below needs.
    chmod(rig.primary_dir().c_str(), 0755);
    ASSERT_EQ(FailoverInit(), 0);
    EXPECT_EQ(rig_mode(rig.primary_dir()), 0700);
    EXPECT_NE(rig.trace().find("was mode 755, now 700"), std::string::npos);
}

// Runs the wrappers against rules for exit codes, then against the fake's own packing, and last
// against small scripts that replace fopkg.
TEST(PackageWrappers, ExitCodesSignalsAndTheCheck) {
    PartnerRig rig;
    std::string dir = rig.home().root("/pkg");
    mkdir(dir.c_str(), 0700);
    // The trailing 1 limits the rule to one run: the first check gives 2 and the next gives 0.
    FmTestHome::write(rig.fake_rules_path(), "fopkg *check 2 1\n");
    EXPECT_EQ(CheckFoPackage(dir.c_str()), 2);
    EXPECT_EQ(CheckFoPackage(dir.c_str()), 0);
    EXPECT_EQ(FMCheckFoPackage(dir.c_str()), 0);
    // Without a count the rule stays in force, and exit code 3 is reported as 1.
    FmTestHome::write(rig.fake_rules_path(), "fopkg *check 3\n");
    EXPECT_EQ(FMCheckFoPackage(dir.c_str()), 1);
    for (const char *f : k_files) FmTestHome::write(dir + "/" + f, content(f), 0600);
    // Empties the rules, so the fake goes back to real packing and unpacking.
    FmTestHome::write(rig.fake_rules_path(), "");
    EXPECT_EQ(PackFoPackage(dir.c_str()), 0);
    EXPECT_EQ(PackFoPackageFo(dir.c_str()), 0);
    EXPECT_EQ(access((dir + "/fo.gz").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/fostg.gz").c_str(), F_OK), 0);
    EXPECT_EQ(UnpackFoPackage(dir.c_str(), 1), 0);
    EXPECT_NE(rig.fakes_log().find("\"unpacklatest\"]"), std::string::npos);
    // A fopkg that a signal ends.
    FmTestHome::write(rig.home().bin("fopkg"), "#!/bin/sh\nkill -9 $$\n", 0755);
    // A death by signal has no exit code, so the wrapper returns its own value for it, which
    // FMCheckFoPackage again turns into 1.
    EXPECT_EQ(CheckFoPackage(dir.c_str()), FM_CHILD_SIGNALLED);
    EXPECT_EQ(FMCheckFoPackage(dir.c_str()), 1);
    // FMCheckFoPackage's child runs with SIGPIPE (bit 13 of the ignored set) ignored; the parent's
    // disposition comes back.
    FmTestHome::write(rig.home().bin("fopkg"),
                      "#!/bin/sh\nign=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status)\n"
                      "[ $(( 0x$ign & 0x1000 )) -ne 0 ]\n",
                      0755);
    // Starts from the default, so the outcome does not depend on how the test program itself was
    // launched.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(FMCheckFoPackage(dir.c_str()), 0);
    // The script exits with 0 only when SIGPIPE is ignored. Here it gives 1, which shows that the
    // setting did not outlast FMCheckFoPackage.
    EXPECT_EQ(CheckFoPackage(dir.c_str()), 1);
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Compares results and exact messages, one error at a time, for ReadFile and CopyFile.
TEST(FileHelpers, ReadAndCopyWithTheirErrors) {
    PartnerRig rig;
    // The messages reach standard output only with debug set, and the captures below depend on
    // that.
    debug = 1;
    std::string src = rig.home().root("/src"), empty = rig.home().root("/empty"),
                missing = rig.home().root("/none");
    // 12305 bytes: three full pieces and a short last one, so CopyFile goes through both sizes.
    std::string big(3 * FM_COPY_PIECE + 17, 'x');
    // 4096 is not a multiple of 23 (23 * 178 is 4094), so a lost or repeated piece would shift the
    // letters and be noticed.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
    FmTestHome::write(src, big);
    FmTestHome::write(empty, "");
    int size = -1;
    char *b = ReadFile(src.c_str(), &size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, size_t(size)), big);
    free(b);
    struct ReadCase {
        std::string path;
        const char *line;
    } reads[] = {{missing, "RF: fail to open "}, {empty, "RF: fail to lseek "}};
    for (const ReadCase &r : reads) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadFile(r.path.c_str(), &size), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, r.line + r.path + "\n");
    }
    // Larger than the decoders' item limit: refused before it is read.
    std::string huge = rig.home().root("/huge");
    FmTestHome::write(huge, "");
    // Gives the file its size without writing the data, which is enough because ReadFile refuses
    // by length.
    ASSERT_EQ(truncate(huge.c_str(), off_t(qlnrpc::qln_xdr_alloc_limit()) + 1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadFile(huge.c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RF: file too large " + huge + "\n");

    std::string dst = rig.home().root("/dst");
    EXPECT_EQ(CopyFile(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(rig_read(dst), big);
    // The new file is 0600 whatever the umask.
    EXPECT_EQ(rig_mode(dst), 0600);
    std::string no_dir = rig.home().root("/no/such/dst");
    struct CopyCase {
        std::string from, to;
        int result;
        std::string line;
    } copies[] = {
        {missing, dst, -1, "CF: fail to open " + missing + "\n"},
        {empty, dst, -1, "CF: fail to lseek " + empty + "\n"},
        {src, no_dir, -1, "CF: fail to create " + no_dir + "\n"},
        {src, "/dev/full", 1, "CF: " + src + " /dev/full write fail 28\n"},
    };
    for (const CopyCase &c : copies) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        // Results tell the stages apart: -1 before any copying starts, 1 once the destination is
        // open. /dev/full accepts the open and fails the write with 28, ENOSPC.
        EXPECT_EQ(CopyFile(c.from.c_str(), c.to.c_str()), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    debug = 0;
}

TEST(ProcHelpers, ProcessAndModuleLookups) {
    PartnerRig rig;
    std::string proc = rig.home().root("/proc");
    // The length is given because the text holds zero bytes: 17 for the path, 2 for "-d" and 2
    // separators make 21.
    FmTestHome::write(proc + "/12/cmdline", std::string("/usr/bin/pellwick\0-d\0", 21));
    FmTestHome::write(proc + "/7/cmdline", std::string("sleep\0", 6));
    FmTestHome::write(proc + "/self/cmdline", std::string("pellwick-self\0", 14));
    // The longer name comes first, so a lookup by prefix alone would stop at the wrong line.
    FmTestHome::write(proc + "/modules", "krudpx 1 0 - Live\nkrudp 4096 0 - Live\n");
    // The pattern spans two arguments and matches only because the zero byte between them is read
    // as a blank.
    EXPECT_EQ(fmproc::pid_of("pellwick -d"), 12);
    EXPECT_EQ(fmproc::pid_of("nothing"), 0);
    EXPECT_EQ(fmproc::module_of("krudp"), 1);
    EXPECT_EQ(fmproc::module_of("dudizid"), 0);
    EXPECT_EQ(ReloadXML(), 0);  // only one of the two modules: nothing runs
    // With the process there, brevanio restarts the authentication service.
    std::string args = rig.home().root("/brevanio.args");
    // The script appends its arguments and exits with 0, so reload stops after one run; a failing
    // script would keep this test going for ever.
    FmTestHome::write(rig.home().bin("brevanio"), "#!/bin/sh\necho \"$@\" >> " + args + "\n", 0755);
    EXPECT_EQ(ReloadAuth(), 0);
    // The file is appended to, so one line means one run.
    EXPECT_EQ(rig_read(args), "restart auth -force\n");
    EXPECT_NE(rig.trace().find("> brevanio restart auth -force"), std::string::npos);
    unlink((proc + "/modules").c_str());
    // A missing modules file is told apart from a module that is not loaded.
    EXPECT_EQ(fmproc::module_of("krudp"), -1);
}

// With every trace at its most detailed and -d, nothing the monitor, the tools or the fakes write holds
// the machine secret, the password or its hash, as bytes or as hex of either case. The files that must
// hold the secret (brevan.scl, the fake's registry, the kind-2 copy) are closed to group and others.
TEST(SecretsAudit, NoSecretPasswordOrHashAnywhere) {
    const std::string password = "Zq7-audit-pw";
    const std::string hash = "$1$Qx7salt$ptdt0WVhl2oWCit/XiHNC0";  // openssl passwd -1 -salt Qx7salt
    PartnerRig rig;
    rig.set_admin_hash(hash);
    rig.start(A1);
    debug = 1;
    current_dbg_level = 4;
    // Capturing starts before registration, so the steps that handle the password are covered too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rig.register_with(A1, password);
    int rc = 0;
    // A refused registration is included because error paths also write messages.
    std::string wrong = rig.scl_register(A1, password + "x", &rc);
    rig.put(A1, "static.conf", make_package(rig));
    rig.put(A1, "health", health_with_xml_modified());
    EXPECT_EQ(FailoverInit(), 0);
    BREVAN_HEALTH_STATUS h;
    EXPECT_EQ(RpcGetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
    EXPECT_EQ(RpcSetPrimaryHealthStatus(&h, rig.secret(), 0), 0);
    EXPECT_EQ(SetPrimaryStateThruHb(&h, rig.secret(), 4), 0);
    int send_back = 0;
    fm_heartbeat_copy(&h, rig.secret(), &send_back);
    EXPECT_EQ(GetLatestSXML(rig.secret()), 0);
    EXPECT_EQ(RpcCreatePrimaryBackup(FM_BACKUP_SECRETS, rig.secret()), 0);
    unsigned char bad[48];
    memcpy(bad, rig.secret(), 48);
    // One bit in the last byte differs, so the key is almost right and still must not yield a
    // client.
    bad[47] ^= 0x80;
    int sock = -1;
    EXPECT_EQ(FmRPCInit(bad, &sock, 5), nullptr);
    // Both captures end here, before debug is switched off, so the text covers the whole noisy
    // part.
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    debug = 0;
    current_dbg_level = 0;
    rig.stop(A1);

    const std::string secret = rig.secret_bytes();
    const std::string secret_hex = bvtest_hex(secret);
    std::string secret_HEX = secret_hex;
    // Upper-case hex is searched for separately because find compares letters exactly.
    for (char &c : secret_HEX) c = char(toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> needles = {secret, secret_hex,           secret_HEX,      password,
                                        hash,   bvtest_hex(password), bvtest_hex(hash)};
    std::string bad_bytes(reinterpret_cast<char *>(bad), 48);
    // The altered key differs from the real one by a single bit, so printing it would reveal
    // nearly as much.
    needles.push_back(bad_bytes);
    needles.push_back(bvtest_hex(bad_bytes));
    struct Place {
        std::string what, text;
        bool may_be_empty = false;
    } places[] = {
        {"standard output and error", out},
        {"scl-register", rig.register_output() + wrong},
        {"trace", rig.trace()},
        {"events", rig_read(QLNEventLogPath())},
        {"fake trace", rig_read(rig.home().root("/var/log/brevan/fake-partner.trace"))},
        {"fake errors", rig_read(rig.state(A1) + ".err"), true},
        {"journal", rig_read(rig.state(A1) + "/calls.log")},
        {"fakes log", rig.fakes_log()},
    };
    for (const Place &p : places) {
        // An empty text would pass the search without proving anything, so emptiness is an error
        // except where it is expected.
        EXPECT_TRUE(p.may_be_empty || !p.text.empty()) << p.what;
        for (const std::string &n : needles) EXPECT_EQ(p.text.find(n), std::string::npos) << p.what;
    }
    // These files have to hold sensitive data, so their modes are checked instead of their
    // contents.
    EXPECT_EQ(rig_mode(rig.home().conf_dir() + "/brevan.scl"), 0600);
    EXPECT_EQ(rig_mode(rig.home().etc("brevan.ssvprimary")), 0600);
    EXPECT_EQ(rig_mode(rig.home().root("/register.pw")), 0600);
    EXPECT_EQ(rig_mode(rig.primary_dir()), 0700);
}

}  // namespace
