#pragma once

#include "runtime/Async.h"
#include "runtime/EventLoop.h"

#include <future>
#include <memory>
#include <type_traits>

namespace brisvale::testing {

// One event loop for the whole test program, whose workers run the operations.
// It is never destroyed, so a platform thread that is still returning from the
// post that completed an operation never meets a destroyed context.
inline runtime::Scheduler& awaitableScheduler() {
    static auto* loop = new runtime::EventLoop;
    return *loop;
}

// A coroutine function, so that its parameters live in its frame.
template <typename T>
runtime::Async<> deliverResult(runtime::Async<T> operation, std::shared_ptr<std::promise<T>> promise) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        promise->set_value();
    } else {
        promise->set_value(co_await std::move(operation));
    }
}

// Runs an asynchronous operation to its end on the loop's workers and returns
// its result (or rethrows its exception) on the calling thread.
template <typename T>
T runAwaitable(runtime::Async<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    awaitableScheduler().spawn(deliverResult(std::move(operation), promise), [promise](std::exception_ptr failure) {
        if (failure) promise->set_exception(failure);
    });
    return future.get();
}

}  // namespace brisvale::testing
