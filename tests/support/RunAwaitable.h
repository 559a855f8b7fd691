#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <thread>
#include <type_traits>

namespace brisvale::testing {

// One executor thread for the whole test program. It is never destroyed, so a
// platform thread that is still returning from the post that completed an
// operation never meets a destroyed context.
inline asio::io_context& awaitableContext() {
    static auto* context = [] {
        auto* created = new asio::io_context;
        static auto guard = asio::make_work_guard(*created);
        std::thread([created] { created->run(); }).detach();
        return created;
    }();
    return *context;
}

// Runs an asynchronous operation to its end on that thread and returns its
// result (or rethrows its exception) on the calling thread.
// (asio::use_future would complete through Asio's own system threads, which
// are torn down racily at exit; a plain completion handler stays on ours.)
template <typename T>
T runAwaitable(runtime::Async<T> operation) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(awaitableContext(), std::move(operation), [&promise](std::exception_ptr failure) {
            if (failure) promise.set_exception(failure);
            else promise.set_value();
        });
    } else {
        asio::co_spawn(awaitableContext(), std::move(operation), [&promise](std::exception_ptr failure, T value) {
            if (failure) promise.set_exception(failure);
            else promise.set_value(std::move(value));
        });
    }
    return future.get();
}

}  // namespace brisvale::testing
