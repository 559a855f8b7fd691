#include "capture/pulse/PulseMicrophone.h"

#include "capture/voice/EchoCanceller.h"
#include "protocol/CaptureError.h"
#include "media/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <utility>

namespace brisvale::capture::pulse {

namespace {

// How long the server may take to set up a record stream.
constexpr std::uint64_t kStreamStartTimeoutMicroseconds = 5'000'000;

constexpr const char* kTapQueueLabel = "brisvale.tap";

// The microphone whose audio this thread is delivering, if any: a stop from
// inside its tap cannot wait for that delivery to end.
thread_local const void* deliveringFor = nullptr;

class Delivering {
public:
    explicit Delivering(const void* microphone) : previous_(deliveringFor) { deliveringFor = microphone; }
    ~Delivering() { deliveringFor = previous_; }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;

private:
    const void* previous_;
};

std::string text(const char* value) { return value ? value : ""; }

// A filter source of the server's echo canceller that reads from the given source.
bool isEchoCancellerOf(const SourceRecord& candidate, const std::string& master) {
    return !candidate.isMonitor && candidate.masterDevice == master &&
           candidate.driver.find("echo-cancel") != std::string::npos;
}

struct Choice {
    const SourceRecord* source = nullptr;  // none: the wanted source is missing or only a monitor
    bool echoCancelled = false;
};

// The source to record for the wanted name: the name itself, or its echo
// canceller when one is wanted and offered.
Choice choose(const std::vector<SourceRecord>& sources, const std::string& wanted, bool echoWanted) {
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&wanted](const SourceRecord& source) { return source.name == wanted; });
    // A machine without a microphone has only monitors of its outputs; recording
    // one of those would pass the computer's own sound off as the user's voice.
    if (found == sources.end() || found->isMonitor) return {};
    if (echoWanted && !found->echoCancelled) {
        const auto filter = std::find_if(sources.begin(), sources.end(), [&wanted](const SourceRecord& source) {
            return isEchoCancellerOf(source, wanted);
        });
        if (filter != sources.end()) return {&*filter, true};
    }
    return {&*found, found->echoCancelled};
}

}  // namespace

PulseMicrophone::PulseMicrophone(std::shared_ptr<PulseConnection> connection, runtime::Scheduler& scheduler)
    : connection_(std::move(connection)), scheduler_(scheduler), self_(std::make_shared<PulseMicrophone*>(this)) {}

PulseMicrophone::~PulseMicrophone() {
    stop();
    PulseConnection::Lock lock(*connection_);
    self_.reset();
}

bool PulseMicrophone::setVoiceProcessingEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    voiceProcessingWanted_ = enabled;
    resolved_.reset();
    return true;
}

bool PulseMicrophone::isVoiceProcessingEnabled() const {
    std::lock_guard lock(mutex_);
    return (resolved_ && resolved_->echoCancelled) || echoCancelling_;
}

void PulseMicrophone::selectDevice(const InputDevice& device) {
    {
        std::lock_guard lock(mutex_);
        selected_ = device;
        resolved_.reset();
    }
    resolve();
}

std::optional<media::AudioFormat> PulseMicrophone::outputFormat() {
    const Resolved resolved = resolve();
    return media::AudioFormat::standard(resolved.sampleSpec.rate, resolved.sampleSpec.channels);
}

PulseMicrophone::Resolved PulseMicrophone::resolve() {
    std::optional<InputDevice> selected;
    bool echoWanted = false;
    {
        std::lock_guard lock(mutex_);
        if (resolved_) return *resolved_;
        selected = selected_;
        echoWanted = voiceProcessingWanted_;
    }
    const auto connected = connection_->connectAndWait();
    if (connected.outcome != PulseConnection::Outcome::Ready) throw PlatformError(connected.description);

    std::string wanted;
    if (selected) {
        wanted = selected->uid;
    } else {
        const auto server = connection_->serverInfo();
        if (!server) throw PlatformError(connection_->lastFailureDescription());
        wanted = server->defaultSourceName;
    }
    const auto sources = connection_->sources();
    if (!sources) throw PlatformError(connection_->lastFailureDescription());
    const Choice chosen = choose(*sources, wanted, echoWanted);
    if (!chosen.source) {
        const bool listed = std::any_of(sources->begin(), sources->end(),
                                        [&wanted](const SourceRecord& source) { return source.name == wanted; });
        throw InputSourceError(selected && !listed ? InputSourceError::Reason::DeviceGone
                                                   : InputSourceError::Reason::NotAMicrophone,
                               pa_strerror(PA_ERR_NOENTITY));
    }
    Resolved resolved{chosen.source->name, chosen.source->sampleSpec, chosen.source->channelMap, chosen.echoCancelled};
    resolved.sampleSpec.format = PA_SAMPLE_FLOAT32LE;

    std::lock_guard lock(mutex_);
    resolved_ = resolved;
    return resolved;
}

