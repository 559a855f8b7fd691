#include "capture/pulse/PulseConnection.h"

#include <algorithm>

namespace brisvale::capture::pulse {

void ContextDeleter::operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void StreamDeleter::operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

PulseConnection::PulseConnection() : mainloop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(mainloop_.get(), "brisvale.pulse");
    pa_threaded_mainloop_start(mainloop_.get());
}

PulseConnection::~PulseConnection() {
    std::vector<ConnectHandler> abandoned;
    {
        Lock lock(*this);
        for (auto& timer : timers_) pa_threaded_mainloop_get_api(mainloop_.get())->time_free(timer.first);
        timers_.clear();
        observers_.clear();
        subscribing_.reset();
        context_.reset();
        connecting_ = false;
        abandoned.swap(waiting_);
        for (auto& handler : abandoned) handler({Outcome::Failed, pa_strerror(PA_ERR_CONNECTIONTERMINATED)});
    }
    pa_threaded_mainloop_stop(mainloop_.get());
}

bool PulseConnection::isReady() const {
    return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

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

void PulseConnection::connect(ConnectHandler done) {
    Lock lock(*this);
    connectLocked(std::move(done));
}

void PulseConnection::connectLocked(ConnectHandler done) {
    if (isReady()) {
        done({Outcome::Ready, {}});
        return;
    }
    waiting_.push_back(std::move(done));
    if (connecting_) return;

    connecting_ = true;
    subscribing_.reset();
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(mainloop_.get()), "brisvale-audio"));
    if (!context_) {
        finishConnect({Outcome::Failed, pa_strerror(PA_ERR_INTERNAL)});
        return;
    }
    pa_context_set_state_callback(
        context_.get(), [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->onStateChange(); }, this);
    // Never auto-spawn: a capture helper must not start an audio server for the user.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        finishConnect({Outcome::Failed, errorDescription()});
        return;
    }
    connectTimer_ = startTimer(kConnectTimeoutMicroseconds, [this] {
        connectTimer_ = nullptr;
        if (!connecting_) return;
        context_.reset();
        failure_ = pa_strerror(PA_ERR_TIMEOUT);
        finishConnect({Outcome::Failed, failure_});
    });
}

PulseConnection::ConnectResult PulseConnection::connectAndWait() {
    std::optional<ConnectResult> result;
    Lock lock(*this);
    connect([this, &result](const ConnectResult& outcome) {
        result = outcome;
        signal();
    });
    while (!result) wait();
    return *result;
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
            if (connecting_) finishConnect({Outcome::Ready, {}});
            notify(Change::Connected);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const int error = pa_context_errno(context_.get());
            failure_ = errorDescription();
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
    signal();
}

void PulseConnection::onSubscription(pa_subscription_event_type_t event) {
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

void PulseConnection::notify(Change change) {
    // An observer may add or remove observers: call a copy.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) {
        const bool stillThere = std::any_of(observers_.begin(), observers_.end(),
                                            [id = id](const auto& entry) { return entry.first == id; });
        if (stillThere) observer(change);
    }
}

int PulseConnection::addObserver(Observer observer) {
    const int id = ++nextObserver_;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void PulseConnection::removeObserver(int id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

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

bool PulseConnection::waitFor(pa_operation* operation) {
    // A server may take the connection and then never answer: the wait ends
    // after the same time a connection attempt may take.
    bool timedOut = false;
    pa_time_event* timer = startTimer(kRequestTimeoutMicroseconds, [this, &timedOut] {
        timedOut = true;
        signal();
    });
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !timedOut) wait();
    if (!timedOut) cancelTimer(timer);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        // Cancelled, the operation calls back no more into the waiter's frame.
        pa_operation_cancel(operation);
        failure_ = pa_strerror(PA_ERR_TIMEOUT);
        return false;
    }
    return pa_operation_get_state(operation) == PA_OPERATION_DONE;
}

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

