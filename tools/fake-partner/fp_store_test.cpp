// The partner fake's users file and machine registry.
#include "fp_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace fakepartner {
namespace {

mode_t mode_of(const std::string &path) {
    // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison
    // instead of yielding a random value.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(fakepartner_store, UsersFile) {
    BvTestSysroot root;
    std::string path = root.path() + "/users";
    bvtest_write_file(path,
                      "# partner users\n"
                      "admin:abJnggxhB/yWI\n"
                      "\n"
                      "md5:$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/\n"
                      "odd:no-salt-form\n"
                      "given:abJnggxhB/yWI:$1$other$\n");
    // The content is valid, so only the mode can cause this refusal; the same file loads once it
    // is 0600.
    chmod(path.c_str(), 0644);
    UserTable t;
    std::string err;
    EXPECT_FALSE(t.load(path, &err));
    EXPECT_NE(err.find("0600"), std::string::npos) << err;

    chmod(path.c_str(), 0600);
    ASSERT_TRUE(t.load(path, &err)) << err;
    // The expected lines start at 2 and skip 3 because the comment and the blank line count too.
    // The salts cover both derived forms, a hash with neither form, and a third field that
    // overrides the derived "ab".
    struct Case {
        const char *name;
        int line;
        const char *salt;
    } cases[] = {
        {"admin", 2, "ab"},
        {"md5", 4, "$1$saltsalt$"},
        {"odd", 5, ""},
        {"given", 6, "$1$other$"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const UserEntry *u = t.find(k.name);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->line, k.line);
        EXPECT_EQ(u->salt, k.salt);
    }
    EXPECT_EQ(t.find("nobody"), nullptr);
    // A prefix of a stored name must not match.
    EXPECT_EQ(t.find("adm"), nullptr);

    // No colon, an empty name and an empty hash are each refused. The valid first line shows that
    // one bad line rejects the whole file and that the error names the right line.
    for (const char *bad : {"justaname\n", ":hashwithoutname\n", "name:\n"}) {
        bvtest_write_file(path, std::string("admin:abJnggxhB/yWI\n") + bad);
        EXPECT_FALSE(t.load(path, &err)) << bad;
        EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    }
}

TEST(fakepartner_store, MachineRegistry) {
    BvTestSysroot root;
    std::string dir = root.path() + "/state";
    uint8_t h1[20], h2[20], s1[48], s2[48];
    memset(h1, 0x11, 20);
    memset(h2, 0x22, 20);
    memset(s1, 0xA1, 48);
    memset(s2, 0xB2, 48);
    std::string err;
    {
        // The inner scope destroys this registry before the file is read, so what follows can only
        // come from disk.
        MachineRegistry r;
        ASSERT_TRUE(r.open(dir, &err)) << err;
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(r.add("first", h1, s1, &err), 1);
        // 40 characters are more than the field holds; the checks below expect 31 of them and a
        // NUL.
        EXPECT_EQ(r.add(std::string(40, 'L'), h2, s2, &err), 2);
        EXPECT_EQ(r.add("first-again", h1, s2, &err), 1);  // a known handle keeps its id
    }
    std::string bytes = bvtest_read_file(dir + "/machines");
    // Three calls to add() leave two records, since the third one reused the handle of the first.
    ASSERT_EQ(bytes.size(), 2 * MACHINE_RECORD_BYTES);
    EXPECT_EQ(mode_of(dir + "/machines"), 0600u);
    EXPECT_NE(access((dir + "/machines.tmp").c_str(), F_OK), 0);
    // The image, field by field at its offsets, little-endian.
    const char *m2 = bytes.data() + MACHINE_RECORD_BYTES;
    EXPECT_EQ(load_le32(bytes.data()), 1u);
    EXPECT_EQ(load_le32(m2), 2u);
    EXPECT_EQ(bvtest_hex(m2 + 4, 20), bvtest_hex(h2, 20));
    EXPECT_EQ(bvtest_hex(m2 + 24, 48), bvtest_hex(s2, 48));
    EXPECT_EQ(std::string(m2 + 72, 32), std::string(31, 'L') + '\0');
    EXPECT_EQ(load_le32(m2 + 104), 0u);
    EXPECT_EQ(bvtest_hex(bytes.data() + 24, 48), bvtest_hex(s2, 48));  // renewed secret

    // Loaded again after a restart; a third machine counts on.
    MachineRegistry r;
    ASSERT_TRUE(r.open(dir, &err)) << err;
    MachineRecord m;
    ASSERT_TRUE(r.find(h2, &m));
    EXPECT_EQ(m.machine_id, 2);
    EXPECT_EQ(std::string(m.machine_name), std::string(31, 'L'));
    uint8_t h3[20];
    memset(h3, 0x33, 20);
    EXPECT_FALSE(r.find(h3, &m));
    // The id after 2 shows that numbering continues from the loaded records and does not restart
    // at 1.
    EXPECT_EQ(r.add("third", h3, s1, &err), 3);

    // A registry that cannot be written changes nothing.
    std::string gone = root.path() + "/gone";
    MachineRegistry lost;
    ASSERT_TRUE(lost.open(gone, &err));
    // open() made the directory but no file in it, so rmdir succeeds and the save in add() has
    // nowhere to write.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(lost.add("m", h1, s1, &err), 0);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(lost.find(h1, &m));

    // What the registry refuses to open.
    struct Case {
        const char *name;
        mode_t dir_mode;
        size_t file_bytes;
        mode_t file_mode;
    } cases[] = {
        {"directory open to others", 0755, 0, 0},
        {"partial record", 0700, 100, 0600},
        {"registry open to group", 0700, 108, 0640},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string d = root.path() + "/bad-" + std::to_string(&k - cases);
        ASSERT_EQ(mkdir(d.c_str(), k.dir_mode), 0);
        // mkdir applies the process umask, which could turn 0755 into something stricter; chmod
        // sets the exact mode the case needs.
        chmod(d.c_str(), k.dir_mode);
        // Size 0 means that no file is created, so the refusal must come from the directory's
        // mode.
        if (k.file_bytes) {
            bvtest_write_file(d + "/machines", std::string(k.file_bytes, '\0'));
            chmod((d + "/machines").c_str(), k.file_mode);
        }
        MachineRegistry bad;
        EXPECT_FALSE(bad.open(d, &err));
    }
}

}  // namespace
}  // namespace fakepartner