void PulseMicrophone::installTap(std::uint32_t bufferFrames, const media::AudioFormat& format, TapBlock block) {
    std::lock_guard lock(mutex_);
    tapFrames_ = bufferFrames > 0 ? bufferFrames : 1024;
    tapFormat_ = format;
    tap_ = std::make_shared<TapBlock>(std::move(block));
}

void PulseMicrophone::setOverrunHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    overrun_ = std::move(handler);
}

void PulseMicrophone::removeTap() {
    std::lock_guard lock(mutex_);
    tap_.reset();
}

StreamPtr PulseMicrophone::openStream(const std::string& sourceName) {
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Microphone");
    // Asks a filter-aware server for its echo canceller on this stream.
    if (echoWanted_) pa_proplist_sets(properties.get(), PA_PROP_FILTER_WANT, "echo-cancel");
    // A source with more channels than the run's format is mixed down without
    // PipeWire's summing (PulseAudio keeps the level by itself).
    pa_proplist_sets(properties.get(), "channelmix.normalize", "true");
    StreamPtr stream(pa_stream_new_with_proplist(connection_->context(), "Microphone", &recording_->sampleSpec,
                                                 &recording_->channelMap, properties.get()));
    if (!stream) return nullptr;
    pa_stream_set_state_callback(
        stream.get(), [](pa_stream* changed, void* self) { static_cast<PulseMicrophone*>(self)->onStateChange(changed); },
        this);
    pa_stream_set_read_callback(
        stream.get(), [](pa_stream* readable, std::size_t, void* self) { static_cast<PulseMicrophone*>(self)->onRead(readable); },
        this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's defaults
    // One tap buffer at a time (about 43 ms at 24 kHz): the tap waits for that
    // much anyway, and the server wakes us no more often than needed.
    std::uint32_t tapFrames = 1024;
    {
        std::lock_guard lock(mutex_);
        tapFrames = tapFrames_;
    }
    attributes.fragsize = static_cast<std::uint32_t>(tapFrames * pa_frame_size(&recording_->sampleSpec));
    // Room on the server for a helper that is not scheduled for a while (the
    // server may hold less: PulseAudio keeps at most 4 MB).
    attributes.maxlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kServerBufferSeconds * PA_USEC_PER_SEC), &recording_->sampleSpec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream.get(), sourceName.c_str(), &attributes, flags) < 0) return nullptr;
    return stream;
}

void PulseMicrophone::start() {
    Resolved resolved = resolve();
    // Sets the recorded format (the tap's) in resolved.
    if (!startRecording(resolved)) return;  // already running
    bool echoWanted = false;
    {
        std::lock_guard lock(mutex_);
        echoWanted = voiceProcessingWanted_;
    }
    // A source that the server cancels echo on already is not processed twice.
    if (!echoWanted || resolved.echoCancelled) return;
    const bool cancelling = startEchoCancellation(resolved);
    std::lock_guard lock(mutex_);
    echoCancelling_ = cancelling;
}

