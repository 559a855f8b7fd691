// The real runtime, on standalone Asio.
//
// - the main queue is an io_context that the main thread serves (runMainQueue);
// - each serial queue has its own io_context and thread;
// - asynchronous operations (C++20 coroutines, runtime::Async) run on a small
//   shared thread pool, so they may wait without blocking the main thread,
//   an audio thread or the standard-input reader.
#pragma once

#include "runtime/Scheduler.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace brisvale::runtime {

class EventLoop final : public Scheduler {
public:
    EventLoop();
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Duration uptime() const override;
    Queue& mainQueue() override;
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override;

    asio::io_context& mainContext() { return mainContext_; }
    asio::thread_pool& pool() { return pool_; }

    // Serves the main queue on the calling thread until stopMainQueue().
    void runMainQueue();
    void stopMainQueue();

    class ContextQueue;

private:
    asio::io_context mainContext_;
    asio::thread_pool pool_;
    std::unique_ptr<ContextQueue> main_;
};

}  // namespace brisvale::runtime
