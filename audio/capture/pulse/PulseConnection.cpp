/*
 * Keeps one context on a threaded main loop and turns the library's callbacks into one-time
 * answers for callers and change reports for observers. A connection attempt gathers its callers
 * in waiting_ and ends in finishConnect(), whether the state callback, an immediate failure or the
 * timer ends it, unless the destructor comes first. A ready context carries the subscription, the
 * repeated look at the defaults and the requests, each a Request that deletes itself when its
 * operation ends. The main-loop lock guards this shared state, so members that do not take it rely
 * on a caller that holds it.
 */
#include "capture/pulse/PulseConnection.h"

#include <algorithm>

namespace brisvale::capture::pulse {

// Needs the main-loop lock. The state callback goes first: pa_context_disconnect changes the state
// at once, and onStateChange() would then read context_, which no longer holds this context.
void ContextDeleter::operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

// Needs the lock too. The callbacks go first, so that the disconnect cannot call into an owner
// being torn down. A stream that was never connected, or has failed or ended, is only
// unreferenced.
void StreamDeleter::operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// The loop's thread runs from here on without a context, so timers work before the first connect()
// makes one.
PulseConnection::PulseConnection() : mainloop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(mainloop_.get(), "brisvale.pulse");
    pa_threaded_mainloop_start(mainloop_.get());
}

// Must not run on the main loop's thread: it takes the lock and then waits for that thread to end.
PulseConnection::~PulseConnection() {
    // Declared outside the locked block, so that the handlers and what they captured are destroyed
    // after the lock is released and the loop has stopped.
    std::vector<ConnectHandler> abandoned;
    {
        Lock lock(*this);
        // The timers go before the context. Ending the context cancels the requests still running,
        // and their cancelTimer() calls then find no entry, so no event is freed twice.
        for (auto& timer : timers_) pa_threaded_mainloop_get_api(mainloop_.get())->time_free(timer.first);
        timers_.clear();
        observers_.clear();
        subscribing_.reset();
        defaultsQuery_.reset();
        context_.reset();
        connecting_ = false;
        abandoned.swap(waiting_);
        for (auto& handler : abandoned) handler({Outcome::Failed, pa_strerror(PA_ERR_CONNECTIONTERMINATED)});
    }
    // Stopping joins the loop's thread, which may need the lock to finish its turn; holding it
    // here would deadlock.
    pa_threaded_mainloop_stop(mainloop_.get());
}

bool PulseConnection::isReady() const {
    return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

// A missing context, or one without a recorded error, gives the text for a terminated connection,
// not the library's word for success.
std::string PulseConnection::errorDescription() const {
    const int error = context_ ? pa_context_errno(context_.get()) : PA_ERR_CONNECTIONTERMINATED;
    return pa_strerror(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
}

std::string PulseConnection::failureDescription() const {
    return failure_.empty() ? pa_strerror(PA_ERR_CONNECTIONTERMINATED) : failure_;
}

std::string PulseConnection::lastFailureDescription() {
    Lock lock(*this);
    return failureDescription();
}

// Not for the main loop's own thread, where the library forbids taking the lock; callbacks use
// connectLocked().
void PulseConnection::connect(ConnectHandler done) {
    Lock lock(*this);
    connectLocked(std::move(done));
}

// Joins an attempt under way or starts one: two callers during one attempt both wait and get the
// same result. A context that failed by itself is replaced only here, so its last error stays
// readable until then.
void PulseConnection::connectLocked(ConnectHandler done) {
    if (isReady()) {
        done({Outcome::Ready, {}});
        return;
    }
    // Queued before anything can fail, so that finishConnect() reaches this handler on the failure
    // paths below too.
    waiting_.push_back(std::move(done));
    if (connecting_) return;

    connecting_ = true;
    subscribing_.reset();
    defaultsQuery_.reset();
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(mainloop_.get()), "brisvale-audio"));
    if (!context_) {
        finishConnect({Outcome::Failed, pa_strerror(PA_ERR_INTERNAL)});
        return;
    }
    pa_context_set_state_callback(
        context_.get(), [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->onStateChange(); }, this);
    // Never auto-spawn: a capture helper must not start an audio server for the user.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // If the state callback already reported the failure from inside pa_context_connect, the
        // handlers it ran are gone from waiting_, so none is called twice.
        finishConnect({Outcome::Failed, errorDescription()});
        return;
    }
    connectTimer_ = startTimer(kConnectTimeoutMicroseconds, [this] {
        // The event is already freed when this runs, so its pointer must not reach
        // finishConnect(), which would cancel it.
        connectTimer_ = nullptr;
        if (!connecting_) return;
        // Cuts off a late answer: a server that became ready after 6 s would otherwise report
        // Connected to observers although the callers were told of a timeout at 5 s.
        context_.reset();
        failure_ = pa_strerror(PA_ERR_TIMEOUT);
        finishConnect({Outcome::Failed, failure_});
    });
}

