// The tape node's state machine against a scripted drive: what read, write and the mtio ioctls
// return and what MTIOCGET then shows (file and block number, residue, status bits), in variable and
// fixed block mode, as the Linux st driver's documentation describes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/mtio.h>
#include <map>
#include <sys/ioctl.h>
#include <vector>

#include "sgb_conf.h"
#include "sgb_st.h"

namespace {

// Runs sgb_st against a drive simulated in memory. A node wires the two together: sgb_st sends
// each command through a callback to fake_drive::exec, which records the CDB, picks an answer by
// opcode and fills in status, sense and data-in. The tests then compare return values, MTIOCGET
// and the recorded commands. Answers that the open should meet have to be set before open is
// called, later ones before the call under test. The last test needs no drive and checks how tape
// entries are parsed.
constexpr uint8_t kFM = 0x80, kEOM = 0x40, kILI = 0x20;

// Left as it is, an answer means GOOD with every data-in byte delivered. The key fills the low
// bits of sense byte 2 and flags the high ones, so the two can be combined with a plain or.
struct answer {
    uint8_t status = 0;
    uint8_t key = 0, flags = 0, asc = 0, ascq = 0;
    int32_t info = 0;
    bool info_valid = false;
    uint32_t data = 0xFFFFFFFF;  // data-in bytes (all asked for when unset)
};

answer good() { return {}; }
// Builds a CHECK CONDITION whose information field is marked valid, even when info is 0. A
// negative info says that the block was longer than the request or that the movement was
// backwards.
answer check(uint8_t key, uint8_t flags, int32_t info, uint8_t asc = 0, uint8_t ascq = 0) {
    answer a;
    a.status = 0x02;
    a.key = key;
    a.flags = flags;
    a.info = info;
    a.info_valid = true;
    a.asc = asc;
    a.ascq = ascq;
    return a;
}

// A drive at block 5 of the tape (file 2, block 3 as the driver last knew it), answering the open's
// commands itself and the one command under test from the script.
struct fake_drive {
    // Reported in the MODE SENSE block descriptor; 0 means variable block mode.
    int blksize = 0;
    bool wrprot = false;
    // Used for TEST UNIT READY when the script holds nothing for opcode 00h.
    answer tur = good();
    std::map<uint8_t, std::vector<answer>> script;  // opcode: answers in turn
    // CDBs in the order sent, the open's own included, so a test that wants the commands of one
    // call must note the size first.
    std::vector<std::vector<uint8_t>> seen;
    // Matches the drive_pos that node stores, which lets the open keep the known file number.
    // Another value means the tape was moved in between.
    uint32_t position = 5;
    bool bop = false;

