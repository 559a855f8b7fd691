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
// canceller when one is wanted and offered (linkedCanceller: one known to read
// from it, though it names no master).
Choice choose(const std::vector<SourceRecord>& sources, const std::string& wanted, bool echoWanted,
              const std::string& linkedCanceller = {}) {
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&wanted](const SourceRecord& source) { return source.name == wanted; });
    // A machine without a microphone has only monitors of its outputs; recording
    // one of those would pass the computer's own sound off as the user's voice.
    if (found == sources.end() || found->isMonitor) return {};
    if (echoWanted && !found->echoCancelled) {
        const auto filter = std::find_if(sources.begin(), sources.end(), [&](const SourceRecord& source) {
            return isEchoCancellerOf(source, wanted) ||
                   (!linkedCanceller.empty() && source.name == linkedCanceller && source.echoCancelled);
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

runtime::Async<> PulseMicrophone::selectDevice(InputDevice device) {
    {
        std::lock_guard lock(mutex_);
        selected_ = device;
        resolved_.reset();
    }
    co_await resolve();
}

runtime::Async<std::optional<media::AudioFormat>> PulseMicrophone::outputFormat() {
    const Resolved resolved = co_await resolve();
    co_return media::AudioFormat::standard(resolved.sampleSpec.rate, resolved.sampleSpec.channels);
}

// GCC 12 takes the coroutine frame's release, through Asio's own operator
// delete, for a mismatch with the aligned allocation of its operator new
// (GCC bug 109224) when it inlines both, from here to startEchoCancellation().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Async<PulseMicrophone::Resolved> PulseMicrophone::resolve() {
    std::optional<InputDevice> selected;
    bool echoWanted = false;
    {
        std::lock_guard lock(mutex_);
        if (resolved_) co_return *resolved_;
        selected = selected_;
        echoWanted = voiceProcessingWanted_;
    }
    const auto connected = co_await connection_->connect();
    if (connected.outcome != PulseConnection::Outcome::Ready) throw PlatformError(connected.description);

    std::string wanted;
    if (selected) {
        wanted = selected->uid;
    } else {
        const auto server = co_await connection_->serverInfo();
        if (!server) throw PlatformError(connection_->lastFailureDescription());
        wanted = server->defaultSourceName;
    }
    const auto sources = co_await connection_->sources();
    if (!sources) throw PlatformError(connection_->lastFailureDescription());
    Choice chosen = choose(*sources, wanted, echoWanted);
    std::string linkedCanceller;
    if (chosen.source && echoWanted && !chosen.echoCancelled) {
        // PipeWire's canceller names no master: the stream feeding it tells.
        for (const auto& candidate : *sources) {
            if (!candidate.echoCancelled || candidate.isMonitor || !candidate.masterDevice.empty() ||
                candidate.linkGroup.empty()) {
                continue;
            }
            if (co_await connection_->masterOf(candidate, *sources) == wanted) {
                chosen = {&candidate, true};
                linkedCanceller = candidate.name;
                break;
            }
        }
    }
    if (!chosen.source) {
        const bool listed = std::any_of(sources->begin(), sources->end(),
                                        [&wanted](const SourceRecord& source) { return source.name == wanted; });
        throw InputSourceError(selected && !listed ? InputSourceError::Reason::DeviceGone
                                                   : InputSourceError::Reason::NotAMicrophone,
                               pa_strerror(PA_ERR_NOENTITY));
    }
    Resolved resolved{chosen.source->name, chosen.source->sampleSpec, chosen.source->channelMap, chosen.echoCancelled,
                      linkedCanceller, linkedCanceller.empty() ? std::string() : wanted};
    resolved.sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    {
        std::lock_guard lock(mutex_);
        resolved_ = resolved;
    }
    co_return resolved;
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

std::unique_ptr<PulseRecordStream> PulseMicrophone::openStream(const std::string& sourceName) {
    PulseRecordStream::Settings settings;
    settings.name = "Microphone";
    settings.sampleSpec = recording_->sampleSpec;
    settings.channelMap = recording_->channelMap;
    settings.wantEchoCancel = echoWanted_;
    // One tap buffer at a time (about 43 ms at 24 kHz): the tap waits for that
    // much anyway, and the server wakes us no more often than needed.
    std::uint32_t tapFrames = 1024;
    {
        std::lock_guard lock(mutex_);
        tapFrames = tapFrames_;
    }
    if (cancellerFragmentFrames_ > 0) tapFrames = cancellerFragmentFrames_;
    settings.fragmentBytes = tapFrames * pa_frame_size(&recording_->sampleSpec);
    // Room on the server for a helper that is not scheduled for a while (the
    // server may hold less: PulseAudio keeps at most 4 MB).
    settings.serverBufferBytes =
        pa_usec_to_bytes(static_cast<pa_usec_t>(kServerBufferSeconds * PA_USEC_PER_SEC), &recording_->sampleSpec);
    return PulseRecordStream::open(*connection_, sourceName, settings, *this);
}

runtime::Async<> PulseMicrophone::start() {
    Resolved resolved = co_await resolve();
    // The recorded format is the tap's.
    const auto recorded = co_await startRecording(resolved);
    if (!recorded) co_return;  // already running, or stopped since it ran
    bool echoWanted = false;
    {
        std::lock_guard lock(mutex_);
        echoWanted = voiceProcessingWanted_;
    }
    // A source that cancels echo already is not processed twice.
    if (!echoWanted || recorded->echoCancelled) co_return;
    const bool cancelling = co_await startEchoCancellation(*recorded);
    std::lock_guard lock(mutex_);
    echoCancelling_ = cancelling;
}

runtime::Async<bool> PulseMicrophone::startEchoCancellation(Resolved resolved) {
    // What the user hears: the default sink, unless there is none (or only
    // PipeWire's stand-in for none).
    const auto server = co_await connection_->serverInfo();
    const auto sinks = co_await connection_->sinks();
    if (!server || !sinks) co_return false;
    const auto sink = std::find_if(sinks->begin(), sinks->end(), [&server](const SinkRecord& candidate) {
        return candidate.name == server->defaultSinkName && !candidate.isDummy && !candidate.monitorSourceName.empty();
    });
    if (sink == sinks->end()) co_return false;
    // A sink whose monitor the microphone itself records (a virtual device
    // chain) plays the user's own voice: cancelling it would silence the user.
    if (const auto sources = co_await connection_->sources()) {
        const auto recorded = std::find_if(sources->begin(), sources->end(), [&resolved](const SourceRecord& source) {
            return source.name == resolved.sourceName;
        });
        if (recorded != sources->end() &&
            co_await connection_->masterOf(*recorded, *sources) == sink->monitorSourceName) {
            co_return false;
        }
    }

    // What plays is recorded at the rate the canceller analyses it (16 kHz
    // mono): the server converts it as it converts the microphone's audio, and
    // the library resamples nothing of it.
    const int rate = static_cast<int>(resolved.sampleSpec.rate);
    const int playedRate = voice::EchoCanceller::analysisRate(rate);
    std::shared_ptr<voice::EchoCanceller> canceller;
    try {
        canceller = std::make_shared<voice::EchoCanceller>(rate, resolved.sampleSpec.channels,
                                                           voice::VoiceProcessingSettings{}, playedRate);
    } catch (const PlatformError&) {
        co_return false;  // a rate or layout the library cannot process: the audio goes on as heard
    }
    std::shared_ptr<runtime::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = tapQueue_;
    }
    if (!queue) co_return false;
    auto reference = std::make_shared<PulseSystemAudioStream>(
        connection_, scheduler_, Display{sink->name, sink->monitorSourceName},
        SystemAudioConfiguration{static_cast<double>(playedRate), 1, kCancellerBufferSeconds}, nullptr);
    reference->addAudioOutput(queue, [this](const media::SampleBuffer& played) {
        playedArrived(std::span(reinterpret_cast<const float*>(played.data.data()), played.data.size() / sizeof(float)));
    });
    // What plays is recorded again after the server restarted, or on another
    // output once the last one went: the echo path is new, and so is the
    // canceller that learns it.
    reference->followServerRestarts([this, rate, channels = resolved.sampleSpec.channels, playedRate] {
        const Delivering delivering(this);
        startCancellerOver(rate, channels, playedRate);
    });
    bool started = true;
    try {
        co_await reference->startCapture();
    } catch (const PlatformError&) {
        started = false;
    }
    if (started) {
        std::lock_guard lock(mutex_);
        // Unless a stop came while the reference started, the canceller is the
        // tap queue's from now on (the microphone's audio queued before it goes
        // on as heard). Posting only queues the work: nothing runs under the lock.
        if (tapQueue_ == queue) {
            queue->post([this, canceller] { installCanceller(canceller); });
            playedReference_ = std::move(reference);
        }
    }
    if (!reference) {
        // The canceller gives out whole 10 ms frames and keeps the rest for the
        // next delivery: with deliveries of one tap buffer (1024 frames), a tap
        // buffer mostly waited for the next delivery (about 43 ms more, on
        // PipeWire, which delivers exactly the fragment asked for). Deliveries
        // of four canceller frames (kCancellerBufferSeconds) complete a tap
        // buffer at most 40 ms late.
        PulseConnection::Lock lock(*connection_);
        cancellerFragmentFrames_ = static_cast<std::uint32_t>(std::lround(kCancellerBufferSeconds * rate));
        if (stream_ && recording_) {
            stream_->setFragmentBytes(std::size_t{cancellerFragmentFrames_} * pa_frame_size(&recording_->sampleSpec));
        }
        co_return true;
    }
    // Nothing more of the reference reaches the queue once it is halted; what
    // it handed over already runs before this barrier.
    reference->halt();
    std::function<void(std::function<void(bool)>)> barrier = [queue](std::function<void(bool)> done) {
        queue->post([done = std::move(done)] { done(true); });
    };
    co_await runtime::awaitCompletion<bool>(std::move(barrier));
    co_return false;
}
#pragma GCC diagnostic pop

runtime::Async<std::optional<PulseMicrophone::Resolved>> PulseMicrophone::startRecording(Resolved resolved) {
    std::optional<InputDevice> selected;
    bool echoWanted = false;
    auto queue = scheduler_.makeSerialQueue(kTapQueueLabel);
    {
        std::lock_guard lock(mutex_);
        if (tapQueue_) co_return std::nullopt;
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
        tapBuffer_.reset();
        tapQueue_ = std::move(queue);
        stopDelivered_ = {};
    }

    std::function<void(PulseRecordStream::StartHandler)> begin = [this, resolved, selected,
                                                                  echoWanted](PulseRecordStream::StartHandler done) {
        beginRecording(resolved, selected, echoWanted, std::move(done));
    };
    // A stop while the server sets up the stream releases it and ends the wait.
    const auto failure = co_await runtime::awaitCompletion<std::optional<std::string>>(std::move(begin));

    PulseConnection::Lock lock(*connection_);
    // The stream ran and a stop came after it (from the tap, say): the start
    // succeeded and there is nothing more to start.
    if (!failure && stopRequested_) co_return std::nullopt;
    std::string description;
    if (stopRequested_ || !stream_) {
        description = pa_strerror(PA_ERR_CONNECTIONTERMINATED);
    } else if (failure) {
        description = *failure;
    } else if (stream_->state() != PA_STREAM_READY) {
        description = connection_->errorDescription();  // it ended since it ran
    }
    if (!description.empty()) {
        stream_.reset();
        throw PlatformError(description);
    }
    following_ = true;
    observer_ = connection_->addObserver([this](PulseConnection::Change change) { onChange(change); });
    co_return resolved;
}

void PulseMicrophone::beginRecording(const Resolved& resolved, const std::optional<InputDevice>& selected,
                                     bool echoWanted, PulseRecordStream::StartHandler done) {
    PulseConnection::Lock lock(*connection_);
    stopRequested_ = false;
    if (!connection_->isReady()) {
        stream_.reset();
        done(connection_->failureDescription());
        return;
    }
    recording_ = resolved;
    wantedDevice_ = selected ? std::optional<std::string>(selected->uid) : std::nullopt;
    echoWanted_ = echoWanted;
    linkedCanceller_ = resolved.linkedCanceller;
    linkedCancellerMaster_ = resolved.linkedCancellerMaster;
    cancellerFragmentFrames_ = 0;
    stream_ = openStream(resolved.sourceName);
    if (!stream_) {
        done(connection_->errorDescription());
        return;
    }
    streamSource_ = resolved.sourceName;
    stream_->whenRunning(std::move(done));
}

void PulseMicrophone::stateChanged(PulseRecordStream& stream, pa_stream_state_t state) {
    if (!following_ || &stream != stream_.get()) return;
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
    const Choice chosen =
        choose(sources, wanted, echoWanted_, wanted == linkedCancellerMaster_ ? linkedCanceller_ : std::string());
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
    if (!stream_) {
        reopenLater();
        return;
    }
    // A stream that the server refuses, or never links to its source (a busy
    // PipeWire session manager can lose one), would leave the microphone
    // silent until the next change of a source: it is opened again instead.
    stream_->whenRunning([this, opened = stream_.get()](const std::optional<std::string>& failure) {
        if (failure && stream_.get() == opened) reopenLater();
    });
}

void PulseMicrophone::reopenLater() {
    if (reopenTimer_ || !following_) return;
    reopenTimer_ = connection_->startTimer(kReconnectMicroseconds, [this] {
        reopenTimer_ = nullptr;
        if (!following_) return;
        if (stream_ && stream_->state() != PA_STREAM_READY) {
            stream_.reset();
            streamSource_.clear();
        }
        refresh();
    });
}

void PulseMicrophone::recorded(PulseRecordStream& stream, std::vector<std::byte> bytes) {
    if (&stream != stream_.get()) return;
    std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    if (samples.empty()) return;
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

void PulseMicrophone::installCanceller(std::shared_ptr<voice::EchoCanceller> canceller) {
    canceller_ = std::move(canceller);
    if (canceller_) canceller_->fetchPlayedWith([this] { return feedPlayed(); });
}

void PulseMicrophone::playedArrived(std::span<const float> played) {
    if (!canceller_) return;
    bool heardWaits = deliveringHeard_;
    if (!heardWaits) {
        std::lock_guard lock(mutex_);
        heardWaits = !pending_.empty();
    }
    if (heardWaits) {
        playedWaiting_.emplace_back(played.begin(), played.end());
        return;
    }
    feedAllPlayed();
    canceller_->analyzePlayed(played);
}

bool PulseMicrophone::feedPlayed() {
    if (playedWaiting_.empty()) {
        // What plays may have come already, its delivery queued behind this one.
        std::shared_ptr<PulseSystemAudioStream> reference;
        {
            std::lock_guard lock(mutex_);
            reference = playedReference_;
        }
        if (reference) reference->deliverQueued();  // into playedWaiting_: heard audio is being delivered
    }
    if (playedWaiting_.empty() || !canceller_) return false;
    const std::vector<float> played = std::move(playedWaiting_.front());
    playedWaiting_.pop_front();
    canceller_->analyzePlayed(played);
    return true;
}

void PulseMicrophone::feedAllPlayed() {
    for (; !playedWaiting_.empty(); playedWaiting_.pop_front()) {
        if (canceller_) canceller_->analyzePlayed(playedWaiting_.front());
    }
}

void PulseMicrophone::deliverPending() {
    deliveringHeard_ = true;
    for (;;) {
        std::vector<std::int16_t> chunk;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                deliveryPosted_ = false;
                break;
            }
            chunk = *pending_.pop();
        }
        if (canceller_) chunk = canceller_->process(std::span<const std::int16_t>(chunk));
        stageAndDeliver(chunk);
    }
    deliveringHeard_ = false;
    // What played beyond what was heard waits in the canceller, as usual.
    feedAllPlayed();
}

void PulseMicrophone::stageAndDeliver(const std::vector<std::int16_t>& samples) {
    staged_.insert(staged_.end(), samples.begin(), samples.end());
    while (staged_.size() >= std::size_t{runFrames_} * runChannels_) deliverStaged(runFrames_);
}

void PulseMicrophone::deliverStaged(std::uint32_t count) {
    const std::uint32_t channels = runChannels_;
    std::shared_ptr<TapBlock> tap;
    {
        std::lock_guard lock(mutex_);
        tap = tap_;
    }
    // One buffer for the run: the tap reads it during the call and keeps nothing of it.
    if (runFormat_ && (!tapBuffer_ || tapBuffer_->frameCapacity() < count)) {
        tapBuffer_ = media::PcmBuffer::make(*runFormat_, std::max(count, runFrames_));
    }
    if (media::PcmBuffer* buffer = runFormat_ ? tapBuffer_.get() : nullptr) {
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

void PulseMicrophone::startCancellerOver(int rate, std::uint32_t channels, int playedRate) {
    if (!canceller_) return;
    deliverPending();  // what came before, cleaned by the old canceller
    stageAndDeliver(canceller_->flushInt16());
    try {
        installCanceller(std::make_shared<voice::EchoCanceller>(rate, channels, voice::VoiceProcessingSettings{}, playedRate));
    } catch (const PlatformError&) {
        canceller_.reset();  // the audio goes on as heard
    }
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
        if (reopenTimer_) connection_->cancelTimer(reopenTimer_);
        reopenTimer_ = nullptr;
        stream_.reset();  // a start still under way ends here
        streamSource_.clear();
    }
    // The run ends with the delivery of what was captured. From inside the tap
    // that delivery cannot be awaited: it ends after the tap returns, and the
    // queue stays until a stop from elsewhere (at the latest the destructor's).
    // A stop from elsewhere while another one waits for that delivery (the
    // start's own, beside the host's) waits for it too.
    const bool insideTap = deliveringFor == this;
    std::shared_ptr<runtime::Queue> queue;
    auto delivered = std::make_shared<std::promise<void>>();
    std::shared_future<void> awaited;
    // Shared: a stop from elsewhere at the same time may release it meanwhile.
    // Taken with the queue: a reference whose start ends after this finds the
    // queue gone and halts itself (startEchoCancellation()).
    std::shared_ptr<PulseSystemAudioStream> reference;
    {
        std::lock_guard lock(mutex_);
        reference = playedReference_;
        echoCancelling_ = false;
        if (insideTap) {
            queue = tapQueue_;
        } else if (tapQueue_) {
            queue = std::exchange(tapQueue_, nullptr);
            awaited = delivered->get_future().share();
            stopDelivered_ = awaited;
        } else {
            awaited = stopDelivered_;
        }
    }
    if (reference) reference->halt();
    reference.reset();
    if (!queue) {
        if (awaited.valid()) awaited.wait();
        return;
    }
    queue->post([this, delivered] {
        {
            const Delivering delivering(this);
            finishDelivery();
        }
        delivered->set_value();
    });
    if (insideTap) return;
    awaited.wait();
    // Nothing of the reference is left on the queue now.
    std::shared_ptr<PulseSystemAudioStream> finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(playedReference_);
    }
    // The queue is released here with nothing left on it.
}

}  // namespace brisvale::capture::pulse