runtime::Async<PulseConnection::ConnectResult> PulseConnection::connect() {
    std::function<void(std::function<void(ConnectResult)>)> begin = [this](std::function<void(ConnectResult)> done) {
        // The result is copied into done, since the reference is good only during the handler's
        // call and the coroutine resumes later.
        connect([done = std::move(done)](const ConnectResult& result) { done(result); });
    };
    return runtime::awaitCompletion<ConnectResult>(std::move(begin));
}

void PulseConnection::onStateChange() {
    switch (pa_context_get_state(context_.get())) {
        case PA_CONTEXT_READY: {
            wasReady_ = true;
            failure_.clear();
            pa_context_set_subscribe_callback(
                context_.get(),
                [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
                    static_cast<PulseConnection*>(self)->onSubscription(event);
                },
                this);
            const auto mask =
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK);
            subscribing_.reset(pa_context_subscribe(context_.get(), mask, nullptr, nullptr));
            // The first look on a connection only sets the baseline. With the old record kept,
            // defaults that changed between two connections would be reported as Server on top of
            // Connected.
            knownDefaults_.reset();
            lookAtDefaults();
            if (connecting_) finishConnect({Outcome::Ready, {}});
            notify(Change::Connected);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const int error = pa_context_errno(context_.get());
            failure_ = errorDescription();
            // A failed attempt is told to its callers, not to observers. Lost follows only a
            // connection that had been ready, and only once, as wasReady_ is cleared.
            if (connecting_) {
                finishConnect({error == PA_ERR_ACCESS ? Outcome::AccessDenied : Outcome::Failed, failure_});
            } else if (wasReady_) {
                wasReady_ = false;
                notify(Change::Lost);
            }
            break;
        }
        default:
            break;
    }
}

void PulseConnection::onSubscription(pa_subscription_event_type_t event) {
    // The mask strips the kind of event (new, changed, removed) and keeps what it concerns: a
    // changed source arrives as 0x11, and 0x11 & 0x0F leaves 0x01, a source.
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            notify(Change::Server);
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            notify(Change::Source);
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            notify(Change::Sink);
            break;
        default:
            break;
    }
}

void PulseConnection::lookAtDefaults() {
    // Dropping the pending timer keeps a single chain of looks, also when a reconnect comes within
    // the second.
    if (defaultsTimer_) cancelTimer(defaultsTimer_);
    defaultsTimer_ = nullptr;
    if (!isReady()) return;
    // Armed before the query, so that the chain goes on when this look is skipped or fails. It
    // ends at a look without a ready connection, and the next ready state starts it again.
    defaultsTimer_ = startTimer(kDefaultsLookMicroseconds, [this] {
        defaultsTimer_ = nullptr;
        lookAtDefaults();
    });
    // A look still under way is left to finish: cancelling it for a new one
    // could starve every look on a slow server.
    if (defaultsQuery_ && pa_operation_get_state(defaultsQuery_.get()) == PA_OPERATION_RUNNING) return;
    defaultsQuery_.reset(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            // No info means that the request failed; the last known defaults stay for the next
            // look to compare with.
            if (!info) return;
            auto now = serverRecord(*info);
            // The first answer has nothing to differ from. Later, a default sink that goes from
            // "a" to "b" is reported by one look, as the new record replaces the old. The
            // subscription may report the same switch, so observers can hear Server twice for it.
            const bool changed = self->knownDefaults_ && *self->knownDefaults_ != now;
            self->knownDefaults_ = std::move(now);
            if (changed) self->notify(Change::Server);
        },
        this));
}

