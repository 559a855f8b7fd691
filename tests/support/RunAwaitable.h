#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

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
template <typename T>
T runAwaitable(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(awaitableContext(), std::move(operation), asio::use_future);
    return future.get();
}

}  // namespace brisvale::testing
