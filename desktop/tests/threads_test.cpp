/*
 * Exercises the worker pools and the hand-over from worker threads to the main thread. The pool
 * tests use promises to learn that a task has run, with bounded waits so that a stuck pool fails
 * the test instead of hanging it. The main thread test binds its own thread, then iterates the
 * GLib default context while a worker posts to it and waits for answers.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/main_thread.hpp"
#include "desktop/thread_pool.hpp"

namespace vellumtrack::desktop {
namespace {

TEST(ThreadPool, BlockingPoolGrowsSoWaitsDoNotStarve) {
    ThreadPool pool("blocking", 0, 8);
    std::promise<void> first_may_end;
    std::atomic<bool> first_finished{false};
    // The task holds a copy of the shared future and blocks on it until the second task sets the
    // promise; with a single thread neither would finish.
    std::shared_future<void> gate = first_may_end.get_future().share();
    ASSERT_TRUE(pool.submit([gate, &first_finished] {
        gate.wait();  // waits for the second task, which needs a thread of its own
        first_finished = true;
    }));
    std::promise<void> second_ran;
    auto second = second_ran.get_future();
    ASSERT_TRUE(pool.submit([&] {
        first_may_end.set_value();
        second_ran.set_value();
    }));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    pool.shutdown();
    // Read straight after shutdown, so this holds only if shutdown lets the running task end
    // first.
    EXPECT_TRUE(first_finished);
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(ThreadPool, ATaskThatThrowsDoesNotTakeTheWorkerDown) {
    ThreadPool pool("async", 1, 1);
    pool.submit([] { throw std::runtime_error("boom"); });
    std::promise<int> after;
    auto value = after.get_future();
    pool.submit([&] { after.set_value(7); });
    ASSERT_EQ(value.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(value.get(), 7);
}

// The main loop here is the test's own: it iterates the default context until done.
template <class F>
void iterate_until(F done) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        // FALSE keeps the iteration from blocking, so the condition and the deadline are checked
        // again even when no event arrives.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
}

TEST(MainThread, WorkersPostInOrderAndWaitForAnswers) {
    bind_main_thread();
    EXPECT_TRUE(is_main_thread());
    // A plain vector is enough because the posted functions run on the main thread, which also
    // reads it.
    std::vector<int> order;
    std::atomic<bool> finished{false};
    Result<int> answer = err(Error{"not yet"});
    Status thrown;
    std::thread worker([&] {
        EXPECT_FALSE(is_main_thread());
        for (int i = 0; i < 100; ++i) {
            // The index is captured by value because the function runs later, when the loop has
            // moved on.
            post_to_main([&order, i] { order.push_back(i); });
        }
        answer = call_on_main([] { return 42; });
        thrown = call_on_main([] { throw std::runtime_error("main thread failure"); });
        // Set last, so the main loop goes on until both answers are written.
        finished = true;
    });
    // Iterating must come before the join: the worker waits in call_on_main for this loop, and
    // joining first would block both threads.
    iterate_until([&] { return finished.load(); });
    worker.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 42);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "main thread failure");
    // On the main thread itself the call runs at once.
    EXPECT_EQ(*call_on_main([] { return 5; }), 5);
}

}  // namespace
}  // namespace vellumtrack::desktop