void PulseConnection::notify(Change change) {
    // An observer may add or remove observers: call a copy.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) {
        // An observer removed by one called earlier in this round must not run, as its owner may
        // be gone. One added during the round first hears the next change.
        const bool stillThere = std::any_of(observers_.begin(), observers_.end(),
                                            [id = id](const auto& entry) { return entry.first == id; });
        if (stillThere) observer(change);
    }
}

// Ids start at 1 and are not reused, so notify() cannot take a newly added observer for a removed
// one.
int PulseConnection::addObserver(Observer observer) {
    const int id = ++nextObserver_;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void PulseConnection::removeObserver(int id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

// The state is settled before the handlers run, so that a handler may connect again from within:
// connecting_ is false, which lets a new attempt start, and the swap keeps new entries out of the
// list being walked.
void PulseConnection::finishConnect(const ConnectResult& result) {
    connecting_ = false;
    if (result.outcome != Outcome::Ready) failure_ = result.description;
    if (connectTimer_) {
        cancelTimer(connectTimer_);
        connectTimer_ = nullptr;
    }
    std::vector<ConnectHandler> handlers;
    handlers.swap(waiting_);
    for (auto& handler : handlers) handler(result);
}

// Needs the lock. The event fires once, at the present time plus the given microseconds, on the
// loop's thread. It is freed before the work runs, so a caller that keeps the pointer must clear
// it in the work.
pa_time_event* PulseConnection::startTimer(std::uint64_t microseconds, std::function<void()> fired) {
    pa_mainloop_api* mainloopApi = pa_threaded_mainloop_get_api(mainloop_.get());
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, microseconds);
    pa_time_event* event = mainloopApi->time_new(
        mainloopApi, &when,
        [](pa_mainloop_api* api, pa_time_event* timer, const struct timeval*, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            auto found = std::find_if(self->timers_.begin(), self->timers_.end(),
                                      [timer](const auto& entry) { return entry.first == timer; });
            // Moved to a local and erased from timers_ before it runs, because the work may start
            // or cancel timers, which changes the vector.
            std::function<void()> work;
            if (found != self->timers_.end()) {
                work = std::move(found->second);
                self->timers_.erase(found);
            }
            api->time_free(timer);
            if (work) work();
        },
        this);
    if (event) timers_.emplace_back(event, std::move(fired));
    return event;
}

// Drops the work without running it. An event that has fired, or that the destructor freed, is no
// longer listed and is left alone.
void PulseConnection::cancelTimer(pa_time_event* event) {
    auto found = std::find_if(timers_.begin(), timers_.end(), [event](const auto& entry) { return entry.first == event; });
    if (found == timers_.end()) return;
    timers_.erase(found);
    pa_threaded_mainloop_get_api(mainloop_.get())->time_free(event);
}

// One request under way: the library's operation, its time bound, and the
// answer it collects. It owns itself from start() until the operation ends
// (answered, failed, timed out, or cancelled with the connection).
template <typename Answer>
class PulseConnection::Request {
public:
    Request(PulseConnection& connection, AnswerHandler<Answer> done)
        : connection_(connection), done_(std::move(done)) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Answer answer{};
    bool failed = false;  // the server failed the request

    // Takes the operation the library started with this request as its
    // userdata (none when it refused to start one).
    void start(pa_operation* operation) {
        // A refused start still owes an answer: finish() runs done without a value and deletes
        // this request, so callers must not use the pointer after start().
        if (!operation) {
            finish(false);
            return;
        }
        operation_.reset(operation);
        pa_operation_set_state_callback(
            operation, [](pa_operation*, void* self) { static_cast<Request*>(self)->onStateChange(); }, this);
        // A server may take the connection and then never answer: the request
        // ends after the same time a connection attempt may take.
        timer_ = connection_.startTimer(kRequestTimeoutMicroseconds, [this] {
            timer_ = nullptr;
            // Recorded before the cancel, which runs the state callback, and with it done and the
            // deletion of this request, before it returns. Nothing here may touch the request
            // afterwards.
            connection_.failure_ = pa_strerror(PA_ERR_TIMEOUT);
            // Cancelled, the operation calls back no more, except for its state.
            pa_operation_cancel(operation_.get());
        });
    }

private:
    void onStateChange() {
        const pa_operation_state_t state = pa_operation_get_state(operation_.get());
        if (state == PA_OPERATION_RUNNING) return;
        // An operation also counts as done when the server answered with an error. The answer
        // callback runs before this state is set and tells the two apart through failed.
        finish(state == PA_OPERATION_DONE && !failed);
    }

    // Cancels the timer so that it cannot fire on a deleted request, and moves the answer and the
    // handler to locals, so that done can run after the deletion.
    void finish(bool answered) {
        if (timer_) connection_.cancelTimer(timer_);
        std::optional<Answer> result;
        if (answered) result = std::move(answer);
        auto done = std::move(done_);
        delete this;  // the library holds the operation until its callback returns
        done(std::move(result));
    }

    PulseConnection& connection_;
    AnswerHandler<Answer> done_;
    OperationPtr operation_;
    pa_time_event* timer_ = nullptr;
};

namespace {

// Ties a record type to the library's list call and its conversion, so that requestListLocked() is
// written once. A type without a specialization does not compile.
template <typename Record>
struct ListQuery;

template <>
struct ListQuery<SourceRecord> {
    using Info = pa_source_info;
    static constexpr auto start = &pa_context_get_source_info_list;
    static SourceRecord record(const Info& info) { return sourceRecord(info); }
};

template <>
struct ListQuery<SinkRecord> {
    using Info = pa_sink_info;
    static constexpr auto start = &pa_context_get_sink_info_list;
    static SinkRecord record(const Info& info) { return sinkRecord(info); }
};

}  // namespace

// Copies the strings, because the library's info is valid only during its callback; properties the
// server does not set become empty.
SourceRecord sourceRecord(const pa_source_info& info) {
    SourceRecord record;
    record.index = info.index;
    record.name = text(info.name);
    record.description = text(info.description);
    record.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    record.sampleSpec = info.sample_spec;
    record.channelMap = info.channel_map;
    record.driver = text(info.driver);
    record.masterDevice = text(pa_proplist_gets(info.proplist, "device.master_device"));
    // PulseAudio names the module as the driver; PipeWire groups the canceller's
    // nodes under "echo-cancel-...".
    record.linkGroup = text(pa_proplist_gets(info.proplist, "node.link-group"));
    // The driver may hold the words anywhere, as in "module-echo-cancel.c", while the link group
    // must begin with them. Monitors are excluded because the canceller's sink has one with the
    // same driver, and it carries playback, not the cleaned microphone.
    record.echoCancelled = !record.isMonitor && (record.driver.find("echo-cancel") != std::string::npos ||
                                                 record.linkGroup.rfind("echo-cancel", 0) == 0);
    return record;
}

SinkRecord sinkRecord(const pa_sink_info& info) {
    SinkRecord record{text(info.name), text(info.monitor_source_name), false};
    record.isDummy = record.name == "auto_null";
    return record;
}

ServerRecord serverRecord(const pa_server_info& info) {
    return {text(info.default_sink_name), text(info.default_source_name)};
}

void PulseConnection::requestServerInfo(AnswerHandler<ServerRecord> done) {
    Lock lock(*this);
    if (!isReady()) {
        done(std::nullopt);
        return;
    }
    auto* request = new Request<ServerRecord>(*this, std::move(done));
    request->start(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* into = static_cast<Request<ServerRecord>*>(userdata);
            if (info) {
                into->answer = serverRecord(*info);
            } else {
                into->failed = true;
            }
        },
        request));
}

