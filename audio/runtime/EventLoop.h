// The real runtime, on standalone Asio.
//
// - the main queue is an io_context that the main thread serves (runMainQueue);
// - asynchronous operations (C++20 coroutines, runtime::Async) run on two
//   named worker threads of their own, so they may wait without blocking the
//   main thread, an audio thread or the standard-input reader;
// - each serial queue is a strand of those workers: no thread of its own, its
//   work runs one item at a time on whichever worker is free. Work that blocks
//   for long (a read of standard input, a decoder) belongs on a queue of
//   makeThreadQueue() instead, so that it cannot take the workers from the rest;
// - stop signals may be taken by a listener thread of their own, which also
//   serves the signal queue: the little work that nothing may hold up.
#pragma once

#include "runtime/Scheduler.h"

#include <asio/io_context.hpp>

#include <memory>
#include <thread>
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
    // A strand of the workers. Queued work that has not started when the last
    // reference goes is dropped; the release waits for the item in progress,
    // unless that item releases it.
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override;
    void spawn(Async<> operation, Completion done = nullptr) override;
    void spawnOnMainQueue(Async<> operation, Completion done = nullptr) override;

    // Serves the main queue on the calling thread until stopMainQueue().
    void runMainQueue();
    void stopMainQueue();

    // Calls onSignal on a thread of its own ("bv-signals") for each of the
    // signals that arrives, from now until the loop goes. The caller holds
    // the signals blocked in every thread beforehand (threads inherit the
    // mask); the listener unblocks them in its own thread only once it
    // listens, so one sent earlier waits instead of being lost or ending the
    // process, and a busy main queue cannot delay it. One listener per loop.
    void listenForSignals(std::vector<int> signals, std::function<void(int signal)> onSignal);
    // The signal listener's thread as a serial queue, for the little work that
    // nothing else may hold up (the exit deadline): while an item runs, the
    // next signal waits. Only after listenForSignals().
    Queue& signalQueue();

    class ContextQueue;

private:
    class SignalListener;

    asio::io_context mainContext_;
    asio::io_context workContext_;
    std::vector<std::thread> workers_;
    std::unique_ptr<ContextQueue> main_;
    std::unique_ptr<SignalListener> signals_;
};

}  // namespace brisvale::runtime
