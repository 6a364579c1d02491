// Reads of a repository's device area for an attach, ahead and kept.
#include "tle_recread.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tle_blockio.h"

namespace {

constexpr uint32_t kBlockBytes = 512;

uint64_t blocks_of(uint32_t bytes) {
    return (uint64_t(bytes) + kBlockBytes - 1) / kBlockBytes;
}

uint32_t read_device(int h, uint64_t block, uint8_t *buf, uint32_t bytes) {
    uint32_t got = 0;
    return V_ReadBlock(h, block * kBlockBytes, 0, buf, bytes, &got);
}

}  // namespace

TLERecordReader::TLERecordReader(int hAttach, uint64_t end_block) : h_(hAttach), end_(end_block) {
    for (Window &w : win_) w.data.reset(new (std::nothrow) uint8_t[size_t(kWindowBlocks) * kBlockBytes]);
}

void TLERecordReader::forget() {
    for (Window &w : win_) w.index = UINT64_MAX;
    kept_.clear();
    kept_blocks_ = 0;
    holding_ = false;
}

// What is held for the blocks, while no other write has begun since it was read.
const uint8_t *TLERecordReader::held(uint64_t block, uint32_t bytes) {
    if (!holding_) return nullptr;
    if (TLEWritesThrough(h_).begun != gen_) {
        forget();
        return nullptr;
    }
    auto it = kept_.find(block);
    if (it != kept_.end() && it->second.size() >= bytes) return it->second.data();
    for (Window &w : win_) {
        uint64_t lo = w.index * kWindowBlocks;
        if (w.index != UINT64_MAX && block >= lo && block + blocks_of(bytes) <= lo + w.blocks) {
            w.used = ++uses_;
            return w.data.get() + (block - lo) * kBlockBytes;
        }
    }
    return nullptr;
}

// Whether blocks read after the counts (begun, ended) were taken may be held: no write was under way
// then and none has begun since. Holdings of an older count are dropped.
bool TLERecordReader::settle(uint64_t begun, uint64_t ended) {
    if (begun != ended || TLEWritesThrough(h_).begun != begun) return false;
    if (holding_ && gen_ != begun) forget();
    holding_ = true;
    gen_ = begun;
    return true;
}

void TLERecordReader::keep_copy(uint64_t block, const uint8_t *data, uint32_t bytes) {
    kept_[block].assign(data, data + bytes);
    kept_blocks_ = std::max(kept_blocks_, blocks_of(bytes));
}

uint32_t TLERecordReader::read_window(uint64_t index, uint64_t block, uint8_t *out, uint32_t bytes, bool keep) {
    Window &w = win_[0].used <= win_[1].used ? win_[0] : win_[1];
    uint64_t lo = index * kWindowBlocks;
    w.index = UINT64_MAX;
    w.blocks = std::min<uint64_t>(kWindowBlocks, end_ - lo);
    TLEWriteCount before = TLEWritesThrough(h_);
    if (uint32_t st = read_device(h_, lo, w.data.get(), uint32_t(w.blocks * kBlockBytes))) {
        bad_.insert(index);
        return st;
    }
    memcpy(out, w.data.get() + (block - lo) * kBlockBytes, bytes);
    if (settle(before.begun, before.ended)) {
        w.index = index;
        w.used = ++uses_;
        if (keep) keep_copy(block, out, bytes);
    }
    return 0;
}

uint32_t TLERecordReader::read(uint64_t block, uint8_t *out, uint32_t bytes, bool keep) {
    if (const uint8_t *p = held(block, bytes)) {
        if (p != out) memmove(out, p, bytes);
        if (keep && !kept_.count(block)) keep_copy(block, out, bytes);
        return 0;
    }
    uint64_t index = block / kWindowBlocks;
    // While a write is under way a window could not be kept: the record alone is read.
    TLEWriteCount now = TLEWritesThrough(h_);
    bool ahead = win_[0].data && win_[1].data && block + blocks_of(bytes) <= std::min(end_, (index + 1) * kWindowBlocks) &&
                 !bad_.count(index) && now.begun == now.ended;
    if (ahead && read_window(index, block, out, bytes, keep) == 0) return 0;
    // One record alone: without a window, past the area's end, or where a window's read failed.
    TLEWriteCount before = TLEWritesThrough(h_);
    uint32_t st = read_device(h_, block, out, bytes);
    if (st == 0 && keep && settle(before.begun, before.ended)) keep_copy(block, out, bytes);
    return st;
}

uint32_t TLERecordReader::write(uint64_t block, const uint8_t *buf, uint32_t bytes) {
    TLEWriteCount before = TLEWritesThrough(h_);
    bool mine = holding_ && before.begun == gen_ && before.ended == before.begun && bytes % kBlockBytes == 0;
    uint32_t put = 0;
    uint32_t st = V_WriteBlock(h_, block * kBlockBytes, 0, const_cast<uint8_t *>(buf), bytes, &put);
    TLEWriteCount after = TLEWritesThrough(h_);
    if (mine && st == 0 && after.begun == before.begun + 1 && after.ended == after.begun) {
        gen_ = after.begun;
        patch(block, buf, bytes);
    } else {
        forget();
    }
    return st;
}

// The reader's own write, into what it holds of the same blocks.
void TLERecordReader::patch(uint64_t block, const uint8_t *data, uint32_t bytes) {
    uint64_t end = block + bytes / kBlockBytes;
    auto copy = [&](uint64_t lo, uint64_t n, uint8_t *to) {
        uint64_t from = std::max(block, lo), till = std::min(end, lo + n);
        if (from < till)
            memcpy(to + (from - lo) * kBlockBytes, data + (from - block) * kBlockBytes, (till - from) * kBlockBytes);
    };
    for (Window &w : win_)
        if (w.index != UINT64_MAX) copy(w.index * kWindowBlocks, w.blocks, w.data.get());
    for (auto it = kept_.lower_bound(block >= kept_blocks_ ? block - kept_blocks_ : 0); it != kept_.end() && it->first < end;
         ++it)
        copy(it->first, it->second.size() / kBlockBytes, it->second.data());
}