template <typename Record>
void PulseConnection::requestList(AnswerHandler<std::vector<Record>> done) {
    Lock lock(*this);
    requestListLocked<Record>(std::move(done));
}

// The library calls back with eol 0 for each entry, then with a positive eol at the end or a
// negative one on failure. Two sinks give 0, 0, 1 and a vector of two; no sinks give an empty
// vector, which is not the same as no answer. Entries received before a failure are discarded.
template <typename Record>
void PulseConnection::requestListLocked(AnswerHandler<std::vector<Record>> done) {
    using Query = ListQuery<Record>;
    if (!isReady()) {
        done(std::nullopt);
        return;
    }
    auto* request = new Request<std::vector<Record>>(*this, std::move(done));
    request->start(Query::start(
        context_.get(),
        [](pa_context*, const typename Query::Info* info, int eol, void* userdata) {
            auto* into = static_cast<Request<std::vector<Record>>*>(userdata);
            if (eol < 0) into->failed = true;
            if (eol == 0 && info) into->answer.push_back(Query::record(*info));
        },
        request));
}

// The template bodies are in this file, so a record type used elsewhere must be instantiated here
// to link.
template void PulseConnection::requestList<SourceRecord>(AnswerHandler<std::vector<SourceRecord>>);
template void PulseConnection::requestList<SinkRecord>(AnswerHandler<std::vector<SinkRecord>>);
template void PulseConnection::requestListLocked<SinkRecord>(AnswerHandler<std::vector<SinkRecord>>);

