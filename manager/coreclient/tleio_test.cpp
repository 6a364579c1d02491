// The saved-file slot's clients and the system file transfer against the recording core with a slot
// model, on a private system root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mgr_trace.h"
#include "tle_slot_model.h"
#include "tle_xfer.h"
#include "tleio.h"

namespace {

constexpr uint32_t kRep = 5;

// Goes through store_le32, so the expected bytes do not depend on the byte order of the machine
// running the test.
std::string le32(uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}
// One packed entry, built from the format's description.
std::string entry(const std::string &name, const std::string &data) {
    // Each length counts only the bytes that directly follow it. An entry "f" holding "after"
    // therefore takes 4 + 1 + 4 + 5 = 14 bytes.
    return le32(uint32_t(name.size())) + name + le32(uint32_t(data.size())) + data;
}
// A negative total means "compute the right one", the 12 header bytes plus the entries. Any other
// value goes into the header as given, so a case can make the stored total disagree with the real
// size.
std::string packed(const std::string &entries, uint32_t version = 1, int64_t total = -1) {
    return le32(0x7B3E91C4u) + le32(version) +
           le32(uint32_t(total >= 0 ? total : int64_t(12 + entries.size()))) + entries;
}

std::string node_name() {
    char node[256];
    EXPECT_EQ(0, getNodeName(node, sizeof node));
    return node;
}

// A vid of zero or less leaves the repository element out, which gives a configuration without a
// repository. The ip changes the text but not the instance number, so a test can tell a restored
// configuration from the one it replaced.
std::string conf_text(int instance, int vid = int(kRep), const std::string &name = node_name(),
                      const std::string &ip = "") {
    std::string t = "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"" + name + "\" instanceNumber=\"" +
                    std::to_string(instance) + "\"" + (ip.empty() ? "" : " ipAddress=\"" + ip + "\"") + ">\n";
    if (vid > 0)
        t += "  <TLERepository><VirtualDev id=\"" + std::to_string(vid) +
             "\" name=\"repo\" type=\"15\" firstSector=\"0\" lastSector=\"2047\"/></TLERepository>\n";
    return t + "</Tessel>\n";
}

// The mask leaves only permission bits, so the mode_t(-1) returned for a missing path cannot equal
// a real result. With lstat, a link is reported by its own mode, not its target's.
mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}
// Because of lstat, a link counts as existing even when its target is gone.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class SlotTest : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // The slot model is one object reached through get() and outlives a test, so reset() is what
    // keeps slots of an earlier test away. Afterwards it knows repository 5 and no other.
    void SetUp() override {
        bvtest_write_file(root.sub("/dev/bvdev/kbvconf"), "");
        ASSERT_EQ(0, fake_core_register(100, TleSlotModel::serve));
        TleSlotModel::get().reset({kRep});
        ASSERT_EQ(0, fake_core_start());
    }
    // The debug level is a global that some transfer tests raise to 3. Putting it back here also
    // covers a test that left early through a failed ASSERT.
    void TearDown() override {
        fake_core_stop();
        resgateDebugLevel = 0;
    }
    // Returns the full path below the root. Callers that put its c_str() into a list must keep the
    // string alive until the call under test is done.
    std::string file(const std::string &rel, const std::string &bytes) {
        bvtest_write_file(root.sub(rel), bytes);
        return root.sub(rel);
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // Run between cases so that traced() can match only messages of the calls that follow, not the
    // same text left by an earlier case.
    void clear_trace() {
        tlog_reopen();
        unlink(tlog_path().c_str());
    }
    bool traced(const std::string &text) { return trace().find(text) != std::string::npos; }
    // Each call overwrites the same /var/t.conf, so that file holds only the latest configuration;
    // objects read earlier are used on their own. The caller frees the result with freeTessel. A
    // failed read is recorded, but null is still returned.
    Tessel *tessel(int instance, int vid = int(kRep)) {
        Tessel *t = readTessel(file("/var/t.conf", conf_text(instance, vid)).c_str());
        EXPECT_NE(nullptr, t);
        return t;
    }
    // Built from the iterator range rather than from a C string, so zero bytes, which the length
    // words nearly always contain, do not cut the result short.
    std::string slot_bytes() {
        const std::vector<uint8_t> &d = TleSlotModel::get().slot(kRep).data;
        return std::string(d.begin(), d.end());
    }
    // The slot's bytes as the independent reader sees them.
    std::string checker(const std::string &extract = "") {
        std::string bin = root.sub("/var/slot.bin");
        bvtest_write_file(bin, slot_bytes());
        // Starts as a failure, so a run that never sets the status is not taken for success. The
        // output has one line per entry with its name, size and digest; with extract set, the
        // entries are also written to that folder.
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/saved_files.py " + bin +
                                     (extract.empty() ? "" : " --extract " + extract), &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
};

class resgate_savedfile : public SlotTest {};

TEST_F(resgate_savedfile, PacksTheListInOrderByteForByte) {
    std::string a(100, '\0');
    // Fills in values a text-based copy would spoil: index 73 gives 7 * 73 + 1 = 512, which is a
    // zero byte, and others lie above 127.
    for (size_t i = 0; i < a.size(); i++) a[i] = char(i * 7 + 1);
    std::string pa = file("/data/x/a.txt", a), pe = file("/data/y/empty", "");
    Tessel *t = tessel(42);
    // The null sits in the middle so that the same array serves twice: count 1 stops after the
    // first file, while count 3 must step over the null and still reach the empty file.
    const char *list[] = {pa.c_str(), nullptr, pe.c_str()};
    ASSERT_EQ(0, tleSaveFileEx(list, 1, t, -1));
    std::string want = packed(entry("a.txt", a));
    // 12 bytes of header, 4 + 5 for the name "a.txt" and 4 + 100 for the contents make 125. This
    // checks the test's own builder before it is used as the measure.
    ASSERT_EQ(125u, want.size());
    EXPECT_EQ(bvtest_hex(want), bvtest_hex(slot_bytes()));
    TleSlot s = TleSlotModel::get().slot(kRep);
    EXPECT_STREQ("brevan.conf", s.name);
    EXPECT_EQ(42, s.instance);

    ASSERT_EQ(0, tleSaveFileEx(list, 3, t, -1));
    EXPECT_EQ(bvtest_hex(packed(entry("a.txt", a) + entry("empty", ""))), bvtest_hex(slot_bytes()));
    // substr(0, 64) drops the newline that cut leaves after the 64 hex digits. The empty file must
    // still appear as an entry, with size 0.
    EXPECT_EQ("a.txt 100 " + bvtest_output("sha256sum " + pa + " | cut -c1-64").substr(0, 64) +
                  "\nempty 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
              checker());

    // Only null items: the header alone.
    const char *nulls[] = {nullptr, nullptr};
    // A list of nulls is a valid, empty set and is saved. That differs from a count of zero, which
    // the "no items" case below expects to be refused.
    ASSERT_EQ(0, tleSaveFileEx(nulls, 2, t, -1));
    EXPECT_EQ(bvtest_hex(packed("")), bvtest_hex(slot_bytes()));
    freeTessel(t);
}

TEST_F(resgate_savedfile, AFailedSaveSendsNothingAndReleasesItsLocks) {
    std::string pa = file("/data/a", "aaaa"), pb = file("/data/b", "bb");
    std::string link = root.sub("/data/link");
    ASSERT_EQ(0, symlink(pb.c_str(), link.c_str()));
    std::string outside = "/etc/hostname";
    // Three configurations that differ only in the repository: 5 is known to the model, 0 leaves
    // the element out, and 9 is well formed but unknown to the model, so that save gets as far as
    // the command.
    Tessel *t = tessel(1), *norepo = tessel(1, 0), *unknown = tessel(1, 9);
    std::string missing = root.sub("/data/missing"), folder = root.sub("/data");
    struct {
        const char *what;
        std::vector<const char *> list;
        Tessel *t;
        int want;  // 1: a negative status word
        const char *text;
    } cases[] = {
        {"missing file", {pa.c_str(), missing.c_str()}, t, -1, "doesn't exit"},
        {"a link", {pa.c_str(), link.c_str()}, t, -1, "MGT_ERROR: failed to lock any file"},
        {"outside the root", {pa.c_str(), outside.c_str()}, t, -1, "MGT_ERROR: failed to lock any file"},
        {"a folder", {pa.c_str(), folder.c_str()}, t, -1, "MGT_ERROR: cannot open"},
        {"no repository", {pa.c_str()}, norepo, -1, "MGT_ERROR: No repository"},
        {"no items", {}, t, -1, nullptr},
        {"repository the emulation does not know", {pa.c_str()}, unknown, 1,
         "MGT_ERROR: TLE_SAVE_FILE tleioctl failed, ret = -"},
    };
    // The valid file comes first in each list that has items, so the failure of a later item
    // happens when the first one may already be locked.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_trace();
        int rc = tleSaveFileEx(c.list.data(), int(c.list.size()), c.t, -1);
        if (c.want == 1) {
            // Strictly below -1, because -1 is the client's own failure and would not show that
            // the command's status was passed through.
            EXPECT_LT(rc, -1);
        } else {
            EXPECT_EQ(c.want, rc);
        }
        if (c.text) {
            EXPECT_TRUE(traced(c.text)) << trace();
        }
        EXPECT_EQ(0, TleSlotModel::get().saves_seen());
        // Another process may take a write lock on the first file again.
        pid_t pid = fork();
        // Record locks belong to a process and do not conflict within it, so only a second process
        // can tell whether the save left one behind. F_SETLK fails at once instead of waiting, and
        // the zeroed start and length cover the whole file.
        if (pid == 0) {
            int fd = open(pa.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            // _exit ends the child without running the test program's exit handlers or flushing
            // its copied output buffers a second time.
            _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(0, WEXITSTATUS(st));
    }
    EXPECT_EQ(-1, tleSaveFileEx(nullptr, 1, t, -1));
    EXPECT_EQ(-1, tleSaveFileEx(cases[0].list.data(), 1, nullptr, -1));
    freeTessel(t);
    freeTessel(norepo);
    freeTessel(unknown);
}

TEST_F(resgate_savedfile, TheSaveHoldsSharedLocksUntilTheCommandReturned) {
    std::string pa = file("/data/a", "aaaa");
    // A writer holding a write lock makes the save fail to lock.
    int wr[2], back[2];
    // Two pipes keep the processes in step: back reports that the child has its lock, and wr tells
    // it to let go. Without them the save could run before the lock is taken.
    ASSERT_EQ(0, pipe(wr));
    ASSERT_EQ(0, pipe(back));
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(pa.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(back[1], &c, 1);
        (void)!read(wr[0], &c, 1);
        // The child never unlocks explicitly; the kernel drops its record lock when it exits.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried to lock. A 'y' means the lock is held, and it stays held
    // until the byte is written to wr.
    ASSERT_EQ(1, read(back[0], &c, 1));
    ASSERT_EQ('y', c);
    Tessel *t = tessel(1);
    const char *list[] = {pa.c_str()};
    EXPECT_EQ(-1, tleSaveFileEx(list, 1, t, -1));
    EXPECT_TRUE(traced("MGT_ERROR: cannot lock " + pa));
    ASSERT_EQ(1, write(wr[1], "x", 1));
    // Waiting for the child's end, not just for the write, ensures that the lock is gone before
    // the second save.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, tleSaveFileEx(list, 1, t, -1));
    for (int fd : {wr[0], wr[1], back[0], back[1]}) close(fd);
    freeTessel(t);
}

// What the pack hook does to one listed file, after the total was counted.
struct Change {
    std::string path, bytes;
    bool by_rename = false;
};
// The hook is a plain function pointer that receives only the path, so the change to make is
// handed over through this global. Set it before each save.
Change g_change;
void change_file(const char *path) {
    // The hook runs for every packed item, and all but the chosen one must be left alone.
    if (g_change.path != path) return;
    if (g_change.by_rename) {
        bvtest_write_file(g_change.path + ".new", g_change.bytes);
        // The rename puts a new file at the path, while a descriptor opened earlier still refers
        // to the old file with its old contents.
        rename((g_change.path + ".new").c_str(), path);
        return;
    }
    // In place: the descriptor the save holds sees it.
    int fd = open(path, O_WRONLY | O_TRUNC);
    // Record locks are advisory, so this write goes through although the save has the file locked.
    // Closing the descriptor also drops this process's locks on the file, so nothing about locking
    // can be concluded after the hook has run.
    if (fd >= 0) {
        (void)!write(fd, g_change.bytes.data(), g_change.bytes.size());
        close(fd);
    }
}

TEST_F(resgate_savedfile, AFileThatChangesSizeWhileSavedFailsTheSaveAndTheSlotKeepsTheLastSet) {
    const std::string a = "0123456789", b = "bbbb";
    std::string pa = root.sub("/data/a"), pe = root.sub("/data/e"), pb = root.sub("/data/b");
    const char *list[] = {pa.c_str(), pe.c_str(), pb.c_str()};
    struct {
        const char *what;
        std::string path, bytes;
        bool by_rename, saves;
        std::string saved_a, saved_e;
    } cases[] = {
        {"grows", pa, a + "more", false, false, "", ""},
        {"shrinks", pa, "01234", false, false, "", ""},
        {"emptied", pa, "", false, false, "", ""},
        {"an empty file grows", pe, "late", false, false, "", ""},
        // The same size: the bytes read are the new ones, the entry's length still holds.
        {"rewritten, same size", pa, "abcdefghij", false, true, "abcdefghij", ""},
        // A new file renamed over the path: the save packs the file it opened and locked.
        {"replaced by a rename", pa, a + "more", true, true, a, ""},
    };
    Tessel *t = tessel(3);
    tleio_set_pack_hook(change_file);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        file("/data/a", a);
        file("/data/e", "");
        file("/data/b", b);
        // The planted slot has instance 2 and the save would store 3, so a failed save that
        // touched the slot would show in the number as well as in the bytes.
        TleSlotModel::get().plant(kRep, 2, "the last set");
        g_change = {c.path, c.bytes, c.by_rename};
        clear_trace();
        int rc = tleSaveFileEx(list, 3, t, -1);
        if (c.saves) {
            EXPECT_EQ(0, rc) << trace();
            // The file "b" after the changed one must be intact too, which shows that the later
            // entries still start at the right offset.
            EXPECT_EQ(bvtest_hex(packed(entry("a", c.saved_a) + entry("e", c.saved_e) + entry("b", b))),
                      bvtest_hex(slot_bytes()));
            EXPECT_EQ(3, TleSlotModel::get().slot(kRep).instance);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(traced("MGT_ERROR: " + c.path + " changed size while being saved")) << trace();
            EXPECT_TRUE(traced("MGT_ERROR: failed to push data to buf")) << trace();
            EXPECT_EQ("the last set", slot_bytes());
            EXPECT_EQ(2, TleSlotModel::get().slot(kRep).instance);
        }
    }
    // The hook is process-wide and would act on the saves of later tests. The loop uses only
    // EXPECT checks, so a failed one cannot skip this line.
    tleio_set_pack_hook(nullptr);
    freeTessel(t);
}

TEST_F(resgate_savedfile, RestoreWritesTheListedFilesByBaseName) {
    std::string conf = file("/r/brevan.conf", conf_text(6));
    std::string first = root.sub("/r/one/a.txt"), second = root.sub("/r/two/a.txt");
    std::string kept = file("/r/kept", "old contents");
    // 0640 differs from the 0600 given to new files, so a kept mode can be told from a fresh one.
    ASSERT_EQ(0, chmod(kept.c_str(), 0640));
    ASSERT_EQ(0, bv_mkdirs(root.sub("/r/one")));
    // The second folder exists as well, so the absence of the second a.txt later on cannot be due
    // to a missing folder.
    ASSERT_EQ(0, bv_mkdirs(root.sub("/r/two")));
    std::string saved_conf = conf_text(6, int(kRep), node_name(), "10.1.2.3");
    // The entry "nobody" matches no list item; the restore passes over it and still returns 0.
    TleSlotModel::get().plant(kRep, 6,
                              packed(entry("brevan.conf", saved_conf) + entry("a.txt", "AAA") +
                                     entry("nobody", "ignored") + entry("kept", "new") + entry("empty", "")));
    std::string empty = root.sub("/r/empty");
    const char *list[] = {nullptr, conf.c_str(), first.c_str(), second.c_str(), kept.c_str(), empty.c_str()};
    ASSERT_EQ(0, tleRestoreFileEx(list, 6, -1)) << trace();
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("10.1.2.3", t->ipAddress);
    freeTessel(t);
    EXPECT_EQ("AAA", bvtest_read_file(first));
    EXPECT_FALSE(exists(second));  // only the first item of a name
    EXPECT_EQ("new", bvtest_read_file(kept));
    EXPECT_EQ(0640u, mode_of(kept));   // an existing file keeps its mode
    EXPECT_EQ("", bvtest_read_file(empty));
    EXPECT_EQ(0600u, mode_of(empty));  // a new one is for its owner only
    EXPECT_EQ("", bvtest_output("ls -A " + root.sub("/r/one") + " | grep -v '^a.txt$'"));  // no temporary left

    // Equal instances proceed; an older slot is refused with the exact text.
    file("/r/brevan.conf", conf_text(7));
    clear_trace();
    // The slot still holds instance 6, while the configuration on disk was just rewritten with 7.
    EXPECT_EQ(-1, tleRestoreFileEx(list, 6, -1));
    EXPECT_TRUE(traced("MGT_ERROR: repository has an older instance 6  than the request one 7")) << trace();
}

TEST_F(resgate_savedfile, ARestoreThatCannotProceedWritesNothing) {
    std::string conf_bytes = conf_text(3);
    std::string conf = file("/r/brevan.conf", conf_bytes);
    std::string target = file("/r/f", "before");
    // The entry would turn "before" into "after", so an unchanged target shows that the refusal
    // came before any write. It is 14 bytes long, hence the real size 26 against the claimed 99 in
    // "total differs".
    std::string good = entry("f", "after");
    std::string name600(600, 'n');
    struct {
        const char *what;
        bool plant;
        std::string bytes;
        const char *text;
    } cases[] = {
        {"never written", false, "", "MGT_ERROR: TLE_RESTORE_FILE tleioctl failed, rep = 5, ret = -"},
        {"version 2", true, packed(good, 2), "MGT_ERROR: do not support version 2"},
        {"total differs", true, packed(good, 1, 99), "MGT_ERROR: unmatch size, 26, 99"},
        {"data past the end", true, packed(le32(1) + "f" + le32(1000) + "x"),
         "MGT_ERROR: failed to restore f\n"},
        {"name past the end", true, packed(le32(0x7FFFFFF0u) + "f"), "MGT_ERROR: failed to restore f\n"},
        {"old form not a configuration", true, "just bytes", "MGT_ERROR:failed to parse buffer tessel"},
    };
    const char *list[] = {conf.c_str(), target.c_str()};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's slot, so that "never written" finds none. Planted slots use
        // instance 3, the same as on disk, so their age is not a reason for refusal.
        TleSlotModel::get().reset({kRep});
        if (c.plant) TleSlotModel::get().plant(kRep, 3, c.bytes);
        clear_trace();
        EXPECT_EQ(-1, tleRestoreFileEx(list, 2, -1));
        if (c.text) {
            EXPECT_TRUE(traced(c.text)) << trace();
        }
        EXPECT_TRUE(traced("MGT_ERROR:")) << trace();
        EXPECT_EQ("before", bvtest_read_file(target));
        EXPECT_EQ(conf_bytes, bvtest_read_file(conf));
    }
    // A 600-byte name is matched, and reported, by its first 512 bytes (too long to be a file name).
    std::string long_item = root.sub("/r/") + name600.substr(0, 512);
    TleSlotModel::get().plant(kRep, 3, packed(entry(name600, "x")));
    const char *long_list[] = {conf.c_str(), long_item.c_str()};
    clear_trace();
    EXPECT_EQ(-1, tleRestoreFileEx(long_list, 2, -1));
    EXPECT_TRUE(traced("MGT_ERROR: failed to restore " + name600.substr(0, 512) + "\n")) << trace();

    // A link at a listed path is not written through: the restore fails there.
    std::string victim = file("/r/victim", "precious");
    std::string linked = root.sub("/r/linked");
    ASSERT_EQ(0, symlink(victim.c_str(), linked.c_str()));
    TleSlotModel::get().plant(kRep, 3, packed(entry("linked", "through the link")));
    const char *link_list[] = {conf.c_str(), linked.c_str()};
    clear_trace();
    EXPECT_EQ(-1, tleRestoreFileEx(link_list, 2, -1));
    EXPECT_TRUE(traced("MGT_ERROR: failed to write linked"));
    EXPECT_EQ("precious", bvtest_read_file(victim));

    // Without a configuration item there is no instance to compare with.
    const char *no_conf[] = {target.c_str()};
    clear_trace();
    // The slot itself is current here. The call fails only because no item is named "brevan.conf".
    EXPECT_EQ(-1, tleRestoreFileEx(no_conf, 1, -1));
    EXPECT_TRUE(traced("MGT_ERROR: cannot find instance number"));
    EXPECT_EQ(-1, tleRestoreFileEx(nullptr, 1, -1));
    EXPECT_TRUE(traced("MGT_ERROR: invalid file names"));
}

TEST_F(resgate_savedfile, AnEmptySetAndTheOldFormRestore) {
    std::string conf = file("/r/brevan.conf", conf_text(2));
    const char *list[] = {conf.c_str()};
    TleSlotModel::get().plant(kRep, 2, packed(""));
    // With no entries there is nothing to write, so the restore succeeds and the configuration
    // keeps its text.
    EXPECT_EQ(0, tleRestoreFileEx(list, 1, -1));
    EXPECT_EQ(conf_text(2), bvtest_read_file(conf));

    // A single-file save: restored to the first "brevan.conf" item of the multi-file form, and by
    // the single-file restore.
    std::string src = file("/s/brevan.conf", conf_text(4, int(kRep), node_name(), "10.9.9.9"));
    Tessel *t = readTessel(src.c_str());
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, tleSaveFile(src.c_str(), t, -1));
    EXPECT_EQ(bvtest_read_file(src), slot_bytes());
    EXPECT_EQ(4, TleSlotModel::get().slot(kRep).instance);
    ASSERT_EQ(0, tleRestoreFileEx(list, 1, -1)) << trace();
    Tessel *back = readTessel(conf.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("10.9.9.9", back->ipAddress);
    freeTessel(back);

    file("/r/brevan.conf", conf_text(2));
    ASSERT_EQ(0, tleRestoreFile(conf.c_str(), -1)) << trace();
    EXPECT_TRUE(traced("Successfully recover xml file " + conf));
    back = readTessel(conf.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(4, back->instanceNumber);
    freeTessel(back);
    // Newer on disk: refused; a packed slot does not parse for the single-file form.
    file("/r/brevan.conf", conf_text(5));
    EXPECT_EQ(-1, tleRestoreFile(conf.c_str(), -1));
    EXPECT_TRUE(traced("skip xml recovery: current instance on file = 5"));
    // Planted with instance 9, above the 5 on disk, so the refusal has to come from parsing and
    // not from the age check.
    TleSlotModel::get().plant(kRep, 9, packed(""));
    EXPECT_EQ(-1, tleRestoreFile(conf.c_str(), -1));
    EXPECT_TRUE(traced("Failed to parse TLE repository data"));
    EXPECT_EQ(conf_text(5), bvtest_read_file(conf));
    // Single-file save refusals.
    EXPECT_EQ(-1, tleSaveFile(src.c_str(), nullptr, -1));
    EXPECT_TRUE(traced("NULL bridge"));
    std::string empty = file("/s/empty", "");
    EXPECT_EQ(-1, tleSaveFile(empty.c_str(), t, -1));
    EXPECT_TRUE(traced("stat " + empty + " errno = "));
    freeTessel(t);
}

// The whole base name must match, not just the tail of the string: "/a/xbrevan.conf" ends with the
// name but gives 0.
TEST_F(resgate_savedfile, PathEndWith) {
    struct {
        const char *path, *name;
        int want;
    } cases[] = {
        {"/a/b/brevan.conf", "brevan.conf", 1}, {"brevan.conf", "brevan.conf", 1},
        {"/a/xbrevan.conf", "brevan.conf", 0},  {"/a/brevan.conf.bak", "brevan.conf", 0},
        {nullptr, "x", 0},                      {"/a/x", nullptr, 0},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, path_end_with(c.path, c.name)) << (c.path ? c.path : "null");
}

// The system file transfer.
class resgate_xfer : public SlotTest {
  protected:
    std::string conf, etc, home;
    void SetUp() override {
        SlotTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so this one has to
        // check before it goes on.
        if (HasFatalFailure()) return;
        char buf[512];
        ASSERT_NE(0, XMLGetConfFilename(buf, sizeof buf));
        conf = buf;
        home = bv_home();
        etc = home + "/etc";
        bvtest_write_file(conf, conf_text(8));
        bvtest_write_file(root.sub("/proc/brevan/5"), "");
    }
    int save() {
        // Reads the configuration from disk again for each save, so the slot gets the instance
        // number that the file has at that moment.
        Tessel *t = readTessel(conf.c_str());
        EXPECT_NE(nullptr, t);
        int rc = tleXferFiles(conf.c_str(), TLE_XFER_SAVE, t, -1);
        freeTessel(t);
        return rc;
    }
    // The entries' names in slot order.
    std::string names() {
        std::string out, all = checker();
        // Takes the text before the first space of each line and adds a space, so expected strings
        // end with one too: "a 1 ...\nb 2 ...\n" becomes "a b ".
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            out += all.substr(at, all.find(' ', at) - at) + " ";
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
    std::string tmp_left() { return bvtest_output("ls -A " + root.sub("/tmp") + " | grep ifcfg"); }
};

TEST_F(resgate_xfer, OtherLayoutSavesItemsOneToFourteenAndTheNetworkFiles) {
    file("/etc/sysconfig/network", "NETWORKING=yes\n");
    file("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\n");
    file("/etc/sysconfig/network-scripts/ifcfg-bond0", "DEVICE=bond0\n");
    file("/etc/sysconfig/network-scripts/ifcfg-lo", "DEVICE=lo\n");
    file("/etc/hosts", "127.0.0.1 localhost\n");
    file("/etc/modprobe.conf", "options x\n");
    bvtest_write_file(etc + "/snmp/snmpd.conf", "rocommunity x\n");
    bvtest_write_file(root.sub("/etc/localtime"), "zone");
    resgateDebugLevel = 3;
    ASSERT_EQ(0, save()) << trace();
    // /etc/hosts and /etc/localtime exist but are not in this layout's set; the SuSE test below
    // expects hosts to be saved.
    EXPECT_EQ("brevan.conf snmpd.conf modprobe.conf ifcfg-NIC.tar network ", names());
    EXPECT_TRUE(traced("isSuSE(): False"));
    EXPECT_FALSE(traced("Total file"));
    EXPECT_EQ("", tmp_left());
    // The interface archive holds plain names only.
    std::string out = root.sub("/var/out");
    ASSERT_EQ(0, bv_mkdirs(out));
    checker(out);
    // The loopback file ifcfg-lo is left out. The order is checked too, with eth0 before bond0,
    // which is not alphabetical.
    EXPECT_EQ("ifcfg-eth0\nifcfg-bond0\n", bvtest_output("tar -tf " + out + "/ifcfg-NIC.tar"));
}

TEST_F(resgate_xfer, SuseLayoutRoundTrip) {
    // An empty file is enough to select this layout; the test above goes without it and gets
    // isSuSE() False.
    file("/etc/SuSEconfig", "");
    std::string eth = file("/etc/sysconfig/network/ifcfg-eth1", "DEVICE=eth1\n");
    std::string hosts = file("/etc/hosts", "127.0.0.1 localhost\n");
    std::string routes = file("/etc/sysconfig/network/routes", "default 10.0.0.1\n");
    std::string ssv = conf.substr(0, conf.rfind('/')) + "/brevan.ssv";
    bvtest_write_file(ssv, "secret");
    bvtest_write_file(etc + "/.sshd", "sshd settings");
    resgateDebugLevel = 3;
    ASSERT_EQ(0, save()) << trace();
    EXPECT_EQ("brevan.conf brevan.ssv ifcfg-NIC.tar routes hosts .sshd ", names());
    EXPECT_TRUE(traced("isSuSE(): True"));
    EXPECT_TRUE(traced("Total file : 6"));
    EXPECT_EQ("", tmp_left());

    // Changed and lost files come back; the script re-applies the secure-shell settings.
    file("/etc/hosts", "changed\n");
    unlink(eth.c_str());
    unlink(routes.c_str());
    std::string marker = root.sub("/var/sshd-ran");
    // The script also prints to its standard output, and leaves its proof in the marker file. As
    // ">" overwrites, the marker shows that the script ran, not how often.
    bvtest_write_file(home + "/bin/restoresshd.sh", "#!/bin/sh\necho noise\necho ran >" + marker + "\n");
    ASSERT_EQ(0, chmod((home + "/bin/restoresshd.sh").c_str(), 0755));
    clear_trace();
    ASSERT_EQ(0, tleXferFiles(conf.c_str(), TLE_XFER_RESTORE, nullptr, -1)) << trace();
    EXPECT_EQ("127.0.0.1 localhost\n", bvtest_read_file(hosts));
    EXPECT_EQ("DEVICE=eth1\n", bvtest_read_file(eth));
    EXPECT_EQ("default 10.0.0.1\n", bvtest_read_file(routes));
    EXPECT_EQ("secret", bvtest_read_file(ssv));
    EXPECT_EQ("ran\n", bvtest_read_file(marker));
    EXPECT_EQ("", tmp_left());
}

TEST_F(resgate_xfer, FailuresAreReportedAndTheLaterStepsStillRun) {
    file("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\n");
    // The emulation refuses the save: -1, and the archive is gone all the same.
    TleSlotModel::get().reset({});
    // With no repository known to the model the command fails, but the transfer returns plain -1,
    // where tleSaveFileEx passes on the negative status word.
    EXPECT_EQ(-1, save());
    EXPECT_TRUE(traced("MGT_ERROR: TLE_SAVE_FILE tleioctl failed"));
    EXPECT_EQ("", tmp_left());

    // An older slot: -1; the interface and secure-shell steps still run.
    TleSlotModel::get().reset({kRep});
    ASSERT_EQ(0, save());
    bvtest_write_file(conf, conf_text(9));
    clear_trace();
    // The slot was saved with instance 8 and the file now says 9. The two "doesn't exist" messages
    // checked next can only come from the steps that follow the refused restore.
    EXPECT_EQ(-1, tleXferFiles(conf.c_str(), TLE_XFER_RESTORE, nullptr, -1));
    EXPECT_TRUE(traced("older instance 8  than the request one 9"));
    EXPECT_TRUE(traced("/ifcfg-NIC.tar doesn't exist."));
    EXPECT_TRUE(traced(etc + "/.sshd doesn't exist."));
    EXPECT_EQ("", tmp_left());
}

TEST_F(resgate_xfer, AnArchiveWithPathsInstallsOnlyInterfaceFiles) {
    // An archive of the absolute form, with a file that is no interface file.
    std::string src = root.sub("/src/etc/sysconfig/network-scripts");
    file("/src/etc/sysconfig/network-scripts/ifcfg-eth7", "DEVICE=eth7\n");
    file("/src/etc/passwd", "intruder\n");
    std::string tar = root.sub("/var/pack/ifcfg-NIC.tar");
    ASSERT_EQ(0, bv_mkdirs(root.sub("/var/pack")));
    int rc = -1;
    // -P keeps the leading slash in the member names, so this archive carries full paths, unlike
    // the plain names that the transfer's own save produces.
    bvtest_run("tar -cPf " + tar + " " + src + "/ifcfg-eth7 " + root.sub("/src/etc/passwd"), &rc);
    ASSERT_EQ(0, rc);
    Tessel *t = readTessel(conf.c_str());
    // The archive's base name equals the one the transfer saves under, so the restore takes it for
    // its own interface archive.
    const char *list[] = {conf.c_str(), tar.c_str()};
    ASSERT_EQ(0, tleSaveFileEx(list, 2, t, -1));
    freeTessel(t);
    ASSERT_EQ(0, tleXferFiles(conf.c_str(), TLE_XFER_RESTORE, nullptr, -1)) << trace();
    EXPECT_EQ("DEVICE=eth7\n", bvtest_read_file(root.sub("/etc/sysconfig/network-scripts/ifcfg-eth7")));
    // Lists the whole folder, so an extra file, or a path recreated below it, would show up as
    // well.
    EXPECT_EQ("ifcfg-eth7\n", bvtest_output("ls -A " + root.sub("/etc/sysconfig/network-scripts")));
    EXPECT_FALSE(exists(root.sub("/etc/passwd")));
    EXPECT_EQ("", tmp_left());
}

}  // namespace