bool PulseMicrophone::startEchoCancellation(const Resolved& resolved) {
    // What the user hears: the default sink, unless there is none (or only
    // PipeWire's stand-in for none).
    const auto server = connection_->serverInfo();
    const auto sinks = connection_->sinks();
    if (!server || !sinks) return false;
    const auto sink = std::find_if(sinks->begin(), sinks->end(), [&server](const SinkRecord& candidate) {
        return candidate.name == server->defaultSinkName && !candidate.isDummy && !candidate.monitorSourceName.empty();
    });
    if (sink == sinks->end()) return false;
    // A sink whose monitor the microphone itself records (a virtual device
    // chain) plays the user's own voice: cancelling it would silence the user.
    if (const auto sources = connection_->sources()) {
        const auto recorded = std::find_if(sources->begin(), sources->end(), [&resolved](const SourceRecord& source) {
            return source.name == resolved.sourceName;
        });
        if (recorded != sources->end() && connection_->masterOf(*recorded, *sources) == sink->monitorSourceName) {
            return false;
        }
    }

    std::shared_ptr<voice::EchoCanceller> canceller;
    try {
        canceller = std::make_shared<voice::EchoCanceller>(static_cast<int>(resolved.sampleSpec.rate),
                                                           resolved.sampleSpec.channels);
    } catch (const PlatformError&) {
        return false;  // a rate or layout the library cannot process: the audio goes on as heard
    }
    std::shared_ptr<runtime::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = tapQueue_;
    }
    if (!queue) return false;
    auto reference = std::make_unique<PulseSystemAudioStream>(
        connection_, scheduler_, Display{sink->name, sink->monitorSourceName},
        SystemAudioConfiguration{static_cast<double>(resolved.sampleSpec.rate), 1}, nullptr);
    reference->addAudioOutput(queue, [this](const media::SampleBuffer& played) {
        if (canceller_) {
            canceller_->analyzePlayed(std::span(reinterpret_cast<const float*>(played.data.data()),
                                                played.data.size() / sizeof(float)));
        }
    });
    auto started = std::make_shared<std::promise<std::optional<std::string>>>();
    reference->beginStart([started](std::optional<std::string> failure) { started->set_value(std::move(failure)); });
    if (!started->get_future().get()) {
        std::lock_guard lock(mutex_);
        // Unless a stop came while the reference started, the canceller is the
        // tap queue's from now on (the microphone's audio queued before it goes
        // on as heard). Posting only queues the work: nothing runs under the lock.
        if (tapQueue_ == queue) {
            queue->post([this, canceller] { canceller_ = canceller; });
            playedReference_ = std::move(reference);
            return true;
        }
    }
    // Nothing more of the reference reaches the queue once it is halted; what
    // it handed over already runs before this barrier.
    reference->halt();
    auto drained = std::make_shared<std::promise<void>>();
    queue->post([drained] { drained->set_value(); });
    drained->get_future().wait();
    return false;
}

bool PulseMicrophone::startRecording(Resolved& resolved) {
    std::optional<InputDevice> selected;
    bool echoWanted = false;
    auto queue = scheduler_.makeSerialQueue(kTapQueueLabel);
    {
        std::lock_guard lock(mutex_);
        if (tapQueue_) return false;
        selected = selected_;
        echoWanted = voiceProcessingWanted_;
        // The tap's rate and channels, as 16-bit samples: the server converts.
        if (tapFormat_ && tapFormat_->sampleRate > 0 && tapFormat_->channels > 0) {
            resolved.sampleSpec.rate = static_cast<std::uint32_t>(std::lround(tapFormat_->sampleRate));
            if (resolved.sampleSpec.channels != tapFormat_->channels) {
                resolved.sampleSpec.channels = static_cast<std::uint8_t>(tapFormat_->channels);
                pa_channel_map_init_auto(&resolved.channelMap, resolved.sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
            }
        }
        resolved.sampleSpec.format = PA_SAMPLE_S16LE;
        overrunReported_ = false;
        pending_.clear();
        pending_.setLimit(static_cast<std::size_t>(kMaxQueuedSeconds * resolved.sampleSpec.rate) *
                          resolved.sampleSpec.channels);
        deliveryPosted_ = false;
        runChannels_ = resolved.sampleSpec.channels;
        runFrames_ = tapFrames_;
        runFormat_ = media::AudioFormat::standard(resolved.sampleSpec.rate, resolved.sampleSpec.channels);
        staged_.clear();
        tapQueue_ = std::move(queue);
    }

    PulseConnection::Lock lock(*connection_);
    stopRequested_ = false;
    auto fail = [this](const std::string& description) {
        stream_.reset();
        throw PlatformError(description);
    };
    if (!connection_->isReady()) fail(connection_->failureDescription());

    recording_ = resolved;
    wantedDevice_ = selected ? std::optional<std::string>(selected->uid) : std::nullopt;
    echoWanted_ = echoWanted;
    stream_ = openStream(resolved.sourceName);
    if (!stream_) fail(connection_->errorDescription());
    streamSource_ = resolved.sourceName;

    bool timedOut = false;
    pa_time_event* timer = connection_->startTimer(kStreamStartTimeoutMicroseconds, [this, &timedOut] {
        timedOut = true;
        connection_->signal();
    });
    // A stop while the server sets up the stream releases it and ends the wait.
    while (!timedOut && stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_CREATING) connection_->wait();
    if (!timedOut) connection_->cancelTimer(timer);
    if (stopRequested_ || !stream_) fail(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
        fail(timedOut ? pa_strerror(PA_ERR_TIMEOUT) : connection_->errorDescription());
    }
    following_ = true;
    observer_ = connection_->addObserver([this](PulseConnection::Change change) { onChange(change); });
    return true;
}

void PulseMicrophone::onStateChange(pa_stream* stream) {
    connection_->signal();  // start() may be waiting
    if (!following_ || stream != stream_.get()) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The source went away: no audio (the meter shows it) until it, or
        // another default, is there again.
        stream_.reset();
        streamSource_.clear();
    }
}

