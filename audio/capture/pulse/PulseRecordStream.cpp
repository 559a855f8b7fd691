#include "capture/pulse/PulseRecordStream.h"

#include <cstring>

namespace brisvale::capture::pulse {

PulseRecordStream::PulseRecordStream(PulseConnection& connection, Listener& listener)
    : connection_(connection), listener_(listener) {}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(PulseConnection& connection, const std::string& sourceName,
                                                           const Settings& settings, Listener& listener) {
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, settings.name);
    // Asks a filter-aware server for its echo canceller on this stream.
    if (settings.wantEchoCancel) pa_proplist_sets(properties.get(), PA_PROP_FILTER_WANT, "echo-cancel");
    // A source with more channels than the stream's is mixed down without
    // PipeWire's summing (PulseAudio keeps the level by itself).
    pa_proplist_sets(properties.get(), "channelmix.normalize", "true");
    std::unique_ptr<PulseRecordStream> recording(new PulseRecordStream(connection, listener));
    // Held before it connects: the library reports the first state at once.
    recording->stream_.reset(pa_stream_new_with_proplist(connection.context(), settings.name, &settings.sampleSpec,
                                                         &settings.channelMap, properties.get()));
    pa_stream* stream = recording->stream_.get();
    if (!stream) return nullptr;
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* self) { static_cast<PulseRecordStream*>(self)->onStateChange(); },
        recording.get());
    pa_stream_set_read_callback(
        stream, [](pa_stream*, std::size_t, void* self) { static_cast<PulseRecordStream*>(self)->onRead(); },
        recording.get());

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's defaults
    attributes.fragsize = static_cast<std::uint32_t>(settings.fragmentBytes);
    if (settings.serverBufferBytes > 0) attributes.maxlength = static_cast<std::uint32_t>(settings.serverBufferBytes);
    // The stream stays on this source: following a default is the owner's to
    // do, and a record stream that the server moves when its source goes away
    // would land on another one (the microphone's on a monitor of the
    // speakers, the system audio's on the user's own microphone).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream, sourceName.c_str(), &attributes, flags) < 0) return nullptr;
    return recording;
}

PulseRecordStream::~PulseRecordStream() {
    stream_.reset();
    if (starting_) finishStart(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
}

pa_stream_state_t PulseRecordStream::state() const {
    return stream_ ? pa_stream_get_state(stream_.get()) : PA_STREAM_TERMINATED;
}

void PulseRecordStream::setFragmentBytes(std::size_t fragmentBytes) {
    if (state() != PA_STREAM_READY) return;
    const pa_buffer_attr* current = pa_stream_get_buffer_attr(stream_.get());
    if (!current) return;
    pa_buffer_attr attributes = *current;
    attributes.fragsize = static_cast<std::uint32_t>(fragmentBytes);
    // Nothing waits for the answer: the stream records on either way.
    if (pa_operation* operation = pa_stream_set_buffer_attr(stream_.get(), &attributes, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

void PulseRecordStream::whenRunning(StartHandler done) {
    const pa_stream_state_t current = state();
    if (current == PA_STREAM_READY) {
        done(std::nullopt);
        return;
    }
    if (current != PA_STREAM_CREATING && current != PA_STREAM_UNCONNECTED) {
        done(stream_ ? connection_.errorDescription() : pa_strerror(PA_ERR_CONNECTIONTERMINATED));
        return;
    }
    starting_ = std::move(done);
    startTimer_ = connection_.startTimer(kStartTimeoutMicroseconds, [this] {
        startTimer_ = nullptr;
        if (!starting_) return;
        stream_.reset();
        finishStart(pa_strerror(PA_ERR_TIMEOUT));
    });
}

void PulseRecordStream::finishStart(std::optional<std::string> failure) {
    if (startTimer_) connection_.cancelTimer(startTimer_);
    startTimer_ = nullptr;
    auto done = std::move(starting_);
    starting_ = nullptr;
    if (done) done(std::move(failure));
}

void PulseRecordStream::onStateChange() {
    const pa_stream_state_t state = pa_stream_get_state(stream_.get());
    if (starting_) {
        if (state == PA_STREAM_READY) {
            finishStart(std::nullopt);
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            finishStart(connection_.errorDescription());
        }
    }
    // The listener may release this stream: nothing of it is used after the call.
    Listener& listener = listener_;
    listener.stateChanged(*this, state);
}

void PulseRecordStream::onRead() {
    std::vector<std::byte> bytes;
    while (pa_stream_readable_size(stream_.get()) > 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream_.get(), &data, &size) < 0 || size == 0) break;
        // No data with a size is a hole: nothing was recorded there.
        if (data) {
            const auto* begin = static_cast<const std::byte*>(data);
            bytes.insert(bytes.end(), begin, begin + size);
        }
        pa_stream_drop(stream_.get());
    }
    if (bytes.empty()) return;
    Listener& listener = listener_;
    listener.recorded(*this, std::move(bytes));
}

}  // namespace brisvale::capture::pulse
