// A small thread pool. The application owns two: one for async tasks (a fixed number of
// threads) and one for blocking work (grows on demand, so waits never starve each other).
//
// Thread affinity: submit and shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumtrack::desktop {

class ThreadPool {
  public:
    // Keeps at least min_threads alive; starts more up to max_threads while every thread is
    // busy; a thread above the minimum ends after keep_alive without work.
    ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads,
               std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task. False after shutdown. An exception that leaves a task is written to
    // standard error and goes no further.
    bool submit(std::function<void()> task);

    // Stops taking tasks, drops those not yet started and waits for the running ones.
    void shutdown();

  private:
    void worker_loop();

    std::string name_;
    std::size_t min_threads_;
    std::size_t max_threads_;
    std::chrono::milliseconds keep_alive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t idle_ = 0;
    std::size_t alive_ = 0;
    bool stopping_ = false;
};

}  // namespace vellumtrack::desktop
