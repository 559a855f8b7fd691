#include "capture/pulse/PulseMicrophone.h"

#include "capture/AudioInputs.h"
#include "host/CaptureError.h"

#include <algorithm>
#include <cstring>

namespace brisvale::capture::pulse {

namespace {

// How long the server may take to set up a record stream.
constexpr std::uint64_t kStreamStartTimeoutMicroseconds = 5'000'000;
// The server hands over this many tap buffers at a time (about 85 ms at 48 kHz):
// fewer wake-ups of the server and of us, still well inside a meter tick.
constexpr std::uint32_t kFragmentBuffers = 4;

// A filter source of the server's echo canceller that reads from the given source.
bool isEchoCancellerOf(const SourceRecord& candidate, const std::string& master) {
    return !candidate.isMonitor && candidate.masterDevice == master &&
           candidate.driver.find("echo-cancel") != std::string::npos;
}

}  // namespace

PulseMicrophone::PulseMicrophone(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

PulseMicrophone::~PulseMicrophone() { stop(); }

bool PulseMicrophone::setVoiceProcessingEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    voiceProcessingWanted_ = enabled;
    resolved_.reset();
    return true;
}

bool PulseMicrophone::isVoiceProcessingEnabled() const {
    std::lock_guard lock(mutex_);
    return resolved_ && resolved_->echoCancelled;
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

std::string PulseMicrophone::sourceName() const {
    std::lock_guard lock(mutex_);
    return resolved_ ? resolved_->sourceName : std::string();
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
        if (!server) throw PlatformError(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
        wanted = server->defaultSourceName;
    }
    const auto sources = connection_->sources();
    if (!sources) throw PlatformError(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
    const auto found = std::find_if(sources->begin(), sources->end(),
                                    [&wanted](const SourceRecord& source) { return source.name == wanted; });
    if (selected && found == sources->end()) throw CaptureError(AudioInputs::kCouldNotOpenMessage);
    // A machine without a microphone has only monitors of its outputs; recording
    // one of those would pass the computer's own sound off as the user's voice.
    if (found == sources->end() || found->isMonitor) throw CaptureError(AudioInputs::kUnavailableMessage);

    const SourceRecord* chosen = &*found;
    bool echoCancelled = false;
    if (echoWanted) {
        const auto filter = std::find_if(sources->begin(), sources->end(), [&wanted](const SourceRecord& source) {
            return isEchoCancellerOf(source, wanted);
        });
        if (filter != sources->end()) {
            chosen = &*filter;
            echoCancelled = true;
        }
    }
    Resolved resolved{chosen->name, chosen->sampleSpec, chosen->channelMap, echoCancelled};
    resolved.sampleSpec.format = PA_SAMPLE_FLOAT32LE;

    std::lock_guard lock(mutex_);
    resolved_ = resolved;
    return resolved;
}

void PulseMicrophone::installTap(std::uint32_t bufferFrames, const media::AudioFormat&, TapBlock block) {
    std::lock_guard lock(mutex_);
    tapFrames_ = bufferFrames > 0 ? bufferFrames : 1024;
    tap_ = std::make_shared<TapBlock>(std::move(block));
}

void PulseMicrophone::removeTap() {
    std::lock_guard lock(mutex_);
    tap_.reset();
}

void PulseMicrophone::start() {
    const Resolved resolved = resolve();
    std::uint32_t tapFrames = 0;
    bool echoWanted = false;
    {
        std::lock_guard lock(mutex_);
        if (tapThread_.joinable()) return;  // already running
        tapFrames = tapFrames_;
        echoWanted = voiceProcessingWanted_;
        delivering_ = true;
        pending_.clear();
        tapThread_ = std::thread([this] { deliverLoop(); });
    }

    PulseConnection::Lock lock(*connection_);
    auto fail = [this](const std::string& description) {
        stream_.reset();
        throw PlatformError(description);
    };
    if (!connection_->isReady()) fail(connection_->errorDescription());

    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Microphone");
    // Asks a filter-aware server for its echo canceller on this stream.
    if (echoWanted) pa_proplist_sets(properties.get(), PA_PROP_FILTER_WANT, "echo-cancel");
    stream_.reset(pa_stream_new_with_proplist(connection_->context(), "Microphone", &resolved.sampleSpec,
                                              &resolved.channelMap, properties.get()));
    if (!stream_) fail(connection_->errorDescription());

    pa_stream_set_state_callback(
        stream_.get(), [](pa_stream*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, connection_.get());
    pa_stream_set_read_callback(
        stream_.get(), [](pa_stream* stream, std::size_t, void* self) { static_cast<PulseMicrophone*>(self)->onRead(stream); },
        this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's defaults
    attributes.fragsize = static_cast<std::uint32_t>(kFragmentBuffers * tapFrames * pa_frame_size(&resolved.sampleSpec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_.get(), resolved.sourceName.c_str(), &attributes, flags) < 0) {
        fail(connection_->errorDescription());
    }

    bool timedOut = false;
    pa_time_event* timer = connection_->startTimer(kStreamStartTimeoutMicroseconds, [this, &timedOut] {
        timedOut = true;
        connection_->signal();
    });
    while (!timedOut && pa_stream_get_state(stream_.get()) == PA_STREAM_CREATING) connection_->wait();
    if (!timedOut) connection_->cancelTimer(timer);
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
        fail(timedOut ? pa_strerror(PA_ERR_TIMEOUT) : connection_->errorDescription());
    }
}

void PulseMicrophone::onRead(pa_stream* stream) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        std::vector<float> samples;
        if (data) {  // no data with a size is a hole in the stream: nothing was recorded there
            samples.resize(bytes / sizeof(float));
            std::memcpy(samples.data(), data, samples.size() * sizeof(float));
        }
        pa_stream_drop(stream);
        if (samples.empty()) continue;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(samples));
        }
        pendingChanged_.notify_one();
    }
}

