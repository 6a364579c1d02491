#include "sio_critsec.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
// Written only by the thread that holds g_mutex (to itself on entry, to "nobody" before unlocking),
// so a thread comparing it with its own id needs no lock: it can only ever see itself there if it
// put itself there.
std::atomic<std::thread::id> g_owner{};
int g_depth = 0;  // touched by the owner only

}  // namespace

void _enter_sio_critsec() {
    const std::thread::id self = std::this_thread::get_id();
    if (g_owner.load(std::memory_order_relaxed) == self) {
        ++g_depth;
        return;
    }
    g_mutex.lock();
    g_owner.store(self, std::memory_order_relaxed);
    g_depth = 1;
}

void _leave_sio_critsec() {
    if (g_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    if (--g_depth > 0) return;
    g_owner.store(std::thread::id(), std::memory_order_relaxed);
    g_mutex.unlock();
}

int _sio_critsec_depth() {
    return g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id() ? g_depth : 0;
}
