// The shared-secret file: look-ups, saves in place and appended, the file's and folders' modes, torn
// files, and the independent reader's view of what was written.
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "fm_secret.h"
#include "fm_test_home.h"

namespace {

// Test secret filled from a seed: seed 1 gives bytes 1, 8, 15 and so on, modulo 256. Two different
// seeds differ at every position, so a mix-up of records cannot compare equal.
struct Secret {
    unsigned char b[FMS_SECRET_BYTES];
    explicit Secret(unsigned char seed = 0) {
        for (size_t i = 0; i < sizeof b; i++) b[i] = static_cast<unsigned char>(seed + i * 7);
    }
    bool operator==(const Secret &o) const { return memcmp(b, o.b, sizeof b) == 0; }
};

// Gives -1 for a missing file, which no expected size matches.
off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so 0600 compares
// exactly.
int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::string scl(const FmTestHome &h) {
    return h.conf_dir() + "/" + FMS_FILE_NAME;
}

// Runs cmd through the shell with its output sent to the file out. A failing command is recorded
// but does not stop the test; whatever was written is still returned.
std::string run_out(const std::string &cmd, const std::string &out) {
    EXPECT_EQ(system((cmd + " > '" + out + "'").c_str()), 0) << cmd;
    return bvtest_read_file(out);
}

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up index the digits correctly: 0xa7
    // gives "a7".
    for (unsigned char c : s) out += std::string{d[c >> 4], d[c & 15]};
    return out;
}

// The digest lets the dump and the expected text be compared without either of them holding the
// secret's bytes.
std::string sha(const Secret &s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(s.b, sizeof s.b, md);
    return hex(std::string(reinterpret_cast<char *>(md), sizeof md));
}

TEST(SharedSecret, LookupsAndSaves) {
    FmTestHome h;
    const std::string name40 = "server-with-a-rather-long-name-0123456789";
    // The name must be longer than 32 characters for the truncation cases below to mean anything;
    // this one has 41.
    ASSERT_EQ(name40.size(), 41u);
    Secret a(1), b(2), c(3), got;
    ASSERT_EQ(save_ssl_secret("primary", a.b, nullptr), 0);
    ASSERT_EQ(save_ssl_secret(name40.c_str(), b.b, nullptr), 0);
    // Two records of 81 bytes: 162.
    EXPECT_EQ(size_of(scl(h)), off_t(2 * FMS_RECORD_BYTES));

    // want is null where the look-up must fail, and then the buffer is not compared.
    struct Case {
        const char *what;
        std::string name;
        int rc;
        const Secret *want;
    };
    const Case cases[] = {
        {"exact", "primary", 0, &a},
        {"upper case finds lower case", "PRIMARY", 0, &a},
        {"a prefix is another name", "prim", -1, nullptr},
        {"the long name is not found whole", name40, -1, nullptr},
        {"its first 32 characters are", name40.substr(0, FMS_NAME_CHARS), 0, &b},
        {"unknown", "other", -1, nullptr},
    };
    for (const Case &k : cases) {
        // Cleared for each case, so a secret left by the one before cannot pass for a result.
        memset(got.b, 0, sizeof got.b);
        EXPECT_EQ(get_ssl_secret(k.name.c_str(), got.b), k.rc) << k.what;
        if (k.want) {
            EXPECT_TRUE(got == *k.want) << k.what;
        }
    }
    EXPECT_EQ(getSharedSecret("Primary", got.b), 0);

    // A new secret for a known server replaces its record in place.
    ASSERT_EQ(save_ssl_secret("Primary", c.b, nullptr), 0);
    // Still 162 bytes: a second record for the other spelling would have made it 243.
    EXPECT_EQ(size_of(scl(h)), off_t(2 * FMS_RECORD_BYTES));
    ASSERT_EQ(get_ssl_secret("primary", got.b), 0);
    EXPECT_TRUE(got == c);
    // The neighbouring record must survive the rewrite, which shows that the write hit the right
    // offset.
    ASSERT_EQ(get_ssl_secret(name40.substr(0, 32).c_str(), got.b), 0);
    EXPECT_TRUE(got == b);

    // The independent reader: names as stored (cut to 32), secrets where they belong.
    std::string dump =
        run_out("python3 " + bvtest_source_dir() + "/tests/checkers/shared_secret.py '" + scl(h) + "'",
                h.root("/scl.txt"));
    // The first name is expected as "primary" although the last save said "Primary", because a
    // rewrite keeps the stored name.
    EXPECT_EQ(dump, "name " + hex("primary") + " secret " + sha(c) + "\nname " + hex(name40.substr(0, 32)) +
                        " secret " + sha(b) + "\n");
}