void PulseConnection::cancelTimer(pa_time_event* event) {
    auto found = std::find_if(timers_.begin(), timers_.end(), [event](const auto& entry) { return entry.first == event; });
    if (found == timers_.end()) return;
    timers_.erase(found);
    pa_threaded_mainloop_get_api(mainloop_.get())->time_free(event);
}

namespace {

std::string text(const char* value) { return value ? value : ""; }

template <typename Record>
struct Collected {
    PulseConnection* connection = nullptr;
    std::vector<Record> records;
    bool failed = false;
};

}  // namespace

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
    record.echoCancelled = !record.isMonitor && (record.driver.find("echo-cancel") != std::string::npos ||
                                                 record.linkGroup.rfind("echo-cancel", 0) == 0);
    return record;
}

SinkRecord sinkRecord(const pa_sink_info& info) {
    SinkRecord record{text(info.name), text(info.monitor_source_name), false};
    record.isDummy = record.name == "auto_null";
    return record;
}

std::optional<ServerRecord> PulseConnection::serverInfo() {
    Lock lock(*this);
    if (!isReady()) return std::nullopt;
    struct Answer {
        PulseConnection* connection;
        std::optional<ServerRecord> record;
    } answer{this, std::nullopt};
    OperationPtr operation(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* reply = static_cast<Answer*>(userdata);
            if (info) reply->record = ServerRecord{text(info->default_sink_name), text(info->default_source_name)};
            reply->connection->signal();
        },
        &answer));
    if (!operation || !waitFor(operation.get())) return std::nullopt;
    return answer.record;
}

std::optional<std::vector<SourceRecord>> PulseConnection::sources() {
    Lock lock(*this);
    if (!isReady()) return std::nullopt;
    Collected<SourceRecord> collected{this, {}, false};
    OperationPtr operation(pa_context_get_source_info_list(
        context_.get(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* into = static_cast<Collected<SourceRecord>*>(userdata);
            if (eol < 0) into->failed = true;
            if (eol == 0 && info) into->records.push_back(sourceRecord(*info));
            into->connection->signal();
        },
        &collected));
    if (!operation || !waitFor(operation.get()) || collected.failed) return std::nullopt;
    return std::move(collected.records);
}

std::string PulseConnection::masterOf(const SourceRecord& filter, const std::vector<SourceRecord>& sources) {
    if (!filter.masterDevice.empty() || filter.linkGroup.empty()) return filter.masterDevice;
    Lock lock(*this);
    if (!isReady()) return {};
    struct Answer {
        PulseConnection* connection;
        const std::string& group;
        std::uint32_t source = PA_INVALID_INDEX;
    } answer{this, filter.linkGroup};
    OperationPtr operation(pa_context_get_source_output_info_list(
        context_.get(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* reply = static_cast<Answer*>(userdata);
            if (eol == 0 && info && info->source != PA_INVALID_INDEX &&
                text(pa_proplist_gets(info->proplist, "node.link-group")) == reply->group) {
                reply->source = info->source;
            }
            reply->connection->signal();
        },
        &answer));
    if (!operation || !waitFor(operation.get()) || answer.source == PA_INVALID_INDEX) return {};
    const auto master = std::find_if(sources.begin(), sources.end(),
                                     [&answer](const SourceRecord& source) { return source.index == answer.source; });
    return master != sources.end() ? master->name : std::string();
}

std::optional<std::vector<SinkRecord>> PulseConnection::sinks() {
    Lock lock(*this);
    if (!isReady()) return std::nullopt;
    Collected<SinkRecord> collected{this, {}, false};
    OperationPtr operation(pa_context_get_sink_info_list(
        context_.get(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* into = static_cast<Collected<SinkRecord>*>(userdata);
            if (eol < 0) into->failed = true;
            if (eol == 0 && info) into->records.push_back(sinkRecord(*info));
            into->connection->signal();
        },
        &collected));
    if (!operation || !waitFor(operation.get()) || collected.failed) return std::nullopt;
    return std::move(collected.records);
}

}  // namespace brisvale::capture::pulse
