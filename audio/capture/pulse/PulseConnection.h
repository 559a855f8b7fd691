// One connection to the audio server: a threaded main loop of the PulseAudio
// client library and its context. Never starts a server of its own, and gives
// up a connection attempt, and every request, after a fixed time.
//
// Threading rule: everything that touches the context or a stream of it holds
// the main-loop lock (Lock). Callbacks of the library run on the main loop's
// thread with that lock held; they must not block. Nothing here blocks: the
// connection and the requests complete through a handler on the main loop's
// thread, or as awaitables that resume the awaiting coroutine on its own
// executor, so that a coroutine never holds a worker while the server answers.
#pragma once

#include "runtime/Async.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace brisvale::capture::pulse {

struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* mainloop) const { pa_threaded_mainloop_free(mainloop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const;
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const;
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

// What the server says about one source.
struct SourceRecord {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool isMonitor = false;
    pa_sample_spec sampleSpec{};
    pa_channel_map channelMap{};
    std::string driver;
    std::string masterDevice;  // the source a filter source reads from (PulseAudio names it)
    std::string linkGroup;     // PipeWire: the group of a filter's nodes, its capture stream among them
    bool echoCancelled = false;  // a source of the server's echo canceller (PulseAudio's or PipeWire's)
};

struct SinkRecord {
    std::string name;
    std::string monitorSourceName;
    // PipeWire's stand-in when no output device exists: nothing plays there.
    bool isDummy = false;
};

// Reads the records out of the library's answers (on the main loop's thread).
SourceRecord sourceRecord(const pa_source_info& info);
SinkRecord sinkRecord(const pa_sink_info& info);

// A string of the library's, which may be null.
inline std::string text(const char* value) { return value ? value : ""; }

struct ServerRecord {
    std::string defaultSinkName;
    std::string defaultSourceName;
    bool operator==(const ServerRecord&) const = default;
};

// Read out of the library's answer, as the records above are.
ServerRecord serverRecord(const pa_server_info& info);

class PulseConnection {
public:
    enum class Outcome { Ready, AccessDenied, Failed };
    struct ConnectResult {
        Outcome outcome = Outcome::Failed;
        std::string description;  // the library's words for a failure
    };
    using ConnectHandler = std::function<void(const ConnectResult&)>;

    // What observers hear about, on the main loop's thread with the lock held.
    enum class Change {
        Connected,  // (again) ready; changes are reported from now on
        Lost,       // a ready connection ended (the server went away)
        Server,     // the server's defaults may have changed (also found by a look once a second)
        Source,     // a source was added, removed or changed
        Sink,       // a sink was added, removed or changed
    };
    using Observer = std::function<void(Change)>;

    // How long a connection attempt may take before it counts as failed.
    static constexpr std::uint64_t kConnectTimeoutMicroseconds = 5'000'000;
    // How long a request to the server may wait for its answer.
    static constexpr std::uint64_t kRequestTimeoutMicroseconds = 5'000'000;
    // How often the defaults are looked up while connected: PipeWire's server
    // does not always tell every client of a switch (seen on a busy machine,
    // where no change came in 20 s). A change found so is reported as Server.
    static constexpr std::uint64_t kDefaultsLookMicroseconds = 1'000'000;

    PulseConnection();
    ~PulseConnection();  // disconnects and ends the main loop's thread
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The main-loop lock, for the lifetime of the guard.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection) : mainloop_(connection.mainloop_.get()) {
            pa_threaded_mainloop_lock(mainloop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    // Connects unless connected already; done runs once with the outcome, on the
    // main loop's thread (lock held) or, when the answer is known at once, on
    // the calling thread. Never starts a server. After a lost connection, a new
    // call makes a new attempt.
    void connect(ConnectHandler done);
    // The same, awaited.
    runtime::Async<ConnectResult> connect();

    // With the lock held: connect() for callers on the main loop's thread.
    void connectLocked(ConnectHandler done);
    // With the lock held: observers of changes; remove before the observer goes away.
    int addObserver(Observer observer);
    void removeObserver(int id);

    // With the lock held:
    pa_context* context() { return context_.get(); }
    bool isReady() const;
    std::string errorDescription() const;  // the context's last error in the library's words
    // Why the last connection attempt failed or the connection ended, as
    // recorded then; "Connection terminated" when there is no such record.
    std::string failureDescription() const;
    // Time events on the main loop, for bounded waits and retries (also without a connection).
    pa_time_event* startTimer(std::uint64_t microseconds, std::function<void()> fired);
    void cancelTimer(pa_time_event* event);

    std::string lastFailureDescription();  // failureDescription(), taking the lock

    // Requests to the server (they take the lock themselves). done runs once
    // with the answer, or with none when not connected, when the server fails
    // the request, or after kRequestTimeoutMicroseconds without an answer (the
    // request is then cancelled and failureDescription() says "Timeout"). It
    // runs on the main loop's thread with the lock held, or at once on the
    // calling thread when there is no connection to ask.
    template <typename Answer>
    using AnswerHandler = std::function<void(std::optional<Answer>)>;
    void requestServerInfo(AnswerHandler<ServerRecord> done);
    // The sources or the sinks (Record is SourceRecord or SinkRecord), in the server's order.
    template <typename Record>
    void requestList(AnswerHandler<std::vector<Record>> done);
    // With the lock held: requestList() for callers on the main loop's thread.
    template <typename Record>
    void requestListLocked(AnswerHandler<std::vector<Record>> done);
    // The index of the source that a record stream of the link group reads from.
    void requestLinkedSource(const std::string& linkGroup, AnswerHandler<std::uint32_t> done);

    // The requests, awaited; none when not connected, and lastFailureDescription() then tells why.
    runtime::Async<std::optional<ServerRecord>> serverInfo();
    template <typename Record>
    runtime::Async<std::optional<std::vector<Record>>> list();
    runtime::Async<std::optional<std::vector<SourceRecord>>> sources() { return list<SourceRecord>(); }
    runtime::Async<std::optional<std::vector<SinkRecord>>> sinks() { return list<SinkRecord>(); }
    // The name of the source the filter source records from, or empty when it
    // is no filter or the server does not tell. PulseAudio names it on the
    // source; PipeWire only links the filter's capture stream, in the same
    // link group, to it.
    runtime::Async<std::string> masterOf(SourceRecord filter, std::vector<SourceRecord> sources);

private:
    template <typename Answer>
    class Request;

    void onStateChange();
    void onSubscription(pa_subscription_event_type_t event);
    void notify(Change change);
    void finishConnect(const ConnectResult& result);
    // Looks up the defaults now and every kDefaultsLookMicroseconds while ready.
    void lookAtDefaults();

    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
    ContextPtr context_;
    bool connecting_ = false;
    pa_time_event* connectTimer_ = nullptr;
    std::vector<ConnectHandler> waiting_;
    std::vector<std::pair<pa_time_event*, std::function<void()>>> timers_;
    bool wasReady_ = false;
    std::string failure_;  // recorded when a connection fails or ends; cleared when one is ready
    int nextObserver_ = 0;
    std::vector<std::pair<int, Observer>> observers_;
    OperationPtr subscribing_;
    pa_time_event* defaultsTimer_ = nullptr;
    OperationPtr defaultsQuery_;
    std::optional<ServerRecord> knownDefaults_;  // the last look's answer on this connection
};

}  // namespace brisvale::capture::pulse
