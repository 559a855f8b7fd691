#include "capture/CaptureStart.h"

#include "capture/AudioInputs.h"
#include "protocol/CaptureError.h"
#include "protocol/Events.h"

namespace brisvale::capture {

CaptureStart::CaptureStart(std::shared_ptr<CaptureSession> session, CaptureRequest request)
    : session_(std::move(session)), dependencies_(session_->dependencies_), request_(std::move(request)) {}

runtime::Async<> CaptureStart::run() {
    if (dependencies_.prepareConsumer) co_await dependencies_.prepareConsumer(request_.cloud);
    if (request_.source == "me" || !request_.device.empty()) {
        co_await startMicrophone();
    } else {
        co_await startSystemAudio();
    }
}

runtime::Async<> CaptureStart::startMicrophone() {
    auto meter = SourceMeter::make(request_.source, *dependencies_.scheduler);
    session_->holdMicrophoneMeter(meter);
    bool granted = false;
    try {
        granted = co_await dependencies_.platform->requestMicrophoneAccess();
    } catch (const PlatformError& error) {
        throw CaptureError(CaptureSession::noAudioServerMessage(error.what()));
    }
    if (!granted) throw CaptureError(CaptureSession::kMicrophonePermissionMessage);

    MicrophoneInput& input = dependencies_.platform->inputNode();
    input.setVoiceProcessingEnabled(true);  // a refusal is reported in "ready", not as a failure
    co_await AudioInputs::select(*dependencies_.platform, request_.device, input);

    std::optional<media::AudioFormat> inputFormat;
    try {
        inputFormat = co_await AudioInputs::format(input);
    } catch (const PlatformError& error) {
        // The server took the connection but did not answer the questions about its inputs.
        throw CaptureError(CaptureSession::noAudioServerMessage(error.what()));
    }
    if (!inputFormat || !(inputFormat->sampleRate > 0) || inputFormat->channels == 0 ||
        inputFormat->commonFormat != media::CommonFormat::Float32 ||
        (inputFormat->interleaved && inputFormat->channels != 1)) {
        throw CaptureError(CaptureSession::kUnsupportedFormatMessage);
    }
    const auto tapFormat = media::AudioFormat::standard(consumerRate(), 1);
    if (!tapFormat) throw CaptureError(CaptureSession::kUnsupportedFormatMessage);

    const auto consumer = co_await startConsumer(CaptureSession::Input::Microphone, request_.source);
    if (!consumer) co_return;

    input.installTap(kTapFrames, *tapFormat, session_->microphoneTap());
    input.setOverrunHandler(session_->overrunHandler());
    session_->tapInstalled();
    if (!session_->startMeterUnlessStopping(*meter)) co_return;
    input.prepare();
    co_await input.start();
    if (session_->stopRequested()) {
        // The stop may have stopped the input before it started: stop it again.
        input.stop();
        co_return;
    }
    announceReady(*consumer, protocol::events::MicrophoneDetails{input.isVoiceProcessingEnabled(), inputFormat->channels});
}

runtime::Async<> CaptureStart::startSystemAudio() {
    std::vector<Display> displays;
    try {
        displays = co_await dependencies_.platform->shareableDisplays();
    } catch (const std::exception& error) {
        throw CaptureError(CaptureSession::noAudioServerMessage(error.what()));
    }
    if (displays.empty()) throw CaptureError(CaptureSession::kNoDisplayMessage);

    // Dictation takes what plays in pieces of the microphone's tap size (64 ms):
    // the recogniser gains nothing from smaller ones, and each piece wakes the
    // capture thread, the session's queue and the recogniser. A cloud service
    // gets its audio in 20 ms pieces, for low latency.
    const double bufferSeconds = request_.cloud ? 0.02 : kTapFrames / consumerRate();
    // 16-bit, as both consumers take it: the server converts once, and a host
    // that stalls has half as much held for it as in float.
    const SystemAudioConfiguration configuration{consumerRate(), 1, bufferSeconds, media::CommonFormat::Int16};
    // Shared with the session: a stop that overtakes this start releases its
    // reference, and the stream lives on until this start lets go of it.
    std::shared_ptr<SystemAudioStream> stream =
        dependencies_.platform->makeSystemAudioStream(displays.front(), configuration, session_->streamStoppedHandler());
    if (!stream) throw CaptureError("The system audio stream could not be created.");
    auto queue = dependencies_.scheduler->makeSerialQueue("brisvale.system-audio");
    stream->addAudioOutput(queue, session_->systemAudioOutput());
    session_->holdStream(stream);

    const auto consumer = co_await startConsumer(CaptureSession::Input::SystemAudio, "them");
    if (!consumer) co_return;
    if (!session_->startMeterUnlessStopping(session_->systemMeter())) co_return;
    co_await stream->startCapture();
    announceReady(*consumer);
}

runtime::Async<std::shared_ptr<media::AudioConsumer>> CaptureStart::startConsumer(CaptureSession::Input input,
                                                                                  const std::string& speaker) {
    if (session_->stopRequested()) co_return nullptr;
    auto consumer = dependencies_.makeConsumer(request_.cloud, request_.language, speaker, request_.phrases,
                                               session_->failureHandler());
    session_->holdConsumer(input, consumer);
    co_await consumer->start();
    co_return consumer;
}

void CaptureStart::announceReady(const media::AudioConsumer& consumer,
                                 std::optional<protocol::events::MicrophoneDetails> microphone) {
    session_->emitReadyUnlessStopping(protocol::events::ready({.speaker = request_.source,
                                                               .language = request_.language,
                                                               .onDevice = !request_.cloud,
                                                               .engine = consumer.engineName(),
                                                               .microphone = microphone}));
}

}  // namespace brisvale::capture
