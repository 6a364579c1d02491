// A counted fault of a test seam: "let `skip` matching events pass, then fail the next `count`", or a
// counting mode that fails nothing and only counts. Every seam keeps one (or one per key) and asks
// take() at each event it could fail.
//
// Threads: every call may be made from any thread; take() costs one relaxed atomic load while the
// counter is not armed, so product code may call it on every event.
#pragma once

#include <atomic>
#include <mutex>

class BvFaultCount {
public:
    static constexpr int kForever = -1;   // count: fail every matching event after the skipped ones

    // Arms the counter: the next `skip` events pass, the `count` after them fail (kForever: all).
    // Resets what it has seen.
    void arm(int skip, int count) { set(skip, count, false); }
    // Counting mode: no event fails; seen() answers how many there were since.
    void count_only() { set(0, 0, true); }
    // Disarms it and forgets its figures.
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        armed_.store(false, std::memory_order_relaxed);
        skip_ = count_ = seen_ = failed_ = 0;
        counting_ = false;
    }
    // One matching event: true when it is to fail.
    bool take() {
        if (!armed_.load(std::memory_order_relaxed)) return false;
        std::lock_guard<std::mutex> g(mu_);
        if (!armed_.load(std::memory_order_relaxed)) return false;
        ++seen_;
        if (counting_) return false;
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (count_ == 0) return false;
        if (count_ > 0 && --count_ == 0) armed_.store(false, std::memory_order_relaxed);
        ++failed_;
        return true;
    }
    // Matching events since the counter was armed (in counting mode, every one).
    int seen() const {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    // Events failed since it was armed.
    int failed() const {
        std::lock_guard<std::mutex> g(mu_);
        return failed_;
    }
    // Events it will still fail: kForever, or 0 once spent, cleared or counting.
    int left() const {
        std::lock_guard<std::mutex> g(mu_);
        if (!armed_.load(std::memory_order_relaxed) || counting_) return 0;
        return count_;
    }

private:
    void set(int skip, int count, bool counting) {
        std::lock_guard<std::mutex> g(mu_);
        skip_ = skip < 0 ? 0 : skip;
        count_ = count;
        counting_ = counting;
        seen_ = failed_ = 0;
        armed_.store(counting || count != 0, std::memory_order_relaxed);
    }

    mutable std::mutex mu_;
    std::atomic<bool> armed_{false};
    int skip_ = 0, count_ = 0, seen_ = 0, failed_ = 0;
    bool counting_ = false;
};

// Clears a seam's counted fault when the test that set it ends, however it ends.
template <class Clear>
class BvFaultGuard {
public:
    explicit BvFaultGuard(Clear clear) : clear_(clear) {}
    ~BvFaultGuard() { clear_(); }
    BvFaultGuard(const BvFaultGuard &) = delete;
    BvFaultGuard &operator=(const BvFaultGuard &) = delete;

private:
    Clear clear_;
};
