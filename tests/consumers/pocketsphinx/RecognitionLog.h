// Collects what a recognition task reports, for the recognizer tests.
#pragma once

#include "consumers/SpeechService.h"
#include "media/AudioConverter.h"
#include "support/SpeechFixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisvale::testing {

// Records each recognition callback and lets a test thread block until enough has arrived; the
// free functions below feed speech to a request in a chosen audio format. The callback stores what
// it got under one mutex and wakes the waiting thread, which checks its condition again under that
// mutex. The handler keeps a plain pointer to the log, so the log must outlive the task using it.
// The accessors return copies, so a test can inspect them while callbacks still arrive.
class RecognitionLog {
public:
    consumers::ResultHandler handler() {
        return [this](const consumers::RecognitionResult* result, const consumers::RecognitionError* error) {
            std::lock_guard lock(mutex_);
            if (result) results_.push_back(*result);
            if (error) errors_.push_back(*error);
            // One entry per call, even when both pointers are null: the size of this vector is the
            // call count, which waitUntil compares to see progress.
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // Waits until the task has ended (final result or error); false when it
    // reported nothing for `quiet`, or after ten minutes. A recogniser slowed
    // down by a sanitizer on a busy machine still reports as it goes, so the
    // wait goes on while it does.
    bool waitForEnd(std::chrono::seconds quiet = std::chrono::seconds(60)) {
        return waitUntil(quiet, [&] { return endedLocked(); });
    }
    bool waitForResults(std::size_t count, std::chrono::seconds quiet = std::chrono::seconds(60)) {
        // Also true when the task ended with fewer than `count` results, so a caller that needs
        // them all must check the size itself.
        return waitUntil(quiet, [&] { return results_.size() >= count || endedLocked(); });
    }

    // Waits until a result says that the decoder has got `seconds` into the
    // request's audio; false as waitForEnd.
    bool waitForDecoded(double seconds, std::chrono::seconds quiet = std::chrono::seconds(60)) {
        return waitUntil(quiet, [&] {
            // Only the newest result is looked at, and one without a decoded position counts as 0.
            // A task that ended earlier in the audio also gives true.
            return endedLocked() || (!results_.empty() && results_.back().decodedSeconds.value_or(0) >= seconds);
        });
    }

    std::vector<consumers::RecognitionResult> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<consumers::RecognitionError> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::size_t callCount() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }
    // Text of the first final result; empty when none has come.
    std::string finalText() const {
        std::lock_guard lock(mutex_);
        for (const auto& result : results_) {
            if (result.isFinal) return result.text;
        }
        return {};
    }

private:
    // `done` runs with mutex_ held, so it must read the fields directly: the public accessors
    // would lock the same non-recursive mutex again.
    template <typename Done>
    bool waitUntil(std::chrono::seconds quiet, Done done) {
        const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        std::unique_lock lock(mutex_);
        while (!done()) {
            const std::size_t calls = threads_.size();
            // Each call starts the quiet period afresh: with 60 s, calls at 50 s and 100 s keep
            // the wait going until 160 s. The lock is released while sleeping, so the handler can
            // get in.
            if (!changed_.wait_for(lock, quiet, [&] { return done() || threads_.size() != calls; })) return false;
            // Past the cap the condition still decides, so a last call that fulfils it counts as
            // success.
            if (std::chrono::steady_clock::now() > cap) return done();
        }
        return true;
    }

    // The caller must hold mutex_.
    bool endedLocked() const {
        if (!errors_.empty()) return true;
        for (const auto& result : results_) {
            if (result.isFinal) return true;
        }
        return false;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<consumers::RecognitionResult> results_;
    std::vector<consumers::RecognitionError> errors_;
    std::vector<std::thread::id> threads_;
};

// How the tests hand speech to a request: the forms capture delivers.
enum class Delivery { Int16SampleBuffers16k, Float32Pcm48kMono, Float32Pcm44kStereo, Float32SampleBuffers48kStereo };

inline const char* deliveryName(Delivery delivery) {
    switch (delivery) {
        case Delivery::Int16SampleBuffers16k: return "int16 sample buffers at 16 kHz";
        case Delivery::Float32Pcm48kMono: return "float32 PCM buffers at 48 kHz mono";
        case Delivery::Float32Pcm44kStereo: return "float32 PCM buffers at 44.1 kHz stereo";
        case Delivery::Float32SampleBuffers48kStereo: return "float32 interleaved sample buffers at 48 kHz stereo";
    }
    return "?";
}

// Converts 16 kHz speech to the delivery's format and appends it in buffers of
// about 20 ms, as a tap or a stream would.
inline void appendSpeech(consumers::RecognitionRequest& request, const Samples& speech, Delivery delivery) {
    using media::AudioFormat;
    using media::CommonFormat;
    const AudioFormat source{16000, 1, CommonFormat::Int16, true};
    AudioFormat target;
    switch (delivery) {
        case Delivery::Int16SampleBuffers16k: target = source; break;
        case Delivery::Float32Pcm48kMono: target = {48000, 1, CommonFormat::Float32, false}; break;
        case Delivery::Float32Pcm44kStereo: target = {44100, 2, CommonFormat::Float32, false}; break;
        case Delivery::Float32SampleBuffers48kStereo: target = {48000, 2, CommonFormat::Float32, true}; break;
    }
    const std::uint32_t chunk = 320;  // 20 ms at 16 kHz
    auto input = media::PcmBuffer::make(source, chunk);
    // soxr makes mono from the first channel only, so stereo is made here by copying.
    const AudioFormat monoTarget{target.sampleRate, 1, target.commonFormat, target.interleaved};
    auto converter = target == source ? nullptr : media::makeSoxrConverter(source, monoTarget);
    // Room for one converted chunk: 320 frames become about 960 at 48 kHz or 882 at 44.1 kHz.
    auto mono = media::PcmBuffer::make(monoTarget, 4096);
    const auto deliver = [&](const media::PcmBuffer& monoBuffer) {
        const std::uint32_t frames = monoBuffer.frameLength();
        // A resampler holds samples back at first, so a chunk may yield nothing yet.
        if (frames == 0) return;
        // A new buffer each time, because `input` and `mono` are overwritten by the next chunk.
        auto out = media::PcmBuffer::make(target, frames);
        out->setFrameLength(frames);
        const std::size_t width = media::sampleWidth(target.commonFormat);
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t channel = 0; channel < target.channels; ++channel) {
                // For frame 5, channel 1 of stereo with 4-byte samples: byte (5 * 2 + 1) * 4 = 44
                // of the single interleaved buffer, or byte 20 of the second channel's own buffer.
                std::byte* at = target.interleaved ? out->bufferData(0) + (frame * target.channels + channel) * width
                                                   : out->bufferData(channel) + frame * width;
                std::memcpy(at, monoBuffer.bufferData(0) + frame * width, width);
            }
        }
        // Both of these formats are interleaved, so buffer 0 holds all the channels.
        if (delivery == Delivery::Float32SampleBuffers48kStereo || delivery == Delivery::Int16SampleBuffers16k) {
            media::SampleBuffer sample;
            sample.format = target;
            sample.data.assign(out->bufferData(0), out->bufferData(0) + out->byteLength());
            request.append(sample);
        } else {
            request.append(std::shared_ptr<const media::PcmBuffer>(std::move(out)));
        }
    };
    for (std::size_t at = 0; at < speech.size(); at += chunk) {
        // The last chunk may be short: 1000 samples go in as 320, 320, 320 and 40.
        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, speech.size() - at));
        std::memcpy(input->int16ChannelData(0), speech.data() + at, frames * sizeof(std::int16_t));
        input->setFrameLength(frames);
        if (!converter) {
            deliver(*input);
            continue;
        }
        converter->convert(input.get(), *mono);
        deliver(*mono);
    }
    // Null input drains what the resampler still holds; without it the end of the speech would be
    // missing. Ending the request's audio is left to the caller.
    if (converter) {
        while (converter->convert(nullptr, *mono) && mono->frameLength() > 0) deliver(*mono);
    }
}

}  // namespace brisvale::testing