void PulseMicrophone::onChange(PulseConnection::Change change) {
    if (!following_) return;
    switch (change) {
        case PulseConnection::Change::Lost:
            stream_.reset();
            streamSource_.clear();
            if (query_) pa_operation_cancel(query_.get());
            query_.reset();
            reconnectLater();
            break;
        case PulseConnection::Change::Connected:
        case PulseConnection::Change::Server:
        case PulseConnection::Change::Source:
            refresh();
            break;
        case PulseConnection::Change::Sink:
            break;
    }
}

void PulseMicrophone::reconnectLater() {
    if (retryTimer_ || !following_) return;
    retryTimer_ = connection_->startTimer(kReconnectMicroseconds, [this] {
        retryTimer_ = nullptr;
        if (!following_) return;
        // Never starts a server: the connection is made without autospawn. Once
        // ready, the connection's "Connected" makes the stream again.
        connection_->connectLocked([weak = std::weak_ptr<PulseMicrophone*>(self_)](const PulseConnection::ConnectResult& result) {
            const auto self = weak.lock();
            if (self && result.outcome != PulseConnection::Outcome::Ready) (*self)->reconnectLater();
        });
    });
}

void PulseMicrophone::refresh() {
    if (!following_ || !connection_->isReady()) return;
    if (query_) pa_operation_cancel(query_.get());
    query_.reset(pa_context_get_server_info(
        connection_->context(),
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<PulseMicrophone*>(userdata);
            if (!info || !self->following_) return;
            self->listedDefault_ = text(info->default_source_name);
            self->listed_.clear();
            self->query_.reset(pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* source, int eol, void* microphone) {
                    auto* listing = static_cast<PulseMicrophone*>(microphone);
                    if (eol == 0 && source) {
                        listing->listed_.push_back(sourceRecord(*source));
                    } else if (eol > 0) {
                        listing->follow(listing->listed_, listing->listedDefault_);
                    }
                },
                self));
        },
        this));
}

void PulseMicrophone::follow(const std::vector<SourceRecord>& sources, const std::string& defaultSource) {
    if (!following_) return;
    const std::string wanted = wantedDevice_ ? *wantedDevice_ : defaultSource;
    const Choice chosen = choose(sources, wanted, echoWanted_);
    if (!chosen.source) {
        // The default is now only a monitor, or the chosen device is gone: no
        // audio rather than the wrong audio.
        stream_.reset();
        streamSource_.clear();
        return;
    }
    if (stream_ && streamSource_ == chosen.source->name) return;
    stream_ = openStream(chosen.source->name);
    streamSource_ = stream_ ? chosen.source->name : std::string();
}

