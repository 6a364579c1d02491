// The console's SCSI items: one command to a virtual device (item 7), the tape routines, and Auto Test
// (item 30), which writes marked blocks and reads them back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "tapedesk_items.h"

namespace {

constexpr uint8_t kTestUnitReady = 0x00, kRewind = 0x01, kRead6 = 0x08, kWrite6 = 0x0A, kWriteFilemarks = 0x10,
                  kSpace = 0x11, kInquiry = 0x12, kModeSelect6 = 0x15, kErase = 0x19, kModeSense6 = 0x1A,
                  kLocate10 = 0x2B, kReadPosition = 0x34, kLogSense = 0x4D;
constexpr int kCdb6 = 6, kCdb10 = 10;
// Told to the transport as the room for sense in each request; sense_dump shows only the first 20
// bytes of it.
constexpr uint32_t kSenseRoom = 32;
constexpr int kSenseShown = 20;           // bytes of fixed-format sense that come back
constexpr uint8_t kSenseIli = 0x20;       // sense byte 2
constexpr int kScsiDataRoom = 255;        // item 7's buffer
constexpr int kLogSenseRoom = 400;        // LOG SENSE's buffer and allocation length
constexpr int kDataShown = 128;           // bytes of item 7's answer dumped
constexpr int kReadPositionRoom = 32;
constexpr uint8_t kSpaceFilemarks = 1;    // SPACE code
constexpr uint8_t kFixed = 1;             // READ(6) byte 1
constexpr int kModeParamLength = 12;      // header and one block descriptor
constexpr int kBlockDescLength = 8;
// The lower bound is one marker's room: in a 32-byte block the start and end markers are the same
// bytes.
constexpr int kMinBlock = TD_MARK_ROOM, kMaxBlock = TD_AUTOTEST_BUFFER;
constexpr int kReportEvery = 3000;        // blocks between Auto Test's progress lines
constexpr char kTestDataFile[] = "test.dat";

// Filled by the first GetCompressedData call from test.dat and zero until then; write_diff_blocks
// takes its block contents from here.
uint8_t g_test_data[TD_AUTOTEST_BUFFER];
bool g_test_data_tried = false;

// Big-endian, low 24 bits only. 655360 (0x0A0000) becomes 0A 00 00, and a negative count keeps its
// two's complement form: -3 becomes FF FF FD, which SPACE reads as three backwards.
void put24(uint8_t *p, int v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The bytes are widened to unsigned before the shift, so a top byte of 0x80 or more does not
// overflow a signed int. The result is signed because a residue can be negative: FF FF FE 00 is
// -512.
int32_t get32(const uint8_t *p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

// Fills the request as every SCSI item does and sends it as code 101: the transport's raw result.
int send_scsi(TAPEDESK *td, IOCTL_SCSI_REQ *req, uint32_t vid, const uint8_t *cdb, int cdbLen, void *data,
              uint32_t dataLen, bool dataOut) {
    // Callers pass an uninitialised request. Clearing it also clears the sense bytes, so a failure
    // that brings no sense reads as zeros, not stack contents.
    memset(req, 0, sizeof *req);
    req->Req.VID = vid;
    memcpy(req->CDB, cdb, size_t(cdbLen));
    // This and pSenseData point into the request itself, so it must stay where it is until td_exec
    // has returned.
    req->Req.CDB = req->CDB;
    req->Req.CDBLen = uint32_t(cdbLen);
    req->Req.uiUseSG = 0;
    req->Req.uiDataLen = dataLen;
    req->Req.DataPtr = data;
    req->Req.isDataOut = dataOut ? 1 : 0;
    req->Req.uiSenseDataLen = kSenseRoom;
    req->Req.pSenseData = req->SenseData;
    return td_exec(td, TLE_IOCTL_SCSI_CMD, req, int(sizeof *req));
}

void sense_dump(TAPEDESK *td, const IOCTL_SCSI_REQ &req, const char *label = "SENSE DATA") {
    TLEHexDump(td, label, req.SenseData, kSenseShown);
}

// The marker of block n at the start of the block and 32 bytes before its end.
void mark_block(uint8_t *buf, int size, int n) {
    // All 32 bytes are cleared first, so nothing of the earlier contents follows the text. Block
    // 12 gets "12 TLEBLOCK" and zeros. Bytes between the two markers are left as the caller filled
    // them.
    memset(buf, 0, TD_MARK_ROOM);
    snprintf(reinterpret_cast<char *>(buf), TD_MARK_ROOM, "%d TLEBLOCK", n);
    // Needs a size of at least 32, or the address falls before the buffer; a block of 1024 has its
    // second marker at offset 992.
    uint8_t *end = buf + size - TD_MARK_ROOM;
    memset(end, 0, TD_MARK_ROOM);
    snprintf(reinterpret_cast<char *>(end), TD_MARK_ROOM, "%d TLEBLOCK", n);
}

// The comparison takes in the terminating zero, so text that merely begins with the wanted marker
// does not match.
bool marker_at(const uint8_t *p, int n) {
    char want[TD_MARK_ROOM];
    int len = snprintf(want, sizeof want, "%d TLEBLOCK", n);
    return memcmp(p, want, size_t(len) + 1) == 0;
}

bool block_size_ok(TAPEDESK *td, int size) {
    if (size >= kMinBlock && size <= kMaxBlock) return true;
    td_line(td, "BlockSize must be 32 to 655360");
    return false;
}

// Reads into buf for both read routines. *blockSize is the size asked for on entry and is lowered
// when the drive reports a shorter block. The result is 0 for such a read too, so a caller must
// look at *blockSize, not just the result; -1 is left for failures without ILI.
int read_common(TAPEDESK *td, uint32_t vid, uint8_t *buf, int *blockSize, int blocks, bool fixed) {
    uint8_t cdb[16] = {kRead6};
    if (fixed) cdb[1] = kFixed;
    // The length field counts blocks in fixed mode and bytes otherwise. Ten fixed blocks of 512
    // send 10 here and a data length of 5120; one variable block of 1024 sends 1024 in both.
    put24(cdb + 2, fixed ? blocks : *blockSize);
    uint32_t len = uint32_t(*blockSize) * uint32_t(fixed ? blocks : 1);
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, buf, len, false) == 0) {
        td_print(td, "%d bytes Read to drive %d successful\n", *blockSize, int(vid));
        return 0;
    }
    // A block of another length than asked comes back as a failed command with this bit set. The
    // byte also holds the sense key, hence the mask.
    if (req.SenseData[2] & kSenseIli) {
        // Sense bytes 3 to 6 hold the requested length minus the actual one. Asking for 65536 and
        // meeting a block of 1024 gives 64512, so *blockSize becomes 1024.
        int32_t residue = get32(req.SenseData + 3);
        if (residue > 0) {
            *blockSize -= residue;
            td_print(td, "ILI received, Blocksize returned %d\n", *blockSize);
        } else {
            // The block is longer than asked, so *blockSize stays and only the message shows the
            // real length: 512 asked with residue -512 prints 1024. The arithmetic is 64-bit
            // because the lowest int32_t has no positive counterpart in 32 bits.
            int64_t longer = int64_t(*blockSize) + (residue < 0 ? -int64_t(residue) : int64_t(residue));
            td_print(td, "ILI received, Blocksize returned %d, CurBlockSize %d\n", *blockSize, int(longer));
        }
        return 0;
    }
    td_line(td, "READ failed");
    sense_dump(td, req, "READSENSE DATA");
    return -1;
}

}  // namespace