void PulseConnection::requestLinkedSource(const std::string& linkGroup, AnswerHandler<std::uint32_t> done) {
    Lock lock(*this);
    if (!isReady()) {
        done(std::nullopt);
        return;
    }
    struct Linked {
        std::string group;
        std::uint32_t source = PA_INVALID_INDEX;
    };
    // The group travels with the request; the answer is the source found, if any.
    auto found = std::make_shared<Linked>(Linked{linkGroup});
    auto* request = new Request<std::shared_ptr<Linked>>(
        *this, [found, done = std::move(done)](std::optional<std::shared_ptr<Linked>> answered) {
            // An answer without a matching stream is passed on like a failed request: as none.
            if (!answered || found->source == PA_INVALID_INDEX) {
                done(std::nullopt);
            } else {
                done(found->source);
            }
        });
    // Set before start(), because the callback reads the group from it. The handler holds the same
    // object and reads the result there.
    request->answer = found;
    request->start(pa_context_get_source_output_info_list(
        context_.get(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* into = static_cast<Request<std::shared_ptr<Linked>>*>(userdata);
            // The whole list is walked; if several streams carry the group, the last one counts.
            if (eol == 0 && info && info->source != PA_INVALID_INDEX &&
                text(pa_proplist_gets(info->proplist, "node.link-group")) == into->answer->group) {
                into->answer->source = info->source;
            }
        },
        request));
}

runtime::Async<std::optional<ServerRecord>> PulseConnection::serverInfo() {
    std::function<void(AnswerHandler<ServerRecord>)> begin = [this](AnswerHandler<ServerRecord> done) {
        requestServerInfo(std::move(done));
    };
    return runtime::awaitCompletion<std::optional<ServerRecord>>(std::move(begin));
}

template <typename Record>
runtime::Async<std::optional<std::vector<Record>>> PulseConnection::list() {
    std::function<void(AnswerHandler<std::vector<Record>>)> begin = [this](AnswerHandler<std::vector<Record>> done) {
        requestList<Record>(std::move(done));
    };
    return runtime::awaitCompletion<std::optional<std::vector<Record>>>(std::move(begin));
}

template runtime::Async<std::optional<std::vector<SourceRecord>>> PulseConnection::list<SourceRecord>();
template runtime::Async<std::optional<std::vector<SinkRecord>>> PulseConnection::list<SinkRecord>();

// The arguments are taken by value, since the coroutine still uses sources after it was suspended
// and a caller's objects may be gone by then.
runtime::Async<std::string> PulseConnection::masterOf(SourceRecord filter, std::vector<SourceRecord> sources) {
    if (!filter.masterDevice.empty() || filter.linkGroup.empty()) co_return filter.masterDevice;
    std::function<void(AnswerHandler<std::uint32_t>)> begin = [this, group = filter.linkGroup](
                                                                  AnswerHandler<std::uint32_t> done) {
        requestLinkedSource(group, std::move(done));
    };
    const auto linked = co_await runtime::awaitCompletion<std::optional<std::uint32_t>>(std::move(begin));
    if (!linked) co_return std::string();
    // The index is looked up in the caller's list: 52 gives the name of the entry with index 52,
    // and a source that appeared after the list was taken gives an empty name.
    const auto master = std::find_if(sources.begin(), sources.end(),
                                     [&linked](const SourceRecord& source) { return source.index == *linked; });
    co_return master != sources.end() ? master->name : std::string();
}

}  // namespace brisvale::capture::pulse
