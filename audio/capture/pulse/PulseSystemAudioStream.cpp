#include "capture/pulse/PulseSystemAudioStream.h"

#include "protocol/CaptureError.h"
#include "runtime/Async.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisvale::capture::pulse {

namespace {

pa_sample_format_t serverSampleFormat(media::CommonFormat format) {
    return format == media::CommonFormat::Int16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
}

// Whether what plays on the sink can be recorded: a dummy sink plays nowhere.
bool isRecordable(const SinkRecord& sink) { return !sink.isDummy && !sink.monitorSourceName.empty(); }

// How often a capture whose sink went away checks, while no new default sink
// has been followed, that the server still has an output to name. PulseAudio
// names one within milliseconds of the removal; PipeWire leaves it to its
// session manager, which on a busy machine can take seconds.
constexpr std::uint64_t kReplacementSinkCheckMicroseconds = 2'000'000;
// How long to wait before following the default sink again, when the stream
// opened on its monitor never ran.
constexpr std::uint64_t kFollowRetryMicroseconds = 1'000'000;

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
      self_(std::make_shared<PulseSystemAudioStream*>(this)),
      format_{configuration.sampleRate, configuration.channels,
              configuration.sampleFormat == media::CommonFormat::Int16 ? media::CommonFormat::Int16
                                                                       : media::CommonFormat::Float32,
              true} {
    queued_.setLimit(static_cast<std::size_t>(kMaxQueuedSeconds * configuration.sampleRate) * configuration.channels *
                     media::sampleWidth(format_.commonFormat));
}

PulseSystemAudioStream::~PulseSystemAudioStream() {
    PulseConnection::Lock lock(*connection_);
    self_.reset();  // an answer still under way finds nothing
    stopping_ = true;
    // Nothing waits for a start any more once the stream is gone; whoever began
    // it hears that it ended.
    release();
}

void PulseSystemAudioStream::addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) {
    if (!queue || !handler) throw PlatformError(pa_strerror(PA_ERR_INVALID));
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    handler_ = std::make_shared<SampleHandler>(std::move(handler));
}