int SCSIGetCurLoc(TAPEDESK *td, uint32_t vid) {
    uint8_t cdb[16] = {kReadPosition};
    cdb[4] = 1;
    uint8_t data[kReadPositionRoom] = {};
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, data, sizeof data, false) != 0) return -1;
    // Bytes 4 to 7 of the answer hold the block position. The write items number their markers
    // from it.
    int block = get32(data + 4);
    td_print(td, "Cur Block on drive %d is %d\n", int(vid), block);
    return block;
}

// Byte 1 stays 0, the code for blocks; a negative count spaces backwards.
int SCSISpaceBlock(TAPEDESK *td, uint32_t vid, int count) {
    uint8_t cdb[16] = {kSpace};
    put24(cdb + 2, count);
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, nullptr, 0, false) == 0) {
        td_line(td, "Space block successful");
        return 0;
    }
    td_line(td, "Space block failed");
    sense_dump(td, req);
    return -1;
}

int SCSILocateBlock(TAPEDESK *td, uint32_t vid, int block) {
    uint8_t cdb[16] = {kLocate10};
    // LOCATE(10) has its block address in bytes 3 to 6; block 300 is sent as 00 00 01 2C.
    put32(cdb + 3, uint32_t(block));
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb10, nullptr, 0, false) == 0) {
        td_print(td, "Locate to block %d successful\n", block);
        return 0;
    }
    td_print(td, "Locate to block %d failed\n", block);
    sense_dump(td, req);
    return -1;
}

