// Auto Test against a small tape model behind the transport: variable blocks and file marks, READ
// POSITION, WRITE(6), READ(6) variable and fixed (with ILI and its residue), LOCATE(10), SPACE,
// WRITE FILEMARKS and REWIND, answering failures with fixed-format sense in the request's own buffer.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tapedesk_items.h"
#include "tapedesk_test_console.h"

namespace {

using Block = std::vector<uint8_t>;

// The position counts file marks as blocks and stays between 0 and blocks.size(). At blocks.size()
// the tape stands at the end of the data, where a read meets blank tape and a write appends.
struct Tape {
    std::vector<Block> blocks;  // an empty block is a file mark
    size_t pos = 0;
    std::vector<std::string> log;  // one word per command
};

constexpr uint8_t kKeyMediumError = 3, kKeyBlankCheck = 8, kKeyNoSense = 0;

// Builds 20 bytes of fixed-format sense. The valid bit 0x80 is set only for a nonzero info, which
// goes into bytes 3 to 6 high byte first, in two's complement: a residue of -1024 is stored as FF
// FF FC 00. The -EIO tells the caller to look at the sense.
int check_condition(IOCTL_SCSI_REQ *q, uint8_t key, int32_t info, bool ili) {
    uint8_t *s = q->Req.pSenseData;
    memset(s, 0, 20);
    s[0] = 0x70 | (info ? 0x80 : 0);
    s[2] = uint8_t(key | (ili ? 0x20 : 0));
    s[3] = uint8_t(uint32_t(info) >> 24);
    s[4] = uint8_t(uint32_t(info) >> 16);
    s[5] = uint8_t(uint32_t(info) >> 8);
    s[6] = uint8_t(info);
    s[7] = 10;
    return -EIO;
}

// Sign-extends a 24-bit field so that SPACE can go backwards: FF FF FD is 16777213, and less
// 16777216 gives -3. Lengths up to 0x7FFFFF come out unchanged.
int32_t be24(const uint8_t *p) {
    int32_t v = p[0] << 16 | p[1] << 8 | p[2];
    return (v & 0x800000) ? v - 0x1000000 : v;
}

// The transport's command call, with the Tape as its context. Recognised commands are logged
// before they are checked or carried out, so the log also shows those that fail.
int tape_exec(void *ctx, int code, void *record, int length) {
    auto *t = static_cast<Tape *>(ctx);
    if (code != TLE_IOCTL_SCSI_CMD || length != int(sizeof(IOCTL_SCSI_REQ))) return -EINVAL;
    auto *q = static_cast<IOCTL_SCSI_REQ *>(record);
    const uint8_t *c = q->Req.CDB;
    auto *data = static_cast<uint8_t *>(q->Req.DataPtr);
    // The request must point at its own CDB and sense arrays, since check_condition writes the
    // sense through that pointer.
    if (c != q->CDB || q->Req.pSenseData != q->SenseData) return -EINVAL;
    switch (c[0]) {
    case 0x34: {  // READ POSITION: the block in data bytes 4 to 7
        t->log.push_back("position");
        memset(data, 0, q->Req.uiDataLen);
        uint32_t b = uint32_t(t->pos);
        data[4] = uint8_t(b >> 24), data[5] = uint8_t(b >> 16), data[6] = uint8_t(b >> 8), data[7] = uint8_t(b);
        return 0;
    }
    case 0x0A: {  // WRITE(6), variable
        uint32_t n = uint32_t(be24(c + 2));
        t->log.push_back("write " + std::to_string(n));
        // Checked before the tape is touched, so a refused write leaves the blocks as they were.
        if (n != q->Req.uiDataLen || !q->Req.isDataOut) return -EINVAL;
        // Writing ends the recorded data at the new block, as on a real tape: at position 2 of 5
        // blocks, the last three are dropped and the new one becomes block 2.
        t->blocks.resize(t->pos);
        t->blocks.emplace_back(data, data + n);
        ++t->pos;
        return 0;
    }
    case 0x10:  // WRITE FILEMARKS
        t->log.push_back("filemark");
        t->blocks.resize(t->pos);
        t->blocks.emplace_back();
        ++t->pos;
        return 0;
    case 0x08: {  // READ(6)
        // The fixed bit changes the meaning of the length field: a count of blocks when set, the
        // byte length of one block when clear.
        bool fixed = c[1] & 1;
        int32_t n = be24(c + 2);
        t->log.push_back(std::string(fixed ? "read fixed " : "read ") + std::to_string(n));
        int count = fixed ? n : 1;
        // A fixed read carries no block size, so it is worked out from the buffer: 1024 bytes for
        // 2 blocks gives 512 each.
        uint32_t size = fixed ? q->Req.uiDataLen / uint32_t(n) : uint32_t(n);
        for (int i = 0; i < count; ++i) {
            if (t->pos >= t->blocks.size()) return check_condition(q, kKeyBlankCheck, count - i, false);
            // The position moves on before the block is examined, so after a file mark or a wrong
            // size the tape stands behind that block.
            const Block &b = t->blocks[t->pos++];
            if (b.empty()) return check_condition(q, kKeyNoSense, int32_t(fixed ? count - i : size), false);
            // The smaller of the two sizes bounds the copy, so a long block cannot overrun its
            // slot and a short one is not read past its end.
            memcpy(data + size_t(i) * size, b.data(), std::min<size_t>(b.size(), size));
            // The residue is the requested size less the real one: asking for 1024 gives 512 for a
            // 512-byte block and -1024 for a 2048-byte block.
            if (b.size() != size) return check_condition(q, kKeyNoSense, int32_t(size) - int32_t(b.size()), true);
        }
        return 0;
    }
    case 0x2B: {  // LOCATE(10)
        uint32_t b = uint32_t(c[3]) << 24 | uint32_t(c[4]) << 16 | uint32_t(c[5]) << 8 | c[6];
        t->log.push_back("locate " + std::to_string(b));
        // A block number equal to the count is allowed: it is the end of the data.
        if (b > t->blocks.size()) return check_condition(q, kKeyBlankCheck, 0, false);
        t->pos = b;
        return 0;
    }
    case 0x11: {  // SPACE blocks
        int32_t n = be24(c + 2);
        t->log.push_back("space " + std::to_string(n));
        int64_t to = int64_t(t->pos) + n;
        // A space that would leave the tape fails as a whole and keeps the old position. The sum
        // is 64-bit and signed, so going below 0 shows as a negative number.
        if (to < 0 || to > int64_t(t->blocks.size())) return check_condition(q, kKeyMediumError, 0, false);
        t->pos = size_t(to);
        return 0;
    }
    case 0x01:
        t->log.push_back("rewind");
        t->pos = 0;
        return 0;
    }
    return -EINVAL;
}

// Fills both status pipe slots of the transport. The tests call AutoTest directly, without
// tapedesk_run, so no pipe is needed.
int no_fifo(void *, const char *) {
    return 0;
}

// Builds the expected block: its number and the marker text, zero-padded to 32 bytes, at both
// ends. For block 5 of 1024 bytes, "5 TLEBLOCK" stands at offsets 0 and 992. The size must be at
// least 32; below 64 the end marker overlaps the first.
Block marked(int n, size_t size, uint8_t middle = 0) {
    Block b(size, middle);
    std::string m = std::to_string(n) + " TLEBLOCK";
    memset(b.data(), 0, 32);
    memcpy(b.data(), m.c_str(), m.size() + 1);
    memset(b.data() + size - 32, 0, 32);
    memcpy(b.data() + size - 32, m.c_str(), m.size() + 1);
    return b;
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

class tapedesk_autotest : public ::testing::Test {
protected:
    // Each test works in its own empty directory, because test.dat is looked up in the current
    // one. The test data is reset as well, since its loaded state outlives a console.
    void SetUp() override {
        char tmpl[] = "/tmp/tapedesk_autotest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_, sizeof old_), old_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        tapedesk_reset_test_data();
    }
    void TearDown() override {
        // Leaves the directory before it is removed.
        ASSERT_EQ(chdir(old_), 0);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // Runs item 30 on drive 101 with the answers after the VID.
    std::string run(const std::string &answers) {
        // Each run gets a new console but the same tape, so blocks and position carry over to a
        // second run.
        TestConsole c(TAPEDESK_TRANSPORT{tape_exec, no_fifo, no_fifo, &tape_}, "101 " + answers);
        AutoTest(&c.td);
        return c.text();
    }

    Tape tape_;
    std::string dir_;
    char old_[4096];
};

TEST_F(tapedesk_autotest, marked_blocks_from_the_current_block_read_back_without_error) {
    for (int i = 0; i < 5; ++i) tape_.blocks.push_back(Block(100, 'x'));
    tape_.pos = 5;
    std::string out = run("2 3 1024 0 5 5 1024 3 0\n");
    ASSERT_EQ(tape_.blocks.size(), 8u);
    // The numbering starts at 5 because the markers carry the block's place on the tape, not its
    // place in the run. Only the two marker areas are compared.
    for (int n = 5; n < 8; ++n) {
        Block want = marked(n, 1024);
        Block got = tape_.blocks[size_t(n)];
        EXPECT_EQ(Block(got.begin(), got.begin() + 32), Block(want.begin(), want.begin() + 32)) << n;
        EXPECT_EQ(Block(got.end() - 32, got.end()), Block(want.end() - 32, want.end())) << n;
    }
    EXPECT_NE(out.find("Cur Block on drive 101 is 5\n"), std::string::npos);
    EXPECT_NE(out.find("3 Blocks of 1024 bytes written to drive 101\n"), std::string::npos);
    EXPECT_NE(out.find("Locate to block 5 successful\n"), std::string::npos);
    EXPECT_EQ(count(out, "1024 bytes Read to drive 101 successful\n"), 3u);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("End of test.\n"), std::string::npos);
}

TEST_F(tapedesk_autotest, pattern_blocks_do_not_match_their_markers) {
    std::string out = run("2 2 1024 1 5 0 1024 2 0\n");
    ASSERT_EQ(tape_.blocks.size(), 2u);
    EXPECT_EQ(tape_.blocks[0], Block(1024, 'A'));
    // The message shows 31 characters of the 32-byte marker area.
    std::string as(31, 'A');
    EXPECT_NE(out.find("ERROR: Read Data doesn't match..[" + as + "], BlockExpected 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Read Data doesn't match..[" + as + "], BlockExpected 1\n"), std::string::npos);
}

TEST_F(tapedesk_autotest, different_sizes_start_again_at_the_maximum_and_carry_the_test_data) {
    std::string data(TD_AUTOTEST_BUFFER, '\0');
    // The letters repeat every 26 bytes, so data copied from most wrong offsets would not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    std::ofstream("test.dat", std::ios::binary) << data;
    std::string out = run("3 5 1000 1000 3000 0\n");
    std::vector<size_t> sizes;
    for (const Block &b : tape_.blocks) sizes.push_back(b.size());
    // Starting at 1000 and growing by 1000, the size would reach the maximum of 3000 at the third
    // block, so it starts again at 1000 and 3000 is never written.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 2000, 1000, 2000, 1000}));
    Block want = marked(1, 2000);
    EXPECT_EQ(Block(tape_.blocks[1].begin(), tape_.blocks[1].begin() + 32), Block(want.begin(), want.begin() + 32));
    EXPECT_EQ(Block(tape_.blocks[1].end() - 32, tape_.blocks[1].end()), Block(want.end() - 32, want.end()));
    // The markers overwrite the first and last 32 bytes only; the 1936 bytes between them keep
    // their offsets from the file.
    EXPECT_EQ(std::string(tape_.blocks[1].begin() + 32, tape_.blocks[1].end() - 32), data.substr(32, 2000 - 64));
    EXPECT_NE(out.find("5 Blocks of 2000 bytes written to drive 101\n"), std::string::npos) << out;
}

TEST_F(tapedesk_autotest, a_shorter_block_lowers_the_size_a_longer_one_is_reported) {
    tape_.blocks.push_back(marked(0, 512));
    tape_.blocks.push_back(marked(1, 2048));
    std::string out = run("5 0 1024 2 0\n");
    // The first residue is 512, so the block is 1024 - 512 = 512 bytes long, and its end marker is
    // found there.
    EXPECT_NE(out.find("ILI received, Blocksize returned 512\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ILI received, Blocksize returned 1024, CurBlockSize 2048\n"), std::string::npos);
    // The longer block's end marker is not where the 1024 bytes end.
    EXPECT_EQ(count(out, "ERROR: Signature at end doesn't match\n"), 1u);
    EXPECT_NE(out.find("[READ] (--------hexdump------- Buff - X, Len - 1024)"), std::string::npos);
    EXPECT_EQ(out.find("Read Data doesn't match"), std::string::npos);
}

TEST_F(tapedesk_autotest, marks_spaces_fixed_reads_and_rewinds) {
    for (int i = 0; i < 4; ++i) tape_.blocks.push_back(Block(512, 'b'));
    tape_.pos = 4;
    std::string out = run("4 7 -3 6 2 512 1 6 1 512 9\n");
    // The position goes from 4 to 5 with the file mark, back to 2, to 4 after two fixed blocks,
    // then to 0 and 1, so no read meets the mark in block 4.
    EXPECT_EQ(tape_.log, (std::vector<std::string>{"filemark", "space -3", "read fixed 2", "rewind", "read fixed 1"}));
    EXPECT_NE(out.find("Write FM to drive 101 successful\n"), std::string::npos);
    EXPECT_NE(out.find("Space block successful\nSpace Block successful\n"), std::string::npos);
    EXPECT_EQ(count(out, "ReadFixed Blocks successfull\n"), 2u);
    EXPECT_NE(out.find("Rewind to drive 101 successful\n"), std::string::npos);
    EXPECT_TRUE(tape_.blocks[4].empty());
}

TEST_F(tapedesk_autotest, failures_print_their_sense_and_return_to_the_options) {
    // Nothing written: the read meets blank tape, spacing back leaves the tape, locating past it fails.
    std::string out = run("5 0 1024 1 7 -1 5 9 64 1 0\n");
    EXPECT_NE(out.find("READ failed\n[READSENSE DATA] (--------hexdump------- Buff - X, Len - 20)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SCSI Read Block failed\n"), std::string::npos);
    EXPECT_NE(out.find("Space block failed\n[SENSE DATA]"), std::string::npos);
    EXPECT_NE(out.find("Space Block failed\n"), std::string::npos);
    EXPECT_NE(out.find("Locate to block 9 failed\n[SENSE DATA]"), std::string::npos);
    EXPECT_NE(out.find("Locate Block 9 failed\n"), std::string::npos);
    EXPECT_NE(out.find("End of test.\n"), std::string::npos);
}

TEST_F(tapedesk_autotest, bounds_are_refused_before_anything_is_written) {
    // The sizes lie just outside the limits, while the last case breaks only the product: 11 x
    // 65536 is 720896.
    struct Case {
        const char *answers, *line;
    } cases[] = {
        {"2 1 31\n", "BlockSize must be 32 to 655360\n"},
        {"2 1 655361\n", "BlockSize must be 32 to 655360\n"},
        {"3 1 32 1 655361\n", "BlockSize must be 32 to 655360\n"},
        {"5 0 16\n", "BlockSize must be 32 to 655360\n"},
        {"6 11 65536\n", "No Blocks x BlockSize must be 1 to 655360\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answers);
        tape_ = Tape{};
        std::string out = run(k.answers);
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
        EXPECT_TRUE(tape_.blocks.empty());
        EXPECT_EQ(out.find("End of test."), std::string::npos) << "back to the menu";
    }
}

TEST_F(tapedesk_autotest, test_data_is_loaded_once_whatever_the_outcome) {
    std::string out = run("3 2 100 0 200 0\n");
    // The new directory has no test.dat. Two blocks but one message show that the load is not
    // tried again for each block.
    EXPECT_EQ(count(out, "Open failed\n"), 1u) << out;
    ASSERT_EQ(tape_.blocks.size(), 2u);
    EXPECT_EQ(tape_.blocks[1], marked(1, 100)) << "the buffer's zeros are still marked and written";
    std::ofstream("test.dat", std::ios::binary) << std::string(TD_AUTOTEST_BUFFER, 'z');
    // The file now exists, but the earlier failed attempt counts as the load, so the buffer still
    // holds zeros. The tape stands at block 2, hence that marker.
    out = run("3 1 100 0 200 0\n");
    EXPECT_EQ(out.find("Open failed"), std::string::npos);
    EXPECT_EQ(tape_.blocks.back(), marked(2, 100)) << "not loaded again";
    tapedesk_reset_test_data();
    std::ofstream("test.dat", std::ios::binary) << std::string(100, 'z');
    out = run("3 1 100 0 200 0\n");
    // After the reset the file is opened again, but its 100 bytes do not fill the buffer, so this
    // time the read is reported and not the open.
    EXPECT_EQ(count(out, "Read Failed\n"), 1u);
}

}  // namespace