void PulseSystemAudioStream::followServerRestarts(std::function<void()> resumed) {
    resumed_ = resumed ? std::move(resumed) : [] {};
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

runtime::Async<> PulseSystemAudioStream::startCapture() {
    std::function<void(std::function<void(std::optional<std::string>)>)> begin =
        [this](std::function<void(std::optional<std::string>)> done) { beginStart(std::move(done)); };
    const auto failure = co_await runtime::awaitCompletion<std::optional<std::string>>(std::move(begin));
    if (failure) throw PlatformError(*failure);
}

std::unique_ptr<PulseRecordStream> PulseSystemAudioStream::openStream(const std::string& monitorSourceName) {
    PulseRecordStream::Settings settings;
    settings.name = "System audio";
    settings.sampleSpec = {serverSampleFormat(format_.commonFormat),
                           static_cast<std::uint32_t>(std::lround(configuration_.sampleRate)),
                           static_cast<std::uint8_t>(configuration_.channels)};
    pa_channel_map_init_auto(&settings.channelMap, settings.sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    settings.fragmentBytes = fragmentBytes_;
    return PulseRecordStream::open(*connection_, monitorSourceName, settings, *this);
}

void PulseSystemAudioStream::beginStart(PulseRecordStream::StartHandler done) {
    PulseConnection::Lock lock(*connection_);
    if (stopping_) {
        done(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
        return;
    }
    if (stream_) {
        done(pa_strerror(PA_ERR_BADSTATE));
        return;
    }
    if (!connection_->isReady()) {
        done(connection_->failureDescription());
        return;
    }
    const pa_sample_spec sampleSpec{serverSampleFormat(format_.commonFormat),
                                    static_cast<std::uint32_t>(std::lround(configuration_.sampleRate)),
                                    static_cast<std::uint8_t>(configuration_.channels)};
    if (!pa_sample_spec_valid(&sampleSpec)) {
        done(pa_strerror(PA_ERR_INVALID));
        return;
    }
    fragmentBytes_ = pa_usec_to_bytes(static_cast<pa_usec_t>(configuration_.bufferSeconds * PA_USEC_PER_SEC), &sampleSpec);
    stream_ = openStream(display_.monitorSourceName);
    if (!stream_) {
        const std::string description = connection_->errorDescription();
        stream_.reset();
        done(description);
        return;
    }
    sinkName_ = display_.sinkName;
    // A start still under way when the stream is released (a stop, or this
    // object going) ends then with "Connection terminated".
    stream_->whenRunning([this, done = std::move(done)](std::optional<std::string> failure) {
        if (!failure) running_ = true;
        done(std::move(failure));
    });
    observer_ = connection_->addObserver([this](PulseConnection::Change change) {
        // A switch moves the players, which changes both sinks: a change of
        // a sink is looked at too, in case the server's own word never comes.
        if (change == PulseConnection::Change::Server || change == PulseConnection::Change::Sink) onServerChange();
        if (resumed_) {
            // The server is back: its default sink is recorded again.
            if (change == PulseConnection::Change::Connected && awaitingSink_) onServerChange();
            return;
        }
        // A capture waiting for a new sink has no stream to hear the server leave.
        if (change == PulseConnection::Change::Lost && awaitingSink_) endWithError(lostDescription_);
    });
}

void PulseSystemAudioStream::stateChanged(PulseRecordStream& stream, pa_stream_state_t state) {
    if (&stream == next_.get()) {
        if (state == PA_STREAM_READY) {
            // The new default sink's monitor runs: it takes over at once. What the
            // old one still held is silence, as the server moved the players.
            stream_ = std::move(next_);
            sinkName_ = std::move(nextSinkName_);
            nextSinkName_.clear();
            if (awaitingSink_) {
                awaitingSink_ = false;
                checkingOutputs_ = false;
                if (sinkTimer_) connection_->cancelTimer(sinkTimer_);
                sinkTimer_ = nullptr;
                if (resumed_) post(resumed_);  // before the new stream's first audio
            }
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            next_.reset();  // the old stream goes on; a later change tries again
            nextSinkName_.clear();
            // Without a stream of its own, a capture whose server went away ends now.
            if (awaitingSink_ && !connection_->isReady() && !resumed_) endWithError(lostDescription_);
        }
        return;
    }
    if (&stream != stream_.get()) return;
    // A start hears of its stream's end through the stream itself.
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    if (!running_ || stopping_) return;
    const std::string description = connection_->errorDescription();
    stream_.reset();
    if (resumed_) {
        // Waits for the server, or an output, to come back; the sink of the
        // same name on a restarted server is recorded again too.
        awaitingSink_ = true;
        sinkName_.clear();
        if (connection_->isReady()) onServerChange();
        return;
    }
    if (connection_->isReady() && !awaitingSink_) {
        // The sink went away (unplugged) while the server lives: the server
        // moves its players to another sink and makes that the default. Follow
        // it there, as for a switch; only a machine left without an output
        // ends the capture.
        awaitingSink_ = true;
        lostDescription_ = description;
        checkOutputsLater();
        onServerChange();
        return;
    }
    endWithError(description);
}

void PulseSystemAudioStream::checkOutputsLater() {
    sinkTimer_ = connection_->startTimer(kReplacementSinkCheckMicroseconds, [this] {
        sinkTimer_ = nullptr;
        if (!awaitingSink_ || !running_ || stopping_) return;
        // A server that did not answer the last check within the interval is
        // taken to be gone with its outputs.
        if (checkingOutputs_) {
            endWithError(lostDescription_);
            return;
        }
        checkingOutputs_ = true;
        checkOutputsLater();
        connection_->requestListLocked<SinkRecord>(
            [weak = std::weak_ptr<PulseSystemAudioStream*>(self_)](std::optional<std::vector<SinkRecord>> sinks) {
                if (const auto self = weak.lock()) (*self)->outputsListed(sinks);
            });
    });
}

void PulseSystemAudioStream::outputsListed(const std::optional<std::vector<SinkRecord>>& sinks) {
    checkingOutputs_ = false;
    if (!awaitingSink_ || !running_ || stopping_) return;
    // Only a machine left without an output ends the capture; while one is
    // there, the server's choice of a default is awaited. A stream ended while
    // its sink is still there was not unplugged (another client ended it):
    // that ends the capture as well.
    const bool outputLeft = sinks && std::ranges::any_of(*sinks, isRecordable);
    const bool sinkInUseLeft =
        sinks && std::ranges::any_of(*sinks, [this](const SinkRecord& sink) { return sink.name == sinkName_; });
    if (outputLeft && !sinkInUseLeft) {
        onServerChange();
    } else {
        endWithError(lostDescription_);
    }
}

void PulseSystemAudioStream::endWithError(const std::string& description) {
    if (!running_ || stopping_) return;
    running_ = false;
    awaitingSink_ = false;
    checkingOutputs_ = false;
    if (sinkTimer_) connection_->cancelTimer(sinkTimer_);
    sinkTimer_ = nullptr;
    if (followTimer_) connection_->cancelTimer(followTimer_);
    followTimer_ = nullptr;
    next_.reset();
    stream_.reset();
    if (stoppedWithError_) {
        post([this, handler = stoppedWithError_, description] {
            drain();  // the audio before the end goes first
            handler(description);
        });
    }
}

void PulseSystemAudioStream::onServerChange() {
    if (!running_ || stopping_) return;
    replaceQuery(pa_context_get_server_info(
        connection_->context(),
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<PulseSystemAudioStream*>(userdata);
            if (!info || !self->running_ || self->stopping_) return;
            const std::string defaultSink = text(info->default_sink_name);
            if (defaultSink.empty() || defaultSink == self->sinkName_ || defaultSink == self->nextSinkName_) return;
            self->replaceQuery(pa_context_get_sink_info_by_name(
                context, defaultSink.c_str(),
                [](pa_context*, const pa_sink_info* sink, int eol, void* stream) {
                    if (eol == 0 && sink) static_cast<PulseSystemAudioStream*>(stream)->followSink(sinkRecord(*sink));
                },
                self));
        },
        this));
}

void PulseSystemAudioStream::replaceQuery(pa_operation* operation) {
    // A look still under way goes on (one cancelled for each change could
    // starve on a busy server) and may still call back: release() cancels it.
    if (query_ && pa_operation_get_state(query_.get()) == PA_OPERATION_RUNNING) earlierQueries_.push_back(std::move(query_));
    std::erase_if(earlierQueries_,
                  [](const OperationPtr& query) { return pa_operation_get_state(query.get()) != PA_OPERATION_RUNNING; });
    query_.reset(operation);
}

void PulseSystemAudioStream::followSink(const SinkRecord& sink) {
    // A dummy sink plays nowhere; the monitor in use is kept (its own end is reported as usual).
    if (!running_ || stopping_ || !isRecordable(sink)) return;
    if (sink.name == sinkName_ || sink.name == nextSinkName_) return;
    next_ = openStream(sink.monitorSourceName);
    nextSinkName_ = next_ ? sink.name : std::string();
    if (!next_) return;
    // A stream that the server refuses, or never links to the monitor (a busy
    // PipeWire session manager can lose one), is opened again, or the capture
    // would hear the old sink's silence until the next change of the default.
    next_->whenRunning([this, opened = next_.get()](const std::optional<std::string>& failure) {
        if (failure && next_.get() == opened) followAgainLater();
    });
}

void PulseSystemAudioStream::followAgainLater() {
    if (followTimer_ || !running_ || stopping_) return;
    followTimer_ = connection_->startTimer(kFollowRetryMicroseconds, [this] {
        followTimer_ = nullptr;
        if (!running_ || stopping_) return;
        if (next_ && next_->state() != PA_STREAM_READY) {
            next_.reset();
            nextSinkName_.clear();
        }
        onServerChange();
    });
}

void PulseSystemAudioStream::recorded(PulseRecordStream& stream, std::vector<std::byte> bytes) {
    // The stream that is about to be replaced hears only silence: its data is dropped.
    if (stopping_ || &stream != stream_.get()) return;
    staged_.insert(staged_.end(), bytes.begin(), bytes.end());
    // The server hands over pieces of any size; buffers of one steady size give
    // the meter and the consumer comparable readings.
    std::size_t offset = 0;
    while (staged_.size() - offset >= fragmentBytes_) {
        const auto begin = staged_.begin() + static_cast<std::ptrdiff_t>(offset);
        deliver(std::vector<std::byte>(begin, begin + static_cast<std::ptrdiff_t>(fragmentBytes_)));
        offset += fragmentBytes_;
    }
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void PulseSystemAudioStream::deliver(std::vector<std::byte> bytes) {
    if (bytes.empty()) return;
    bool postDrain = false;
    bool overrun = false;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        overrun = !queued_.push(std::move(bytes));
        postDrain = !drainPosted_;
        drainPosted_ = true;
    }
    if (postDrain) post([this] { drain(); });
    if (overrun) endWithError(kOverrunDescription);
}

void PulseSystemAudioStream::drain() {
    for (;;) {
        std::shared_ptr<SampleHandler> handler;
        media::SampleBuffer buffer;
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty() || !handler_) {
                drainPosted_ = false;
                return;
            }
            handler = handler_;
            buffer.data = *queued_.pop();
        }
        buffer.format = format_;
        (*handler)(buffer);
    }
}

