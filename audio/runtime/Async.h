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
// g++ 12 may destroy temporaries of a co_await expression twice: keep lambdas
// and std::function objects in named variables before awaiting, as here, and
// pass callers' lambdas to this function as named variables too.
template <typename Result>
asio::awaitable<Result> awaitCompletion(std::function<void(std::function<void(Result)>)> begin) {
    auto initiation = [begin = std::move(begin)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        begin([shared](Result result) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, result = std::move(result)]() mutable {
                std::move (*shared)(std::move(result));
            });
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                                       asio::use_awaitable);
    Result result = co_await std::move(operation);
    co_return result;
}

}  // namespace brisvale::runtime