int SCSIWriteFM(TAPEDESK *td, uint32_t vid) {
    uint8_t cdb[16] = {kWriteFilemarks};
    // Low byte of the 24-bit count in bytes 2 to 4: one filemark.
    cdb[4] = 1;
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, nullptr, 0, false) == 0) {
        td_print(td, "Write FM to drive %d successful\n", int(vid));
        return 0;
    }
    td_print(td, "Write FM to drive %d failed\n", int(vid));
    sense_dump(td, req);
    return -1;
}

int SCSIReadBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int *blockSize) {
    return read_common(td, vid, buf, blockSize, 1, false);
}

int SCSIReadFixedBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int *blockSize, int blocks) {
    return read_common(td, vid, buf, blockSize, blocks, true);
}

// Byte 1 stays 0, so the length is in bytes and the call writes one variable-length block.
int SCSIWriteBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int blockSize) {
    uint8_t cdb[16] = {kWrite6};
    put24(cdb + 2, blockSize);
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, buf, uint32_t(blockSize), true) == 0) {
        td_print(td, "%d bytes Write to drive %d successful\n", blockSize, int(vid));
        return 0;
    }
    td_print(td, "Write to drive %d failed\n", int(vid));
    sense_dump(td, req);
    return -1;
}

int SCSIRewind(TAPEDESK *td, uint32_t vid) {
    uint8_t cdb[16] = {kRewind};
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, vid, cdb, kCdb6, nullptr, 0, false) == 0) {
        td_print(td, "Rewind to drive %d successful\n", int(vid));
    } else {
        td_print(td, "Rewind to drive %d failed\n", int(vid));
        sense_dump(td, req);
    }
    return 0;
}

// Each choice fills in one CDB and, where needed, the buffer, length and direction; a single send
// at the end serves them all. A number outside 1 to 8 leaves the CDB as TEST UNIT READY.
void SCSICmd(TAPEDESK *td) {
    int vid, choice;
    if (!td_ask_int(td, "VID : ", &vid) ||
        !td_ask_int(td,
                    "1) INQUIRY 2) MODESESE 3) SPACE BLOCK 4) Rewind 5) Space FM 6) Set BlkSize 7) Erase 8) LOGSENSE : ",
                    &choice))
        return;
    uint8_t data[kScsiDataRoom] = {};
    uint8_t logData[kLogSenseRoom] = {};
    uint8_t cdb[16] = {kTestUnitReady};
    int cdbLen = kCdb6;
    uint8_t *buf = data;
    uint32_t len = kScsiDataRoom;
    // The direction starts as out for all choices but INQUIRY; MODE SENSE and LOG SENSE turn it to
    // in below, and a new choice that reads data must do the same.
    bool out = choice != 1;
    int lun, n;
    switch (choice) {
    case 1:
        cdb[0] = kInquiry;
        cdb[4] = kScsiDataRoom;
        break;
    case 2:
        if (!td_ask_int(td, "Lun: ", &lun)) return;
        cdb[0] = kModeSense6;
        // Puts the LUN in the top three bits of byte 1: LUN 2 gives 0x40.
        cdb[1] = uint8_t(lun * 32);
        cdb[4] = kModeParamLength;
        out = false;
        break;
    case 3:
        if (!td_ask_int(td, "Blocks : ", &n)) return;
        cdb[0] = kSpace;
        put24(cdb + 2, n);
        break;
    case 4:
        cdb[0] = kRewind;
        break;
    case 5:
        if (!td_ask_int(td, "File Marks : ", &n)) return;
        cdb[0] = kSpace;
        cdb[1] = kSpaceFilemarks;
        put24(cdb + 2, n);
        break;
    case 6:
        if (!td_ask_int(td, "BlockSize: 0 for variable length : ", &n)) return;
        cdb[0] = kModeSelect6;
        cdb[4] = kModeParamLength;
        // The parameter list is a 4-byte header and an 8-byte block descriptor, 12 in all. The
        // descriptor's last three bytes, 9 to 11 of the list, are the block length: 512 is sent as
        // 00 02 00.
        data[3] = kBlockDescLength;
        put24(data + 9, n);
        break;
    case 7:
        cdb[0] = kErase;
        break;
    case 8: {
        int page;
        if (!td_ask_int(td, "Lun: ", &lun) || !td_ask_int(td, "Page Code (in decimal): ", &page)) return;
        cdb[0] = kLogSense;
        cdb[1] = uint8_t(lun * 32);
        cdb[2] = uint8_t(page);
        // The allocation length is big-endian: 400 is 0x190, so 01 here and 90 in byte 8.
        cdb[7] = uint8_t(kLogSenseRoom >> 8);
        cdb[8] = uint8_t(kLogSenseRoom & 0xFF);
        cdbLen = kCdb10;
        // 400 bytes do not fit in the 255 of data. The dump at the end also tells by this pointer
        // how much to show.
        buf = logData;
        len = kLogSenseRoom;
        out = false;
        break;
    }
    default:
        break;  // TEST UNIT READY
    }
    IOCTL_SCSI_REQ req;
    if (send_scsi(td, &req, uint32_t(vid), cdb, cdbLen, buf, len, out) != 0) {
        td_print(td, "IOCTL SCSI command failed");
        sense_dump(td, req);
        return;
    }
    td_line(td, "IOCTL SCSI command sent successfully");
    TLEHexDump(td, "DATA", buf, buf == logData ? kLogSenseRoom : kDataShown);
}

