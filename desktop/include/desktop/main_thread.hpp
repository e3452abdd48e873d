// The main thread runs GTK, WebKit and every callback of this layer. Workers reach it only
// through post_to_main (fire and forget) or call_on_main (wait for the answer).
//
// Thread affinity: every function here may be called from any thread.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include "desktop/error.hpp"

namespace vellumtrack::desktop {

// Binds "the main thread" to the calling thread. App's constructor calls it.
void bind_main_thread();
bool is_main_thread();

// Queues a task for the main loop; tasks run in the order they were posted. Answers false once
// the main loop has ended (the task is then dropped).
bool post_to_main(std::function<void()> task);

namespace detail {
template <class R>
struct MainCall {
    using type = Result<R>;
};
template <>
struct MainCall<void> {
    using type = Status;
};
template <class T>
struct MainCall<core::Result<T, Error>> {
    using type = core::Result<T, Error>;
};
inline const char* kMainLoopEnded = "the main loop has ended";
}  // namespace detail

// Runs fn on the main thread and waits for it. On the main thread itself fn runs at once. A
// Result<T> from fn is passed through as is; an exception thrown by fn becomes an Error.
template <class F>
auto call_on_main(F&& fn) -> typename detail::MainCall<std::invoke_result_t<F&>>::type {
    using R = std::invoke_result_t<F&>;
    using Out = typename detail::MainCall<R>::type;
    auto run = [&fn]() -> Out {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                return Out{};
            } else {
                return Out(fn());
            }
        } catch (const std::exception& e) {
            return err(Error{e.what()});
        } catch (...) {
            return err(Error{"unknown failure on the main thread"});
        }
    };
    if (is_main_thread()) {
        return run();
    }
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    // The task owns the promise: a task dropped unrun breaks it, and the waiter learns so.
    bool queued = post_to_main([promise, run]() mutable { promise->set_value(run()); });
    if (!queued) {
        return err(Error{detail::kMainLoopEnded});
    }
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err(Error{detail::kMainLoopEnded});
    }
}

}  // namespace vellumtrack::desktop
