// One thread that runs posted work in order. The thread keeps its own state
// alive, so the worker may be destroyed from inside one of its own jobs.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace brisvale::consumers::pocketsphinx {

class SerialWorker {
public:
    // The thread carries the name (at most 15 characters) for tools like top.
    explicit SerialWorker(const char* threadName);
    // Lets queued work finish and joins the thread; from the worker's own
    // thread it lets the thread end by itself after the current job.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> work);
    bool isCurrentThread() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace brisvale::consumers::pocketsphinx