void PulseMicrophone::onRead(pa_stream* stream) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        std::vector<std::int16_t> samples;
        if (data && stream == stream_.get()) {  // no data with a size is a hole: nothing was recorded there
            samples.resize(bytes / sizeof(std::int16_t));
            std::memcpy(samples.data(), data, samples.size() * sizeof(std::int16_t));
        }
        pa_stream_drop(stream);
        if (samples.empty()) continue;
        std::shared_ptr<runtime::Queue> queue;
        std::function<void()> overrun;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.push(std::move(samples)) && !overrunReported_) {
                overrunReported_ = true;
                overrun = overrun_;
            }
            if (tapQueue_ && !deliveryPosted_) {
                deliveryPosted_ = true;
                queue = tapQueue_;
            }
        }
        if (overrun) overrun();
        if (queue) {
            queue->post([this] {
                const Delivering delivering(this);
                deliverPending();
            });
        }
    }
}

void PulseMicrophone::deliverPending() {
    for (;;) {
        std::vector<std::int16_t> chunk;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                deliveryPosted_ = false;
                return;
            }
            chunk = *pending_.pop();
        }
        if (canceller_) chunk = canceller_->process(std::span<const std::int16_t>(chunk));
        staged_.insert(staged_.end(), chunk.begin(), chunk.end());
        while (staged_.size() >= std::size_t{runFrames_} * runChannels_) deliverStaged(runFrames_);
    }
}

void PulseMicrophone::deliverStaged(std::uint32_t count) {
    const std::uint32_t channels = runChannels_;
    std::shared_ptr<TapBlock> tap;
    {
        std::lock_guard lock(mutex_);
        tap = tap_;
    }
    auto buffer = runFormat_ ? media::PcmBuffer::make(*runFormat_, count) : nullptr;
    if (buffer) {
        buffer->setFrameLength(count);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            float* out = buffer->floatChannelData(channel);
            if (!out) continue;
            for (std::uint32_t frame = 0; frame < count; ++frame) {
                out[frame] = static_cast<float>(staged_[std::size_t{frame} * channels + channel]) * (1.0f / 32768.0f);
            }
        }
        if (tap && *tap) (*tap)(*buffer);
    }
    staged_.erase(staged_.begin(), staged_.begin() + std::ptrdiff_t{count} * channels);
}

void PulseMicrophone::finishDelivery() {
    deliverPending();
    if (canceller_) {
        const auto rest = canceller_->flushInt16();
        staged_.insert(staged_.end(), rest.begin(), rest.end());
        canceller_.reset();
    }
    // What is left at the end is shorter than one buffer; it is still audio that was captured.
    if (const auto rest = static_cast<std::uint32_t>(staged_.size() / runChannels_); rest > 0) deliverStaged(rest);
    staged_.clear();
}

void PulseMicrophone::stop() {
    {
        PulseConnection::Lock lock(*connection_);
        following_ = false;
        stopRequested_ = true;
        if (observer_) connection_->removeObserver(observer_);
        observer_ = 0;
        if (query_) pa_operation_cancel(query_.get());
        query_.reset();
        if (retryTimer_) connection_->cancelTimer(retryTimer_);
        retryTimer_ = nullptr;
        stream_.reset();
        streamSource_.clear();
        connection_->signal();
    }
    PulseSystemAudioStream* reference = nullptr;
    {
        std::lock_guard lock(mutex_);
        reference = playedReference_.get();
        echoCancelling_ = false;
    }
    if (reference) reference->halt();
    // The run ends with the delivery of what was captured. From inside the tap
    // that delivery cannot be awaited: it ends after the tap returns, and the
    // queue stays until a stop from elsewhere (at the latest the destructor's).
    const bool insideTap = deliveringFor == this;
    std::shared_ptr<runtime::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = insideTap ? tapQueue_ : std::exchange(tapQueue_, nullptr);
    }
    if (!queue) return;
    auto delivered = std::make_shared<std::promise<void>>();
    queue->post([this, delivered] {
        {
            const Delivering delivering(this);
            finishDelivery();
        }
        delivered->set_value();
    });
    if (insideTap) return;
    delivered->get_future().wait();
    // Nothing of the reference is left on the queue now.
    std::unique_ptr<PulseSystemAudioStream> finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(playedReference_);
    }
    // The queue is released here with nothing left on it.
}

}  // namespace brisvale::capture::pulse
