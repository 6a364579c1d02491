/*
 * Runs posted jobs on a few threads that share one linked list under m_. post() appends at tail_
 * and wakes one worker; main() takes from head_ and calls the job's own function. Threads come up
 * on the first post, and a false answer from Pool::post makes rep_workers_post run the job on the
 * caller's thread.
 */
#include "rep_workers.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bvntrace.h"

namespace {

class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // stop_ is set and announced first; otherwise a worker waiting on cv_ would not wake and
        // join would hang.
        for (auto &t : threads_) t.join();
    }

    // False when no worker runs: the caller does the job itself.
    bool post(saniiio_user_post *p) {
        std::unique_lock<std::mutex> lk(m_);
        if (threads_.empty()) start_locked();
        if (threads_.empty()) return false;
        p->next = nullptr;
        if (tail_)
            tail_->next = p;
        else
            head_ = p;
        tail_ = p;
        lk.unlock();
        cv_.notify_one();
        return true;
    }

    int running() {
        std::lock_guard<std::mutex> g(m_);
        return int(threads_.size());
    }

private:
    void start_locked() {
        for (int i = 0; i < REP_WORKERS; ++i) {
            try {
                threads_.emplace_back([this] { main(); });
            } catch (const std::system_error &e) {
                // Workers already started stay in use; only an empty pool makes post() return
                // false.
                tlog_msg(0, "rep_workers, worker %d did not start, error %d", i, e.code().value());
                break;
            }
        }
    }

    void main() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return stop_ || head_; });
            if (stop_) return;
            saniiio_user_post *p = head_;
            head_ = p->next;
            if (!head_) tail_ = nullptr;
            // The record may be reposted by its own job, so next is read and cleared before the
            // call and p is not touched afterwards.
            p->next = nullptr;
            lk.unlock();
            p->post(p);
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    saniiio_user_post *head_ = nullptr, *tail_ = nullptr;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

Pool &pool() {
    static Pool p;
    return p;
}

}  // namespace

void rep_workers_post(saniiio_user_post *p) {
    if (!pool().post(p)) p->post(p);
}

int rep_workers_running() {
    return pool().running();
}
