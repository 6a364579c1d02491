// The records of a repository's device area as an attach reads them: the rebuild reads each
// library's, drive's and slot's record once, in the order of the device table, and the repair of tape
// placement reads the library and drive records again. Every read from the device is a round trip of
// the block road, and a library's records lie side by side: reads go ahead many blocks at a time, and
// library and drive records are kept once read.
//
// What was read is used only while no write has gone through the attachment since, except the
// reader's own, which it applies to what it holds (TLEWritesThrough); while another write is under
// way, records are read alone. A read ahead that fails is not trusted: the blocks it covered are then
// read one record at a time, so a failing record fails as itself, with its own status.
//
// Threads: one thread at a time (the attach's completion thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class TLERecordReader {
  public:
    static constexpr uint32_t kWindowBlocks = 1024;  // blocks per read ahead (512 KiB), from a multiple of it

    // Reads ahead never reach end_block (the end of the device area).
    TLERecordReader(int hAttach, uint64_t end_block);
    TLERecordReader(const TLERecordReader &) = delete;
    TLERecordReader &operator=(const TLERecordReader &) = delete;

    int handle() const { return h_; }
    // bytes (whole blocks) from block into out; 0 or the status of the read that failed. keep: the
    // record is read again later, keep a copy.
    uint32_t read(uint64_t block, uint8_t *out, uint32_t bytes, bool keep = false);
    // Writes the blocks; 0 or the write's status.
    uint32_t write(uint64_t block, const uint8_t *buf, uint32_t bytes);
    // Something other than a write through the attachment may have changed the records: they are
    // read afresh.
    void forget();

  private:
    // Two windows: a library's drive records follow its slots, which cross a window's end.
    struct Window {
        uint64_t index = UINT64_MAX;  // blocks [index * kWindowBlocks, + blocks)
        uint64_t blocks = 0;
        uint64_t used = 0;  // for replacing the one used least recently
        std::unique_ptr<uint8_t[]> data;
    };

    const uint8_t *held(uint64_t block, uint32_t bytes);
    uint32_t read_window(uint64_t index, uint64_t block, uint8_t *out, uint32_t bytes, bool keep);
    bool settle(uint64_t begun, uint64_t ended);
    void keep_copy(uint64_t block, const uint8_t *data, uint32_t bytes);
    void patch(uint64_t block, const uint8_t *data, uint32_t bytes);

    int h_;
    uint64_t end_;
    Window win_[2];
    uint64_t uses_ = 0;
    std::set<uint64_t> bad_;  // windows whose read failed
    std::map<uint64_t, std::vector<uint8_t>> kept_;
    uint64_t kept_blocks_ = 0;  // the longest copy kept
    bool holding_ = false;      // windows and copies hold what the device had, writes begun == gen_
    uint64_t gen_ = 0;
};
