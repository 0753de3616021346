#pragma once
/// The request threads of the server: a fixed number, or one more whenever all are busy.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanta::web {

class WorkerPool {
public:
    /// `threads` of 0 starts none and adds one whenever a job finds every thread busy.
    explicit WorkerPool(int threads);
    /// Runs the jobs still queued, then joins every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);

private:
    void work();

    const bool grows_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvanta::web