    // A scripted answer wins over the built-in ones, and then no bytes are made up for it:
    // scripting 05h, 1Ah or 34h replaces the status but also drops that command's normal data.
    void exec(const sgb_command &c, sgb_result *r) {
        seen.emplace_back(c.cdb, c.cdb + c.cdblen);
        std::vector<uint8_t> data;
        answer a = good();
        uint8_t opc = c.cdb[0];
        auto it = script.find(opc);
        if (it != script.end() && !it->second.empty()) {
            a = it->second.front();
            // The last answer is kept and repeats for good. With {check, good} the first command
            // fails and every later one passes; with a single entry all of them get it.
            if (it->second.size() > 1) it->second.erase(it->second.begin());
        } else if (opc == 0x00) {
            a = tur;
        } else if (opc == 0x05) {
            data = {0, 0x01, 0x00, 0x00, 0x00, 0x01};  // 64 KiB blocks at most
        } else if (opc == 0x1A) {
            // Mode parameter header of 4 bytes and one 8-byte block descriptor. The first byte is
            // 11 because it does not count itself, 80h in the third is write protection, 42h is
            // the density. A block size of 512 ends the list as 00 02 00.
            data = {11, 0, uint8_t(wrprot ? 0x90 : 0x10), 8, 0x42, 0, 0, 0, 0,
                    uint8_t(blksize >> 16), uint8_t(blksize >> 8), uint8_t(blksize)};
        } else if (opc == 0x34) {
            // Short form of READ POSITION: 80h in byte 0 is the beginning of the partition, and
            // bytes 4 to 7 hold the block address, high byte first.
            data.assign(20, 0);
            data[0] = bop ? 0x80 : 0;
            data[4] = uint8_t(position >> 24);
            data[5] = uint8_t(position >> 16);
            data[6] = uint8_t(position >> 8);
            data[7] = uint8_t(position);
        }
        r->status = a.status;
        if (a.status == 0x02) {
            uint8_t *s = r->sense;
            memset(s, 0, 18);
            // Fixed-format sense; the F0h form marks the information bytes as valid. They are
            // big-endian two's complement, so -50 goes out as FF FF FF CE.
            s[0] = a.info_valid ? 0xF0 : 0x70;
            s[2] = uint8_t(a.flags | a.key);
            s[3] = uint8_t(uint32_t(a.info) >> 24);
            s[4] = uint8_t(uint32_t(a.info) >> 16);
            s[5] = uint8_t(uint32_t(a.info) >> 8);
            s[6] = uint8_t(a.info);
            // The additional length counts what follows byte 7: 8 + 10 gives the 18 bytes
            // reported.
            s[7] = 10;
            s[12] = a.asc;
            s[13] = a.ascq;
            r->sense_len = 18;
        }
        // Built-in data is cut to the room asked for. Without any, the count alone is given, and
        // it stays the full room even with a CHECK CONDITION: a 100-byte read of a 40-byte-short
        // block reports 100 here, so the expected 60 has to come from the sense.
        uint32_t n = std::min<uint32_t>(c.in_len, data.empty() ? (a.data == 0xFFFFFFFF ? c.in_len : a.data)
                                                               : uint32_t(data.size()));
        uint32_t at = 0;
        // The answer is spread over the segments in order. When no data was built, the bytes are
        // counted but the caller's buffers are left as they were.
        for (const sgb_span &sp : c.in) {
            uint32_t k = std::min(sp.len, n - at);
            if (!data.empty()) memcpy(sp.p, data.data() + at, k);
            at += k;
        }
        r->in_bytes = at;
    }
};

// The callback captures this and sgb_st is given the address of state, so a node must stay where
// it was made. st comes last and is therefore destroyed before the drive and state it uses.
struct node {
    fake_drive drive;
    sgb_st_state state;
    std::unique_ptr<sgb_st> st;
    explicit node(int blksize, bool rewinding = false) {
        drive.blksize = blksize;
        // The position remembered from an earlier close: file 2, block 3, drive address 5. The
        // address equals fake_drive::position, so a plain open trusts the other two.
        state.fileno = 2;
        state.blkno = 3;
        state.drive_pos = 5;
        st = std::make_unique<sgb_st>([this](const sgb_command &c, sgb_result *r) { drive.exec(c, r); }, &state,
                                      rewinding);
    }
    mtget status() {
        mtget g{};
        EXPECT_EQ(st->ioctl(MTIOCGET, &g), 0);
        return g;
    }
    int op(short code, int count) {
        mtop m{code, count};
        return st->ioctl(MTIOCTOP, &m);
    }
    bool sent(uint8_t opc) const {
        for (auto &c : drive.seen)
            if (c[0] == opc) return true;
        return false;
    }
};

// The bits the GMT_ macros of mtio.h test in mt_gstat.
constexpr long kEOF = 0x80000000L, kBOT = 0x40000000, kEOT = 0x20000000, kEOD = 0x08000000, kWP = 0x04000000,
               kONLINE = 0x01000000, kDROPEN = 0x00040000;
// Masks mt_gstat before comparing, so a status bit outside this set does not fail a test.
constexpr long kFlags = kEOF | kBOT | kEOT | kEOD | kWP | kONLINE | kDROPEN;

struct io_case {
    const char *what;
    int blksize;
    char kind;      // 'r' read, 'w' write, 'o' MTIOCTOP
    size_t n;       // bytes, or the op's count
    short op;       // for 'o'
    // FFh stands for a request that must be refused before any command is sent; the test then
    // counts the commands.
    uint8_t opcode; // the command the script answers
    answer a;
    // In fixed mode the bytes follow from the blocks moved. A read of 4096 is 8 blocks of 512; a
    // residue of 3 leaves 5, so 2560 bytes.
    long ret;       // bytes, or -errno
    // -1 means the number is not known. resid is the information field as the drive gave it, in
    // blocks or marks where the command counts those.
    int fileno, blkno, resid;
    long gstat;     // GMT_ bits among kFlags
};

// Each row starts at file 2, block 3. The fixed write cut by the end moves 8 - 2 = 6 blocks and so
// stops at block 9. Spacing 5 blocks with 4 left passes one, giving block 4. Spacing 3 marks with
// 1 left passes two, giving file 4 with an unknown block. Going back over a mark also loses the
// block number, except at the beginning of the tape, where both are 0.
const io_case kCases[] = {
    {"read of a whole block", 0, 'r', 100, 0, 0x08, good(), 100, 2, 4, 0, kONLINE},
    {"read of a shorter block", 0, 'r', 100, 0, 0x08, check(0, kILI, 40), 60, 2, 4, 40, kONLINE},
    {"read of a longer block", 0, 'r', 100, 0, 0x08, check(0, kILI, -50), -ENOMEM, 2, 4, -50, kONLINE},
    {"read meets a file mark", 0, 'r', 100, 0, 0x08, check(0, kFM, 100), 0, 3, 0, 100, kONLINE | kEOF},
    {"read meets end of data", 0, 'r', 100, 0, 0x08, check(8, 0, 100, 0x00, 0x05), 0, 2, 3, 100,
     kONLINE | kEOD},
    {"read fails on the medium", 0, 'r', 100, 0, 0x08, check(3, 0, 100, 0x11, 0x00), -EIO, 2, 3, 100, kONLINE},
    {"fixed read stops at a mark", 512, 'r', 4096, 0, 0x08, check(0, kFM, 3), 2560, 3, 0, 3, kONLINE | kEOF},
    {"fixed read of a wrong-length block", 512, 'r', 1024, 0, 0x08, check(0, kILI, 1), -EIO, 2, -1, 1, kONLINE},
    {"fixed read of part of a block", 512, 'r', 1000, 0, 0xFF, good(), -EINVAL, 2, 3, 0, kONLINE},
    {"write of a block", 0, 'w', 100, 0, 0x0A, good(), 100, 2, 4, 0, kONLINE},
    {"write above the block limit", 0, 'w', 0x10001, 0, 0xFF, good(), -EINVAL, 2, 3, 0, kONLINE},
    {"write at early warning", 0, 'w', 100, 0, 0x0A, check(0, kEOM, 0, 0x00, 0x02), 100, 2, 4, 0,
     kONLINE | kEOT},
    {"write at the end (volume overflow)", 0, 'w', 100, 0, 0x0A, check(0xD, kEOM, 100, 0x00, 0x02), -ENOSPC, 2, 3,
     100, kONLINE | kEOT},
    {"fixed write cut by the end", 512, 'w', 4096, 0, 0x0A, check(0xD, kEOM, 2, 0x00, 0x02), 3072, 2, 9, 2,
     kONLINE | kEOT},
    {"fixed write of part of a block", 512, 'w', 100, 0, 0xFF, good(), -EINVAL, 2, 3, 0, kONLINE},
    {"write refused", 0, 'w', 100, 0, 0x0A, check(7, 0, 0, 0x27, 0x00), -EIO, 2, -1, 0, kONLINE},
    {"forward over blocks meets a mark", 0, 'o', 5, MTFSR, 0x11, check(0, kFM, 2), -EIO, 3, 0, 2, kONLINE | kEOF},
    {"back over blocks meets a mark", 0, 'o', 5, MTBSR, 0x11, check(0, kFM, -2), -EIO, 1, -1, -2, kONLINE},
    {"forward over blocks meets end of data", 0, 'o', 5, MTFSR, 0x11, check(8, 0, 4), -EIO, 2, 4, 4,
     kONLINE | kEOD},
    {"forward over marks", 0, 'o', 2, MTFSF, 0x11, good(), 0, 4, 0, 0, kONLINE | kEOF},
    {"back over a mark", 512, 'o', 1, MTBSF, 0x11, good(), 0, 1, -1, 0, kONLINE},
    {"back over marks meets the beginning", 0, 'o', 3, MTBSF, 0x11, check(0, kEOM, 1, 0x00, 0x04), -EIO, 0, 0, 1,
     kONLINE | kBOT},
    {"forward over marks meets end of data", 0, 'o', 3, MTFSF, 0x11, check(8, 0, 1, 0x00, 0x05), -EIO, 4, -1, 1,
     kONLINE | kEOD},
    {"marks written at early warning", 0, 'o', 1, MTWEOF, 0x10, check(0, kEOM, 0, 0x00, 0x02), 0, 3, 0, 0,
     kONLINE | kEOT},
    {"a refused rewind", 0, 'o', 1, MTREW, 0x01, check(4, 0, 0, 0x44, 0x00), -EIO, -1, -1, 0, kONLINE},
    {"retension refused", 0, 'o', 1, MTRETEN, 0x1B, check(5, 0, 0, 0x24, 0x00), -EIO, 2, 3, 0, kONLINE},
    {"an unknown operation", 0, 'o', 1, 99, 0xFF, good(), -EINVAL, 2, 3, 0, kONLINE},
    {"partitions", 0, 'o', 1, MTSETPART, 0xFF, good(), -EIO, 2, 3, 0, kONLINE},
};

TEST(sgbridge_st, commands_and_the_state_they_leave) {
    for (const io_case &c : kCases) {
        SCOPED_TRACE(c.what);
        // A fresh node for each row, so no position, pending answer or script carries over.
        node n(c.blksize);
        n.drive.script[c.opcode] = {c.a};
        ASSERT_EQ(n.st->open(O_RDWR), 0);
        // An MTIOCTOP row uses n as a count, not a size, so its buffer is a mere placeholder.
        std::vector<uint8_t> buf(c.kind == 'o' ? 1 : c.n);
        long ret = c.kind == 'r'   ? long(n.st->read(buf.data(), c.n))
                   : c.kind == 'w' ? long(n.st->write(buf.data(), c.n))
                                   : long(n.op(c.op, int(c.n)));
        EXPECT_EQ(ret, c.ret);
        mtget g = n.status();
        EXPECT_EQ(g.mt_fileno, c.fileno);
        EXPECT_EQ(g.mt_blkno, c.blkno);
        EXPECT_EQ(g.mt_resid, c.resid);
        EXPECT_EQ(g.mt_gstat & kFlags, c.gstat) << std::hex << g.mt_gstat;
        EXPECT_EQ(g.mt_type, MT_ISSCSI2);
        EXPECT_EQ(g.mt_dsreg & MT_ST_BLKSIZE_MASK, c.blksize);
        // The open and the status call account for four commands, so a fifth would mean the
        // refused request reached the drive.
        if (c.opcode == 0xFF) {
            EXPECT_EQ(n.drive.seen.size(), 4u) << "no command for a refused request";
        }
    }
}

// The answers that outlast one call: a mark read returns 0 once, end of data 0 then EIO, and after
// early warning writes fail and pass in turn.
TEST(sgbridge_st, answers_owed_to_the_next_call) {
    {
        node n(0);
        n.drive.script[0x08] = {check(0, kFM, 100), good()};
        ASSERT_EQ(n.st->open(O_RDONLY), 0);
        uint8_t b[100];
        EXPECT_EQ(n.st->read(b, 100), 0);
        EXPECT_EQ(n.st->read(b, 100), 100);
        // The mark put the tape at file 3, block 0; the second read then passed one block, and
        // that also clears the file mark bit.
        EXPECT_EQ(n.status().mt_fileno, 3);
        EXPECT_EQ(n.status().mt_blkno, 1);
        EXPECT_EQ(n.status().mt_gstat & kEOF, 0);
    }
    {
        node n(0);
        // The drive repeats this answer, so the change from 0 to -EIO on the second read comes
        // from what the node remembers.
        n.drive.script[0x08] = {check(8, 0, 100, 0, 5)};
        ASSERT_EQ(n.st->open(O_RDONLY), 0);
        uint8_t b[100];
        EXPECT_EQ(n.st->read(b, 100), 0);
        EXPECT_EQ(n.st->read(b, 100), -EIO);
    }
    {
        node n(0);
        // The drive reports early warning just once and then GOOD, so the failures in between are
        // made by the node.
        n.drive.script[0x0A] = {check(0, kEOM, 0, 0, 2), good()};
        ASSERT_EQ(n.st->open(O_RDWR), 0);
        uint8_t b[10] = {};
        EXPECT_EQ(n.st->write(b, 10), 10);
        EXPECT_EQ(n.st->write(b, 10), -ENOSPC);
        EXPECT_EQ(n.st->write(b, 10), 10);
        EXPECT_EQ(n.st->write(b, 10), -ENOSPC);
        EXPECT_EQ(n.st->write(b, 10), 10);
        // Three of the five writes passed: 3 + 3 = 6. The two that returned -ENOSPC do not count
        // as blocks.
        EXPECT_EQ(n.status().mt_blkno, 6);
    }
}

TEST(sgbridge_st, open_without_a_tape_or_on_a_protected_one) {
    {
        node n(0);
        // Not ready, medium not present. A plain open fails on it, while one with O_NONBLOCK
        // succeeds so that the status can be read.
        n.drive.tur = check(2, 0, 0, 0x3A, 0x00);
        EXPECT_EQ(n.st->open(O_RDONLY), -ENOMEDIUM);
        EXPECT_EQ(n.st->open(O_RDONLY | O_NONBLOCK), 0);
        mtget g = n.status();
        EXPECT_EQ(g.mt_gstat & kFlags, kDROPEN);
        EXPECT_EQ(g.mt_fileno, -1);
        EXPECT_EQ(n.op(MTFSF, 1), -EIO);
    }
    {
        node n(0);
        // Also not ready, but with a code other than a missing medium, which gives -EIO instead of
        // -ENOMEDIUM.
        n.drive.tur = check(2, 0, 0, 0x04, 0x01);
        EXPECT_EQ(n.st->open(O_RDONLY), -EIO);
    }
    {
        node n(0);
        // Protection stops an open for writing only; the same node then opens read only and shows
        // the bit in its status.
        n.drive.wrprot = true;
        EXPECT_EQ(n.st->open(O_RDWR), -EROFS);
        EXPECT_EQ(n.st->open(O_RDONLY), 0);
        EXPECT_EQ(n.status().mt_gstat & kFlags, kONLINE | kWP);
    }
    {
        // The unit attentions (a reset, then a new tape) are taken, and the old position is forgotten.
        node n(0);
        n.drive.script[0x00] = {check(6, 0, 0, 0x29, 0x00), check(6, 0, 0, 0x28, 0x00), good()};
        EXPECT_EQ(n.st->open(O_RDONLY), 0);
        EXPECT_EQ(n.status().mt_fileno, -1);
        n.drive.bop = true;
        EXPECT_EQ(n.status().mt_gstat & kBOT, kBOT) << "READ POSITION's beginning of partition";
        // At the beginning of the tape the file number is certain again, so the unknown -1 becomes
        // 0.
        EXPECT_EQ(n.status().mt_fileno, 0);
    }
    {
        // Moved since the last close (by the sg road): the file number is not known.
        node n(0);
        n.drive.position = 9;
        EXPECT_EQ(n.st->open(O_RDONLY), 0);
        EXPECT_EQ(n.status().mt_fileno, -1);
        EXPECT_EQ(n.status().mt_blkno, -1);
    }
}

TEST(sgbridge_st, close_writes_a_mark_after_a_write_and_the_rewinding_node_rewinds) {
    struct {
        bool rewinding, wrote;
        std::vector<uint8_t> tail;  // the opcodes close sends before its READ POSITION
    } cases[] = {{false, true, {0x10}}, {true, true, {0x10, 0x01}}, {false, false, {}}, {true, false, {0x01}}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rewinding) + std::to_string(c.wrote));
        node n(0, c.rewinding);
        ASSERT_EQ(n.st->open(O_RDWR), 0);
        uint8_t b[10] = {};
        if (c.wrote) {
            ASSERT_EQ(n.st->write(b, 10), 10);
        }
        // Commands from here on belong to close; the ones before came from open and write.
        size_t at = n.drive.seen.size();
        n.st->close();
        std::vector<uint8_t> sent;
        for (size_t i = at; i < n.drive.seen.size(); ++i) sent.push_back(n.drive.seen[i][0]);
        // READ POSITION ends each sequence, with or without a write, so it is added here and not
        // repeated in the table.
        c.tail.push_back(0x34);
        EXPECT_EQ(sent, c.tail);
        if (c.wrote && !c.rewinding) {
            // Byte 4 is the low byte of the mark count in WRITE FILEMARKS.
            EXPECT_EQ(n.drive.seen[at][4], 1) << "one mark";
        }
        // Rewinding gives file 0 in any case. Otherwise the mark written by close moves the tape
        // from file 2 to 3, and without a write it stays at 2.
        EXPECT_EQ(n.status().mt_fileno, c.rewinding ? 0 : c.wrote ? 3 : 2);
    }
}

