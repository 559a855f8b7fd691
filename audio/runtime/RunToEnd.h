// Runs one asynchronous operation to its end on the calling thread, for a
// program part that has nothing else to do meanwhile (a one-shot report).
#pragma once

#include "runtime/Async.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace brisvale::runtime {

// The operation's result; its failure is rethrown here.
template <typename T>
T runToEnd(Async<T> operation) {
    asio::io_context context;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error) { failure = error; });
        context.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
            failure = error;
            if (!error) result = std::move(value);
        });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

}  // namespace brisvale::runtime
