#include "runtime/EventLoop.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brisvale::runtime {

namespace {

// Closes a serial queue: work that has not started when it closes never
// starts, and closing waits for the item in progress unless it is called from
// that item (a queue released by its own work).
class Gate {
public:
    // Runs work unless the gate is closed; false once it is.
    bool pass(const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return false;
            running_ = std::this_thread::get_id();
        }
        struct Done {
            Gate& gate;
            ~Done() {
                {
                    std::lock_guard lock(gate.mutex_);
                    gate.running_ = {};
                }
                gate.idle_.notify_all();
            }
        } done{*this};
        work();
        return true;
    }

    void close() {
        std::unique_lock lock(mutex_);
        open_ = false;
        const auto self = std::this_thread::get_id();
        idle_.wait(lock, [this, self] { return running_ == std::thread::id() || running_ == self; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    bool open_ = true;
    std::thread::id running_;  // of the item in progress; none between items
};

// Delayed and repeating work on an executor (an io_context's, or a strand). The
// task lives as long as its timer waits, so nothing outlives the context that
// runs it; a task of a closed queue neither runs nor waits again.
class TimerTask : public std::enable_shared_from_this<TimerTask> {
public:
    TimerTask(asio::any_io_executor executor, Duration delay, Duration period, std::function<void()> work,
              std::shared_ptr<Gate> gate)
        : timer_(std::move(executor), delay),
          period_(period),
          work_(std::move(work)),
          gate_(std::move(gate)),
          handle_(WorkHandle::make()) {}

    WorkHandle arm() {
        timer_.async_wait([self = shared_from_this()](const std::error_code& error) { self->fire(error); });
        return handle_;
    }

private:
    void fire(const std::error_code& error) {
        if (error || handle_.isCancelled()) return;
        if (gate_) {
            if (!gate_->pass(work_)) return;
        } else {
            work_();
        }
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
    std::shared_ptr<Gate> gate_;
    WorkHandle handle_;
};

WorkHandle scheduleOn(asio::any_io_executor executor, Duration delay, Duration period, std::function<void()> work,
                      std::shared_ptr<Gate> gate = nullptr) {
    return std::make_shared<TimerTask>(std::move(executor), delay, period, std::move(work), std::move(gate))->arm();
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
        return scheduleOn(context_.get_executor(), delay, Duration::zero(), std::move(work));
    }
    WorkHandle repeat(Duration period, std::function<void()> tick) override {
        return scheduleOn(context_.get_executor(), Duration::zero(), period, std::move(tick));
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

namespace {

// A serial queue on a strand of the loop's workers: its work runs one item at
// a time, in order, on whichever worker is free, so it needs no thread of its
// own. Queued work that has not started when the last reference goes is
// dropped, and the release waits for the item in progress (unless released
// by that item), as a queue with a thread of its own joins that thread.
class StrandQueue final : public Queue {
public:
    StrandQueue(std::string label, asio::io_context& context)
        : label_(std::move(label)), strand_(asio::make_strand(context)), gate_(std::make_shared<Gate>()) {}
    ~StrandQueue() override { gate_->close(); }
    StrandQueue(const StrandQueue&) = delete;
    StrandQueue& operator=(const StrandQueue&) = delete;

    const std::string& label() const override { return label_; }
    void post(std::function<void()> work) override {
        asio::post(strand_, [gate = gate_, work = std::move(work)] { gate->pass(work); });
    }
    WorkHandle postAfter(Duration delay, std::function<void()> work) override {
        return scheduleOn(strand_, delay, Duration::zero(), std::move(work), gate_);
    }
    WorkHandle repeat(Duration period, std::function<void()> tick) override {
        return scheduleOn(strand_, Duration::zero(), period, std::move(tick), gate_);
    }

private:
    std::string label_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<Gate> gate_;
};

}  // namespace

// Takes the signals on a thread of its own, which alone ever unblocks them.
class EventLoop::SignalListener {
public:
    SignalListener(const std::vector<int>& numbers, std::function<void(int)> onSignal)
        : signals_(context_), onSignal_(std::move(onSignal)), queue_("signals", context_) {
        sigemptyset(&taken_);
        for (int number : numbers) {
            signals_.add(number);
            sigaddset(&taken_, number);
        }
    }
    // Apart from the constructor, so that the loop holds the listener (and its
    // queue) before the first signal is taken.
    void start() {
        thread_ = std::thread([this, taken = taken_] {
            nameThisThread("bv-signals");
            listen();
            // Only now may the signals reach this thread; one sent earlier waited.
            pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
            context_.run();
        });
    }
    ~SignalListener() {
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    Queue& queue() { return queue_; }

private:
    void listen() {
        signals_.async_wait([this](const std::error_code& error, int number) {
            if (error) return;
            onSignal_(number);
            listen();
        });
    }

    asio::io_context context_;
    // Serves the queue also between two waits for a signal.
    asio::executor_work_guard<asio::io_context::executor_type> keepServing_{context_.get_executor()};
    asio::signal_set signals_;
    sigset_t taken_;
    std::function<void(int)> onSignal_;
    ContextQueue queue_;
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

std::shared_ptr<Queue> EventLoop::makeSerialQueue(std::string label) {
    return std::make_shared<StrandQueue>(std::move(label), workContext_);
}

void EventLoop::spawn(Async<> operation, Completion done) {
    asio::co_spawn(workContext_, std::move(operation), completionOf(std::move(done)));
}

void EventLoop::spawnOnMainQueue(Async<> operation, Completion done) {
    asio::co_spawn(mainContext_, std::move(operation), completionOf(std::move(done)));
}

void EventLoop::listenForSignals(std::vector<int> signals, std::function<void(int)> onSignal) {
    signals_ = std::make_unique<SignalListener>(signals, std::move(onSignal));
    signals_->start();
}

Queue& EventLoop::signalQueue() { return signals_->queue(); }

void EventLoop::runMainQueue() {
    auto guard = asio::make_work_guard(mainContext_);
    mainContext_.run();
}

void EventLoop::stopMainQueue() { mainContext_.stop(); }

}  // namespace brisvale::runtime