void PulseSystemAudioStream::deliverQueued() { drain(); }

void PulseSystemAudioStream::release() {
    awaitingSink_ = false;
    checkingOutputs_ = false;
    if (sinkTimer_) connection_->cancelTimer(sinkTimer_);
    sinkTimer_ = nullptr;
    if (followTimer_) connection_->cancelTimer(followTimer_);
    followTimer_ = nullptr;
    if (observer_) connection_->removeObserver(observer_);
    observer_ = 0;
    if (query_) pa_operation_cancel(query_.get());
    query_.reset();
    for (const auto& query : earlierQueries_) pa_operation_cancel(query.get());
    earlierQueries_.clear();
    next_.reset();
    nextSinkName_.clear();
    stream_.reset();
}

void PulseSystemAudioStream::halt() {
    PulseConnection::Lock lock(*connection_);
    stopping_ = true;
    running_ = false;
    release();  // a start still under way ends here
}

runtime::Async<> PulseSystemAudioStream::stopCapture() {
    std::function<void(std::function<void(bool)>)> begin = [this](std::function<void(bool)> done) {
        {
            PulseConnection::Lock lock(*connection_);
            stopping_ = true;
            running_ = false;
            // A start still under way ends now (with its stream), before the
            // stop completes, so that nothing of it is left to report afterwards.
            release();
            // The last, shorter piece is still audio that was played.
            const std::size_t frameBytes = media::sampleWidth(format_.commonFormat) * configuration_.channels;
            staged_.resize(staged_.size() - staged_.size() % frameBytes);
            deliver(std::move(staged_));
            staged_.clear();
        }
        // Completes after the audio already captured has been delivered.
        post([this, done = std::move(done)] {
            drain();
            done(true);
        });
    };
    co_await runtime::awaitCompletion<bool>(std::move(begin));
}

}  // namespace brisvale::capture::pulse