int GetCompressedData(TAPEDESK *td, uint8_t *buffer, int size) {
    if (!g_test_data_tried) {
        // Set before the open, so the file is tried once until tapedesk_reset_test_data. After a
        // failed load this call returns -1, while later ones copy what the buffer holds.
        g_test_data_tried = true;
        int fd = open(kTestDataFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            td_line(td, "Open failed");
            return -1;
        }
        size_t got = 0;
        // read may bring less than asked, so it is repeated until the buffer is full. An
        // interrupted call is retried; end of file or another error stops the loop, so the file
        // needs at least 655360 bytes.
        while (got < sizeof g_test_data) {
            ssize_t n = read(fd, g_test_data + got, sizeof g_test_data - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        close(fd);
        if (got < sizeof g_test_data) {
            td_line(td, "Read Failed");
            return -1;
        }
    }
    if (size < 0) return -1;
    if (size > TD_AUTOTEST_BUFFER) size = TD_AUTOTEST_BUFFER;
    memcpy(buffer, g_test_data, size_t(size));
    return 0;
}

void tapedesk_reset_test_data() {
    // Makes the next GetCompressedData call open the file again; the cleared buffer keeps no bytes
    // of the previous load.
    g_test_data_tried = false;
    memset(g_test_data, 0, sizeof g_test_data);
}

namespace {

// False when a value was missing or refused: the item ends.
bool write_blocks(TAPEDESK *td, uint32_t vid, uint8_t *buf) {
    // Markers carry the tape's own block numbers: from position 5, three blocks are marked 5, 6
    // and 7, the numbers locate_and_read looks for after locating to 5. Blocks of the fixed
    // pattern have no marker.
    int cur = SCSIGetCurLoc(td, vid);
    int count, size, pattern;
    if (!td_ask_int(td, "Number of blocks: ", &count) || !td_ask_int(td, "BlockSize: ", &size)) return false;
    if (!block_size_ok(td, size)) return false;
    if (!td_ask_int(td, "Write Fixed Pattern 1/0:", &pattern)) return false;
    for (int i = 0; i < count; ++i) {
        if (pattern)
            memset(buf, 'A', size_t(size));
        else
            mark_block(buf, size, cur++);
        if (SCSIWriteBlock(td, vid, buf, size) != 0) break;
    }
    td_print(td, "%d Blocks of %d bytes written to drive %d\n", count, size, int(vid));
    return true;
}

// False when a value was missing or refused: the item ends.
bool write_diff_blocks(TAPEDESK *td, uint32_t vid, uint8_t *buf) {
    int cur = SCSIGetCurLoc(td, vid);
    int count, start, inc, max;
    if (!td_ask_int(td, "Number of blocks: ", &count) || !td_ask_int(td, "StartBlockSize: ", &start) ||
        !td_ask_int(td, "BlockSize Inc: ", &inc) || !td_ask_int(td, "Max BlockSize : ", &max))
        return false;
    if (!block_size_ok(td, start) || !block_size_ok(td, max)) return false;
    // 64 bits, since adding a large increment to an accepted size could overflow an int before the
    // check below resets it.
    int64_t size = start;
    for (int i = 0; i < count; ++i) {
        // A size past the maximum, or outside the buffer and its markers, starts again.
        if (size >= max || size < kMinBlock || size > kMaxBlock) size = start;
        GetCompressedData(td, buf, int(size));
        // Must follow the fill, which would overwrite both markers.
        mark_block(buf, int(size), cur++);
        if (SCSIWriteBlock(td, vid, buf, int(size)) != 0) break;
        if (i > 0 && i % kReportEvery == 0)
            td_print(td, "Block %d of size %d written successfully\n", i, int(size));
        size += inc;
    }
    td_print(td, "%d Blocks of %d bytes written to drive %d\n", count, int(size), int(vid));
    return true;
}

// False when a value was missing or refused: the item ends.
bool locate_and_read(TAPEDESK *td, uint32_t vid, uint8_t *buf) {
    int block, size, count;
    if (!td_ask_int(td, "Block to Locate: ", &block) || !td_ask_int(td, "BlockSize To Read: ", &size)) return false;
    if (!block_size_ok(td, size)) return false;
    if (!td_ask_int(td, "Number of blocks To Read: ", &count)) return false;
    if (SCSILocateBlock(td, vid, block) != 0) {
        td_print(td, "Locate Block %d failed\n", block);
        return true;
    }
    for (int i = 0; i < count; ++i) {
        // Wipes the start of the previous marker, so a read that brings no data cannot pass the
        // test below on old contents.
        memset(buf, 0, sizeof(uint32_t));
        // Set afresh for each block, because the read lowers it after a short one and the next
        // request would then ask for too little.
        int got = size;
        if (SCSIReadBlock(td, vid, buf, &got) != 0) td_line(td, "SCSI Read Block failed");
        int expected = block + i;
        if (!marker_at(buf, expected)) {
            // Ends whatever was read within the marker's room, so that %s stops there.
            buf[TD_MARK_ROOM - 1] = 0;
            td_print(td, "ERROR: Read Data doesn't match..[%s], BlockExpected %d\n", reinterpret_cast<char *>(buf),
                     expected);
            continue;
        }
        // The range is tested first because the end marker's address is derived from got; below 32
        // it would lie before the buffer.
        if (got < kMinBlock || got > kMaxBlock || !marker_at(buf + got - TD_MARK_ROOM, expected)) {
            td_line(td, "ERROR: Signature at end doesn't match");
            TLEHexDump(td, "READ", buf, got < 0 ? 0 : (got > kMaxBlock ? kMaxBlock : got));
            return true;
        }
    }
    return true;
}

// False when a value was missing or refused: the item ends.
bool read_fixed(TAPEDESK *td, uint32_t vid, uint8_t *buf) {
    int blocks, size;
    if (!td_ask_int(td, "No Blocks: ", &blocks) || !td_ask_int(td, "Cur BlockSize : ", &size)) return false;
    // The product is taken in 64 bits, as 65536 x 65536 would overflow an int. Sizes under 32 are
    // accepted because no marker is checked here.
    if (blocks < 1 || size < 1 || int64_t(blocks) * size > kMaxBlock) {
        td_line(td, "No Blocks x BlockSize must be 1 to 655360");
        return false;
    }
    td_line(td, SCSIReadFixedBlock(td, vid, buf, &size, blocks) == 0 ? "ReadFixed Blocks successfull"
                                                                      : "ReadFixedBlock Failed");
    return true;
}

}  // namespace

// Runs a menu over one drive, with one zeroed buffer shared by the items until the test ends. An
// item that returns false, having lacked a usable value, ends the whole test; a failed SCSI
// command prints its outcome and the menu comes back.
void AutoTest(TAPEDESK *td) {
    int vid;
    if (!td_ask_int(td, "TapeDrive VID: ", &vid)) return;
    // Memory from calloc must go back through free, hence the deleter; it runs on each return
    // below.
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(calloc(TD_AUTOTEST_BUFFER, 1)), free);
    if (!buf) {
        td_line(td, "Mem alloc failed..");
        return;
    }
    uint32_t dev = uint32_t(vid);
    for (;;) {
        td_line(td, "1)Rewind 2)WriteBlocks 3)WriteDiffBlocks 4)WriteFM, 5)Locate & Read 6)Read Fixed Blocks, 7)Space "
                    "Block, 0 - quit");
        int choice;
        if (!td_get_int(td, &choice)) return;
        switch (choice) {
        case 1:
            SCSIRewind(td, dev);
            break;
        case 2:
            if (!write_blocks(td, dev, buf.get())) return;
            break;
        case 3:
            if (!write_diff_blocks(td, dev, buf.get())) return;
            break;
        case 4:
            SCSIWriteFM(td, dev);
            break;
        case 5:
            if (!locate_and_read(td, dev, buf.get())) return;
            break;
        case 6:
            if (!read_fixed(td, dev, buf.get())) return;
            break;
        case 7: {
            int n;
            if (!td_ask_int(td, "No Blocks to Space (use -ve values for reverse space): ", &n)) return;
            td_line(td, SCSISpaceBlock(td, dev, n) == 0 ? "Space Block successful" : "Space Block failed");
            break;
        }
        default:
            td_line(td, "End of test.");
            return;
        }
        if (td->ended) return;
    }
}
