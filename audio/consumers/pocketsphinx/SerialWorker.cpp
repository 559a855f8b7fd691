/*
 * Jobs pass through a mutex-guarded deque from the posting threads to one loop, which takes them
 * from the front and runs each with the mutex released, so a job may itself post. The stopping
 * flag ends the loop only once the deque is empty, so jobs queued before destruction still run.
 */
#include "consumers/pocketsphinx/SerialWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <pthread.h>

namespace brisvale::consumers::pocketsphinx {

struct SerialWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

SerialWorker::SerialWorker(const char* threadName) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::string(threadName)] {
        // Linux refuses a longer name outright instead of shortening it, so the cut comes first.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty()) return;  // stopping and drained
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // release what the job captured before taking the lock again
            lock.lock();
        }
    });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // A thread cannot join itself, so a destructor run from a job detaches; the loop then goes on
    // with its own reference to the state.
    if (isCurrentThread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialWorker::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

bool SerialWorker::isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace brisvale::consumers::pocketsphinx
