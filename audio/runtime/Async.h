// Asynchronous operations are C++20 coroutines (asio::awaitable). This header
// adapts callback-style completions of platform services to them.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>

namespace brisvale::runtime {

// Starts an operation that reports its result once through a callback, and
// resumes the awaiting coroutine on its own executor with that result. The
// callback may be called from any thread; it must be called exactly once.
//
// Not a coroutine itself: g++ 12 destroys a by-value coroutine parameter that an
// init-capture moved from a second time. For the same reason, coroutines here
// keep lambdas in named variables rather than as temporaries of a co_await.
template <typename Result>
asio::awaitable<Result> awaitCompletion(std::function<void(std::function<void(Result)>)> begin) {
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
