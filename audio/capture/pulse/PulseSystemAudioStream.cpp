#include "capture/pulse/PulseSystemAudioStream.h"

#include "host/CaptureError.h"
#include "runtime/Async.h"

#include <cmath>
#include <cstring>

namespace brisvale::capture::pulse {

namespace {

constexpr std::uint64_t kStreamStartTimeoutMicroseconds = 5'000'000;
// Buffers of about 20 ms: the meter and the consumers see steady, small pieces.
constexpr double kFragmentSeconds = 0.02;

}  // namespace

PulseSystemAudioStream::PulseSystemAudioStream(std::shared_ptr<PulseConnection> connection,
                                               runtime::Scheduler& scheduler, Display display,
                                               SystemAudioConfiguration configuration,
                                               AudioPlatform::StreamStopHandler stoppedWithError)
    : connection_(std::move(connection)),
      scheduler_(scheduler),
      display_(std::move(display)),
      configuration_(configuration),
      stoppedWithError_(std::move(stoppedWithError)),
      format_{configuration.sampleRate, configuration.channels, media::CommonFormat::Float32, true} {}

PulseSystemAudioStream::~PulseSystemAudioStream() {
    PulseConnection::Lock lock(*connection_);
    stopping_ = true;
    stream_.reset();
    if (startTimer_) connection_->cancelTimer(startTimer_);
    startTimer_ = nullptr;
    if (auto done = std::move(starting_)) done(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
}

void PulseSystemAudioStream::addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) {
    if (!queue || !handler) throw PlatformError(pa_strerror(PA_ERR_INVALID));
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    handler_ = std::make_shared<SampleHandler>(std::move(handler));
}

void PulseSystemAudioStream::post(std::function<void()> work) {
    std::shared_ptr<runtime::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) {
        queue->post(std::move(work));
    } else {
        scheduler_.mainQueue().post(std::move(work));
    }
}

asio::awaitable<void> PulseSystemAudioStream::startCapture() {
    std::function<void(std::function<void(std::optional<std::string>)>)> begin =
        [this](std::function<void(std::optional<std::string>)> done) { beginStart(std::move(done)); };
    const auto failure = co_await runtime::awaitCompletion<std::optional<std::string>>(std::move(begin));
    if (failure) throw PlatformError(*failure);
}

void PulseSystemAudioStream::beginStart(StartHandler done) {
    PulseConnection::Lock lock(*connection_);
    if (stream_ || starting_) {
        done(pa_strerror(PA_ERR_BADSTATE));
        return;
    }
    if (!connection_->isReady()) {
        done(connection_->errorDescription());
        return;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(std::lround(configuration_.sampleRate)),
                              static_cast<std::uint8_t>(configuration_.channels)};
    if (!pa_sample_spec_valid(&spec)) {
        done(pa_strerror(PA_ERR_INVALID));
        return;
    }
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "System audio");
    stream_.reset(pa_stream_new_with_proplist(connection_->context(), "System audio", &spec, &map, properties.get()));
    if (!stream_) {
        done(connection_->errorDescription());
        return;
    }
    pa_stream_set_state_callback(
        stream_.get(), [](pa_stream*, void* self) { static_cast<PulseSystemAudioStream*>(self)->onStateChange(); },
        this);
    pa_stream_set_read_callback(
        stream_.get(), [](pa_stream*, std::size_t, void* self) { static_cast<PulseSystemAudioStream*>(self)->onRead(); },
        this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    fragmentBytes_ = pa_usec_to_bytes(static_cast<pa_usec_t>(kFragmentSeconds * PA_USEC_PER_SEC), &spec);
    attributes.fragsize = static_cast<std::uint32_t>(fragmentBytes_);
    // The stream stays on this monitor; if the sink goes away, capture ends with an error.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_.get(), display_.monitorSourceName.c_str(), &attributes, flags) < 0) {
        const std::string description = connection_->errorDescription();
        stream_.reset();
        done(description);
        return;
    }
    starting_ = std::move(done);
    startTimer_ = connection_->startTimer(kStreamStartTimeoutMicroseconds, [this] {
        startTimer_ = nullptr;
        if (!starting_) return;
        stream_.reset();
        auto failed = std::move(starting_);
        starting_ = nullptr;
        failed(pa_strerror(PA_ERR_TIMEOUT));
    });
}

void PulseSystemAudioStream::onStateChange() {
    const pa_stream_state_t state = pa_stream_get_state(stream_.get());
    if (state == PA_STREAM_READY && starting_) {
        if (startTimer_) connection_->cancelTimer(startTimer_);
        startTimer_ = nullptr;
        running_ = true;
        auto done = std::move(starting_);
        starting_ = nullptr;
        done(std::nullopt);
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    const std::string description = connection_->errorDescription();
    if (starting_) {
        if (startTimer_) connection_->cancelTimer(startTimer_);
        startTimer_ = nullptr;
        auto done = std::move(starting_);
        starting_ = nullptr;
        done(description);
        return;
    }
    if (running_ && !stopping_) {
        running_ = false;
        if (stoppedWithError_) post([handler = stoppedWithError_, description] { handler(description); });
    }
}

void PulseSystemAudioStream::onRead() {
    pa_stream* stream = stream_.get();
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data && !stopping_) {  // no data with a size is a hole: nothing was played there
            const auto* begin = static_cast<const std::byte*>(data);
            staged_.insert(staged_.end(), begin, begin + bytes);
        }
        pa_stream_drop(stream);
    }
    // The server hands over pieces of any size; buffers of one steady size give
    // the meter and the consumer comparable readings.
    while (staged_.size() >= fragmentBytes_) {
        deliver(std::vector<std::byte>(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(fragmentBytes_)));
        staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(fragmentBytes_));
    }
}

void PulseSystemAudioStream::deliver(std::vector<std::byte> bytes) {
    if (bytes.empty()) return;
    std::shared_ptr<SampleHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return;
    media::SampleBuffer buffer;
    buffer.format = format_;
    buffer.data = std::move(bytes);
    post([handler, buffer = std::move(buffer)] { (*handler)(buffer); });
}

asio::awaitable<void> PulseSystemAudioStream::stopCapture() {
    std::function<void(std::function<void(bool)>)> begin = [this](std::function<void(bool)> done) {
        {
            PulseConnection::Lock lock(*connection_);
            stopping_ = true;
            running_ = false;
            stream_.reset();
            // The last, shorter piece is still audio that was played.
            const std::size_t frameBytes = sizeof(float) * configuration_.channels;
            staged_.resize(staged_.size() - staged_.size() % frameBytes);
            deliver(std::move(staged_));
            staged_.clear();
        }
        // Completes after the audio already handed to the queue has been delivered.
        post([done = std::move(done)] { done(true); });
    };
    co_await runtime::awaitCompletion<bool>(std::move(begin));
}

}  // namespace brisvale::capture::pulse