TEST(SharedSecret, ModesOfFileAndFolders) {
    // rmdir succeeds only on an existing empty folder, so this also shows that the fixture had
    // made it and left nothing inside.
    FmTestHome h;
    // The configuration folder does not exist yet: made 0700 with the file 0600.
    ASSERT_EQ(rmdir(h.conf_dir().c_str()), 0);
    Secret s(9);
    ASSERT_EQ(save_ssl_secret("primary", s.b, nullptr), 0);
    EXPECT_EQ(mode_of(h.conf_dir()), 0700);
    EXPECT_EQ(mode_of(scl(h)), 0600);

    // An existing readable file is closed to others before the secret goes in.
    ASSERT_EQ(chmod(scl(h).c_str(), 0644), 0);
    // Another name is used so that the save appends to the existing file, whose mode open leaves
    // alone.
    ASSERT_EQ(save_ssl_secret("partner", s.b, nullptr), 0);
    EXPECT_EQ(mode_of(scl(h)), 0600);

    // A link in place of the file is not followed.
    std::string elsewhere = h.root("/elsewhere");
    FmTestHome::write(elsewhere, "");
    ASSERT_EQ(unlink(scl(h).c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), scl(h).c_str()), 0);
    EXPECT_EQ(save_ssl_secret("primary", s.b, nullptr), -1);
    // The -1 alone would not show that the link's target was left untouched; its size does.
    EXPECT_EQ(size_of(elsewhere), 0);
}

TEST(SharedSecret, TornFileEndsTheSearch) {
    FmTestHome h;
    Secret a(1), b(2), got;
    ASSERT_EQ(save_ssl_secret("one", a.b, nullptr), 0);
    ASSERT_EQ(save_ssl_secret("two", b.b, nullptr), 0);
    // The file is 162 bytes long here, so truncate extends it to 202 and leaves a tail of 40
    // bytes, less than one record.
    ASSERT_EQ(truncate(scl(h).c_str(), off_t(2 * FMS_RECORD_BYTES + 40)), 0);

    struct Case {
        const char *name;
        int rc;
        bool error_line;
    };
    // The first two names match whole records before the tail is reached. "three" passes both,
    // gets 40 bytes instead of 81 and ends with the error line.
    const Case cases[] = {{"one", 0, false}, {"two", 0, false}, {"three", -1, true}};
    for (const Case &k : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_ssl_secret(k.name, got.b), k.rc) << k.name;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, k.error_line ? std::string("error getting the secret. server = ") + k.name + "\n" : "")
            << k.name;
    }
    // A file that ends at a record boundary without the name ends with the same line.
    ASSERT_EQ(truncate(scl(h).c_str(), off_t(2 * FMS_RECORD_BYTES)), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_ssl_secret("three", got.b), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error getting the secret. server = three\n");

    // A save after a torn tail starts at the last whole record, so the new one can be found.
    ASSERT_EQ(truncate(scl(h).c_str(), off_t(2 * FMS_RECORD_BYTES + 40)), 0);
    ASSERT_EQ(save_ssl_secret("three", a.b, nullptr), 0);
    // The new record starts at 162 and ends at 243, covering the 40 torn bytes. Starting at 202
    // would have made the file 283 bytes long and put the record off the 81-byte grid.
    EXPECT_EQ(size_of(scl(h)), off_t(3 * FMS_RECORD_BYTES));
    EXPECT_EQ(get_ssl_secret("three", got.b), 0);
    EXPECT_TRUE(got == a);
}

TEST(SharedSecret, SiblingFolderAndMissingFile) {
    FmTestHome h;
    Secret a(5), got;
    EXPECT_EQ(get_ssl_secret("primary", got.b), -1) << "no file";
    // The save makes the folder partner itself, beside the configuration folder under etc.
    ASSERT_EQ(save_ssl_secret("primary", a.b, "partner"), 0);
    std::string sibling = h.home() + "/etc/partner/" + FMS_FILE_NAME;
    EXPECT_EQ(size_of(sibling), off_t(FMS_RECORD_BYTES));
    // The save went to the sibling only, so the default look-up still has no file to open.
    EXPECT_EQ(get_ssl_secret("primary", got.b), -1) << "the default file is another";
    EXPECT_EQ(get_ssl_secret_ex("primary", got.b, "partner"), 0);
    EXPECT_TRUE(got == a);
    // Empty, dot names, a slash and a control character are each refused as a folder name, for
    // saving and for look-up alike.
    for (const char *bad : {"", ".", "..", "a/b", "../x", "x\ny"}) {
        EXPECT_EQ(save_ssl_secret("primary", a.b, bad), -1) << bad;
        EXPECT_EQ(get_ssl_secret_ex("primary", got.b, bad), -1) << bad;
    }
    struct stat st;
    // Joined under etc, "../x" would have led to x in the home folder, so nothing may exist there.
    EXPECT_NE(stat((h.home() + "/x").c_str(), &st), 0);
}

}  // namespace
