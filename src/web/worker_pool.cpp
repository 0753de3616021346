/*
 * Runs queued jobs on threads that share one queue under one mutex. submit() queues a job and
 * wakes a waiting thread, work() takes jobs from the front, and the destructor lets the queue
 * drain before joining.
 */
#include "web/worker_pool.hpp"

#include <iostream>

namespace quorvanta::web {

WorkerPool::WorkerPool(int threads) : grows_(threads <= 0) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // idle_ still counts a notified thread that has not woken yet, so it is compared with the
        // queue: one idle thread and two jobs give 1 < 2.
        if (grows_ && idle_ < jobs_.size()) threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, with nothing left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "A request thread failed: " << e.what() << std::endl;
        }
        lock.lock();
    }
}

}  // namespace quorvanta::web