void PulseMicrophone::deliverLoop() {
    std::vector<float> staged;
    std::uint32_t channels = 1;
    double rate = 0;
    std::uint32_t frames = 1024;
    {
        std::lock_guard lock(mutex_);
        if (resolved_) {
            channels = resolved_->sampleSpec.channels;
            rate = resolved_->sampleSpec.rate;
        }
        frames = tapFrames_;
    }
    const auto format = media::AudioFormat::standard(rate, channels);
    auto deliver = [&](std::uint32_t count) {
        std::shared_ptr<TapBlock> tap;
        {
            std::lock_guard lock(mutex_);
            tap = tap_;
        }
        auto buffer = format ? media::PcmBuffer::make(*format, count) : nullptr;
        if (buffer) {
            buffer->setFrameLength(count);
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                float* out = buffer->floatChannelData(channel);
                for (std::uint32_t frame = 0; frame < count; ++frame) out[frame] = staged[frame * channels + channel];
            }
            if (tap && *tap) (*tap)(*buffer);
        }
        staged.erase(staged.begin(), staged.begin() + std::ptrdiff_t{count} * channels);
    };

    for (;;) {
        std::vector<float> chunk;
        {
            std::unique_lock lock(mutex_);
            pendingChanged_.wait(lock, [this] { return !pending_.empty() || !delivering_; });
            if (pending_.empty()) break;
            chunk = std::move(pending_.front());
            pending_.pop_front();
        }
        staged.insert(staged.end(), chunk.begin(), chunk.end());
        while (staged.size() >= std::size_t{frames} * channels) deliver(frames);
    }
    // What is left at the end is shorter than one buffer; it is still audio that was captured.
    if (const auto rest = static_cast<std::uint32_t>(staged.size() / channels); rest > 0) deliver(rest);
}

void PulseMicrophone::stop() {
    {
        PulseConnection::Lock lock(*connection_);
        stream_.reset();
    }
    {
        std::lock_guard lock(mutex_);
        delivering_ = false;
    }
    pendingChanged_.notify_all();
    if (tapThread_.joinable() && tapThread_.get_id() != std::this_thread::get_id()) tapThread_.join();
}

}  // namespace brisvale::capture::pulse
