// The one post-to-main primitive: a FIFO drained by an idle source on the default context.
#include "desktop/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "gtk/main_queue.hpp"

namespace vellumtrack::desktop {
namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // Set while an idle source is due to drain the queue. Three posts before the loop turns
    // therefore give three queued tasks but one source.
    bool wake_pending = false;
    bool closed = false;
};

MainQueue& queue() {
    static MainQueue* instance = new MainQueue();  // lives to the end of the process
    return *instance;
}

std::atomic<std::thread::id> main_thread_id{};

gboolean drain(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        // The batch is taken under the lock and run outside it, so a task may post further tasks;
        // those find wake_pending false and get a fresh idle source.
        std::lock_guard lock(queue().mutex);
        batch.swap(queue().tasks);
        queue().wake_pending = false;
    }
    for (auto& task : batch) {
        // An exception must not unwind through GLib's C frames, and one failed task must not hold
        // up those behind it.
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[desktop] a main-thread task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[desktop] a main-thread task failed\n");
        }
        // Releases the captures as soon as the task has run, not when the whole batch ends.
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void bind_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
    // Binding also reopens a queue that close_main_queue has shut.
    std::lock_guard lock(queue().mutex);
    queue().closed = false;
}

bool is_main_thread() {
    return main_thread_id.load() == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> task) {
    std::lock_guard lock(queue().mutex);
    // A false result tells the caller that the task was discarded and will not run.
    if (queue().closed) {
        return false;
    }
    queue().tasks.push_back(std::move(task));
    if (!queue().wake_pending) {
        queue().wake_pending = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
    return true;
}

namespace gtk {

void assert_main_thread(const char* caller) {
    if (!is_main_thread()) {
        std::fprintf(stderr, "[desktop] %s must run on the main thread\n", caller);
        std::abort();
    }
}

void close_main_queue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue().mutex);
        queue().closed = true;
        queue().wake_pending = false;
        dropped.swap(queue().tasks);
    }
    // Destroying the tasks outside the lock breaks the promises of call_on_main waiters.
}

void run_pending_main_tasks() {
    drain(nullptr);
}

}  // namespace gtk
}  // namespace vellumtrack::desktop
