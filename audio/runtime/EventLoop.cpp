#include "runtime/EventLoop.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace brisvale::runtime {

namespace {

// Delayed and repeating work on one io_context. The task lives as long as its
// timer waits, so nothing outlives the context that runs it.
class TimerTask : public std::enable_shared_from_this<TimerTask> {
public:
    TimerTask(asio::io_context& context, Duration delay, Duration period, std::function<void()> work)
        : timer_(context, delay), period_(period), work_(std::move(work)), handle_(WorkHandle::make()) {}

    WorkHandle arm() {
        timer_.async_wait([self = shared_from_this()](const std::error_code& error) { self->fire(error); });
        return handle_;
    }

private:
    void fire(const std::error_code& error) {
        if (error || handle_.isCancelled()) return;
        work_();
        if (period_.count() <= 0 || handle_.isCancelled()) return;
        // Ticks that fell behind are merged into one rather than fired in a burst.
        auto next = timer_.expiry() + period_;
        auto now = asio::steady_timer::clock_type::now();
        timer_.expires_at(next < now ? now : next);
        arm();
    }

    asio::steady_timer timer_;
    Duration period_;
    std::function<void()> work_;
    WorkHandle handle_;
};

WorkHandle scheduleOn(asio::io_context& context, Duration delay, Duration period, std::function<void()> work) {
    return std::make_shared<TimerTask>(context, delay, period, std::move(work))->arm();
}

// Names the calling thread for tools like top; the kernel keeps 15 bytes.
void nameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// The completion handler of a spawned operation.
auto completionOf(Scheduler::Completion done) {
    return [done = std::move(done)](std::exception_ptr failure) {
        if (done) done(failure);
    };
}

}  // namespace

// A serial queue on an io_context served elsewhere.
class EventLoop::ContextQueue : public Queue {
public:
    ContextQueue(std::string label, asio::io_context& context) : label_(std::move(label)), context_(context) {}
    const std::string& label() const override { return label_; }
    void post(std::function<void()> work) override { asio::post(context_, std::move(work)); }
    WorkHandle postAfter(Duration delay, std::function<void()> work) override {
        return scheduleOn(context_, delay, Duration::zero(), std::move(work));
    }
    WorkHandle repeat(Duration period, std::function<void()> tick) override {
        return scheduleOn(context_, Duration::zero(), period, std::move(tick));
    }

private:
    std::string label_;
    asio::io_context& context_;
};

namespace {

// A serial queue with a thread of its own. The thread ends when the last
// reference to the queue goes away; it shares its io_context, so a queue
// released by its own work does not pull the context from under that work.
class ThreadQueue final : public EventLoop::ContextQueue {
    struct Loop {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    };

public:
    explicit ThreadQueue(std::string label) : ThreadQueue(std::move(label), std::make_shared<Loop>()) {}
    ~ThreadQueue() override {
        loop_->guard.reset();
        loop_->context.stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // released from its own work: the thread ends by itself
        } else {
            thread_.join();
        }
    }

private:
    ThreadQueue(std::string label, std::shared_ptr<Loop> loop)
        : ContextQueue(label, loop->context), loop_(std::move(loop)) {
        thread_ = std::thread([loop = loop_, name = label] {
            nameThisThread(name);
            loop->context.run();
        });
    }

    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Queue> makeThreadQueue(std::string label) { return std::make_shared<ThreadQueue>(std::move(label)); }

// Takes the signals on a thread of its own, which alone ever unblocks them.
class EventLoop::SignalListener {
public:
    SignalListener(const std::vector<int>& numbers, std::function<void(int)> onSignal)
        : signals_(context_), onSignal_(std::move(onSignal)) {
        sigset_t taken;
        sigemptyset(&taken);
        for (int number : numbers) {
            signals_.add(number);
            sigaddset(&taken, number);
        }
        thread_ = std::thread([this, taken] {
            nameThisThread("bv-signals");
            listen();
            // Only now may the signals reach this thread; one sent earlier waited.
            pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
            context_.run();
        });
    }
    ~SignalListener() {
        context_.stop();
        thread_.join();
    }
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

private:
    void listen() {
        signals_.async_wait([this](const std::error_code& error, int number) {
            if (error) return;
            onSignal_(number);
            listen();
        });
    }

    asio::io_context context_;
    asio::signal_set signals_;
    std::function<void(int)> onSignal_;
    std::thread thread_;
};

namespace {
constexpr int kWorkerCount = 2;
}  // namespace

EventLoop::EventLoop() : main_(std::make_unique<ContextQueue>("main", mainContext_)) {
    for (int index = 1; index <= kWorkerCount; ++index) {
        workers_.emplace_back([this, index] {
            nameThisThread("bv-async-" + std::to_string(index));
            auto keepServing = asio::make_work_guard(workContext_);
            workContext_.run();
        });
    }
}

EventLoop::~EventLoop() {
    signals_.reset();
    mainContext_.stop();
    workContext_.stop();
    for (auto& worker : workers_) worker.join();
}

Duration EventLoop::uptime() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

Queue& EventLoop::mainQueue() { return *main_; }

std::shared_ptr<Queue> EventLoop::makeSerialQueue(std::string label) { return makeThreadQueue(std::move(label)); }

void EventLoop::spawn(Async<> operation, Completion done) {
    asio::co_spawn(workContext_, std::move(operation), completionOf(std::move(done)));
}

void EventLoop::spawnOnMainQueue(Async<> operation, Completion done) {
    asio::co_spawn(mainContext_, std::move(operation), completionOf(std::move(done)));
}

void EventLoop::listenForSignals(std::vector<int> signals, std::function<void(int)> onSignal) {
    signals_ = std::make_unique<SignalListener>(signals, std::move(onSignal));
}

void EventLoop::runMainQueue() {
    auto guard = asio::make_work_guard(mainContext_);
    mainContext_.run();
}

void EventLoop::stopMainQueue() { mainContext_.stop(); }

}  // namespace brisvale::runtime
