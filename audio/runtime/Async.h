// Asynchronous operations are C++20 coroutines: Async<T>, Asio's awaitable. This
// header names that type for the rest of the program and adapts callback-style
// completions of platform services to it.
#pragma once

// A standard header before Asio's: Asio chooses how it allocates coroutine
// frames by a macro of the standard library's configuration, and every
// translation unit must choose alike, since a frame allocated in one may be
// freed in another.
#include <cstddef>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

namespace brisvale::runtime {

// The coroutine type of every asynchronous operation: co_await it from another
// one; the entry starts the outermost ones on the scheduler's executor.
template <typename T = void>
using Async = asio::awaitable<T>;

// Starts an operation that reports its result once through a callback, and
// resumes the awaiting coroutine on its own executor with that result. The
// callback may be called from any thread; it must be called exactly once.
//
// Not a coroutine itself: g++ 12 destroys a by-value coroutine parameter that an
// init-capture moved from a second time. For the same reason, coroutines here
// keep lambdas in named variables rather than as temporaries of a co_await.
template <typename Result>
Async<Result> awaitCompletion(std::function<void(std::function<void(Result)>)> begin) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [begin = std::move(begin)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            begin([shared](Result result) {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, [shared, result = std::move(result)]() mutable {
                    std::move (*shared)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace brisvale::runtime