TEST(sgbridge_st, block_size_and_compression_reach_the_drive_as_mode_select) {
    node n(0);
    ASSERT_EQ(n.st->open(O_RDWR), 0);
    ASSERT_EQ(n.op(MTSETBLK, 512), 0);
    // A reference into seen, good only until the next command makes that vector grow; status and
    // further operations come after its use.
    const auto &sel = n.drive.seen.back();
    ASSERT_EQ(sel[0], 0x15);
    EXPECT_EQ(n.status().mt_dsreg & MT_ST_BLKSIZE_MASK, 512);
    EXPECT_EQ((n.status().mt_dsreg >> MT_ST_DENSITY_SHIFT) & 0xFF, 0x42) << "density kept";
    // Set after the first MODE SELECT has passed, so just the second one, for 1024, is refused.
    n.drive.script[0x15] = {check(5, 0, 0, 0x26, 0x00)};
    EXPECT_EQ(n.op(MTSETBLK, 1024), -EIO);
    EXPECT_EQ(n.status().mt_dsreg & MT_ST_BLKSIZE_MASK, 512) << "a refused size is not taken";
    EXPECT_EQ(n.status().mt_erreg, 5);
}

TEST(sgbridge_st, tape_entries_in_the_configuration) {
    struct {
        const char *text;
        bool ok, st, rewind, iscsi, node;
    } cases[] = {
        {"/dev/nst0=st:5,client=7", true, true, false, false, false},
        {"/dev/st0=st:5,client=7,rewind", true, true, true, false, false},
        {"/dev/nst1=st:iscsi://127.0.0.1:3260/iqn.x:t/2,rewind", true, true, true, true, false},
        {"/dev/nst2=st:node:/dev/sg3", true, true, false, false, true},
        {"/dev/sg0=5,client=7", true, false, false, false, false},
        {"/dev/sg0=5,client=7,rewind", false, false, false, false, false},  // an sg node does not rewind
        {"/dev/nst0=st:5,client=7,rewind=1", false, false, false, false, false},
        {"/dev/nst0=st:", false, false, false, false, false},
        {"/dev/nst0=st:5", false, false, false, false, false},  // a channel entry needs its client
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> errors;
        std::vector<sgb_entry> got = sgb_parse(c.text, "/", &errors);
        // A bad entry must give exactly one message and no entry.
        ASSERT_EQ(got.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(errors.size(), c.ok ? 0u : 1u);
        // got is empty for a bad entry, so got[0] below must not be reached.
        if (!c.ok) continue;
        EXPECT_EQ(got[0].st, c.st);
        EXPECT_EQ(got[0].st_rewind, c.rewind);
        EXPECT_EQ(got[0].iscsi, c.iscsi);
        EXPECT_EQ(got[0].node, c.node);
    }
}

}  // namespace
