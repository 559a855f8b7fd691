#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

namespace brisvale::testing {

// Runs an asynchronous operation to its end on a private executor thread and
// returns its result (or rethrows its exception) on the calling thread.
template <typename T>
T runAwaitable(asio::awaitable<T> operation) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    std::thread runner([&context] { context.run(); });
    future.wait();
    runner.join();
    return future.get();
}

}  // namespace brisvale::testing
