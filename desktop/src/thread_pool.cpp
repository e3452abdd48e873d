/*
 * Runs queued tasks on worker threads whose number grows with the load up to max_threads_. submit
 * queues a task, then starts a worker or wakes one; workers take tasks in order and may end after
 * keep_alive_ without work. mutex_ guards the queue, the counters and the thread lists, and is
 * released while a task runs, so a task may itself call submit. shutdown drops tasks that have not
 * started.
 */
#include "desktop/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vellumtrack::desktop {

ThreadPool::ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds keep_alive)
    : name_(std::move(name)),
      min_threads_(min_threads),
      max_threads_(std::max<std::size_t>(1, std::max(min_threads, max_threads))),
      keep_alive_(keep_alive) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_threads_; ++i) {
        ++alive_;
        threads_.emplace_back([this] { worker_loop(); });
    }
}

ThreadPool::~ThreadPool() {
    shutdown();
}

bool ThreadPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    queue_.push_back(std::move(task));
    // A woken worker counts as idle until it holds the lock again, so idle_ is compared with the
    // queue length. With one idle worker, a second task queued before the first is taken gives 1 <
    // 2 and starts a thread.
    if (idle_ < queue_.size() && alive_ < max_threads_) {
        // Threads that ended on their own are joined here, so the list stays short.
        for (auto id : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads_.end()) {
                // Joining under the lock cannot deadlock: the worker recorded its id while holding
                // the mutex and has released it for good by now.
                it->join();
                threads_.erase(it);
            }
        }
        finished_.clear();
        ++alive_;
        threads_.emplace_back([this] { worker_loop(); });
    } else {
        wake_.notify_one();
    }
    return true;
}

void ThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // Taken out of the member so that the joins below run without the lock, which workers need
        // in order to leave their loop.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThreadPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool woke =
            wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) {
            break;
        }
        if (!woke) {
            // The count drops under this same lock, so two workers timing out together cannot both
            // go below the minimum.
            if (alive_ > min_threads_) {
                finished_.push_back(std::this_thread::get_id());
                break;
            }
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[desktop] a task of the %s pool failed: %s\n", name_.c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "[desktop] a task of the %s pool failed\n", name_.c_str());
        }
        // Destroys the captured objects before locking again; a destructor that called submit
        // under the lock would deadlock.
        task = nullptr;
        lock.lock();
    }
    --alive_;
}

}  // namespace vellumtrack::desktop
