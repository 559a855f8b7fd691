// The recogniser alone on a minute of flite speech (not a test):
//   - real-time factor: CPU seconds of the whole process per second of audio,
//     decoding as fast as it can and decoding audio fed in real time;
//   - delay from the end of a word in the audio to its first appearance in a
//     result, with audio fed in real time in 20 ms buffers (the word ends are
//     those of an offline pass of the same decoder over the same audio);
//   - peak resident memory; word error rate of the final text.
// Targets: real-time factor at most 0.25, median delay at most 0.8 s, resident
// memory under 150 MB.
#include "Conversation.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "consumers/pocketsphinx/RecognitionLog.h"
#include "runtime/EventLoop.h"
#include "support/SpeechFixture.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace brisvale;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct WordEnd {
    std::string text;
    double start = 0;
    double end = 0;
};

// Word ends from one offline pass over the audio, utterances split at pauses.
std::vector<WordEnd> referenceWordEnds(const testing::Samples& audio) {
    auto models = consumers::pocketsphinx::installedModels(consumers::pocketsphinx::installedModelFolder());
    auto decoder = consumers::pocketsphinx::Decoder::load(models.at(0));
    decoder->startStream();
    std::vector<WordEnd> words;
    bool wasInSpeech = false;
    const auto take = [&](const std::vector<consumers::pocketsphinx::DecodedWord>& decoded) {
        for (const auto& word : decoded) words.push_back({word.text, word.startFrame / 100.0, (word.endFrame + 1) / 100.0});
    };
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const auto count = std::min<std::size_t>(1600, audio.size() - at);
        decoder->process({audio.data() + at, count});
        const bool speech = decoder->inSpeech();
        std::vector<consumers::pocketsphinx::DecodedWord> decoded;
        if (wasInSpeech && !speech && decoder->finishUtterance(decoded)) take(decoded);
        wasInSpeech = speech;
    }
    std::vector<consumers::pocketsphinx::DecodedWord> decoded;
    if (decoder->finishUtterance(decoded)) take(decoded);
    return words;
}

}  // namespace

int main() {
    const testing::Samples audio = bench::conversationAudio();
    const double audioSeconds = static_cast<double>(audio.size()) / testing::kSpeechRate;
    const std::string script = bench::scriptOf("");
    std::printf("audio: %.1f s of flite rms speech, %zu words\n", audioSeconds, testing::normalizedWords(script).size());

    runtime::EventLoop loop;  // where the service would answer authorisation requests
    auto service = consumers::pocketsphinx::makePocketSphinxService(loop);
    auto recognizer = service->recognizer("en-US");
    const double loadStartCpu = cpuSeconds();
    const auto loadStart = Clock::now();
    if (!recognizer || !recognizer->isAvailable()) {
        std::printf("no recogniser\n");
        return 1;
    }
    std::printf("model load: %.2f s wall, %.2f s CPU\n", std::chrono::duration<double>(Clock::now() - loadStart).count(),
                cpuSeconds() - loadStartCpu);

    // As fast as it goes.
    {
        testing::RecognitionLog log;
        auto request = recognizer->makeRequest({});
        auto task = recognizer->startTask(request, log.handler());
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        testing::appendSpeech(*request, audio, testing::Delivery::Float32Pcm48kMono);
        request->endAudio();
        log.waitForEnd(std::chrono::seconds(600));
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        std::printf("unpaced: real-time factor %.3f (CPU), %.3f (wall), %zu results, WER %.1f %%\n",
                    (cpuSeconds() - cpuBefore) / audioSeconds, wall / audioSeconds, log.results().size(),
                    100 * testing::wordErrorRate(script, log.finalText()));
    }

    // In real time, 20 ms buffers at 48 kHz, converted before the clock starts.
    std::vector<std::shared_ptr<const media::PcmBuffer>> buffers;
    {
        struct Collector final : consumers::RecognitionRequest {
            std::vector<std::shared_ptr<const media::PcmBuffer>>* into;
            void append(std::shared_ptr<const media::PcmBuffer> buffer) override { into->push_back(std::move(buffer)); }
            void append(const media::SampleBuffer&) override {}
            void endAudio() override {}
        } collector;
        collector.into = &buffers;
        testing::appendSpeech(collector, audio, testing::Delivery::Float32Pcm48kMono);
    }
    std::vector<std::pair<Clock::time_point, consumers::RecognitionResult>> timeline;
    Clock::time_point start;
    {
        testing::RecognitionLog log;
        std::mutex timelineMutex;
        auto request = recognizer->makeRequest({});
        auto handler = log.handler();
        auto task = recognizer->startTask(request, [&](const consumers::RecognitionResult* result,
                                                       const consumers::RecognitionError* error) {
            if (result) {
                std::lock_guard lock(timelineMutex);
                timeline.emplace_back(Clock::now(), *result);
            }
            handler(result, error);
        });
        const double cpuBefore = cpuSeconds();
        start = Clock::now();
        std::size_t frames = 0;
        for (const auto& buffer : buffers) {
            frames += buffer->frameLength();
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(frames * 1e6 / 48000)));
            request->append(buffer);
        }
        request->endAudio();
        log.waitForEnd(std::chrono::seconds(60));
        const double cpu = cpuSeconds() - cpuBefore;
        std::printf("real time: real-time factor %.3f (CPU), %zu results, WER %.1f %%\n", cpu / audioSeconds,
                    timeline.size(), 100 * testing::wordErrorRate(script, log.finalText()));
        std::lock_guard lock(timelineMutex);
    }
    std::printf("peak resident memory: %.0f MB (one model)\n", peakResidentMegabytes());
    {
        const auto reference = referenceWordEnds(audio);

        // A reference word appears when a result holds a word of the same text starting within 0.15 s of it.
        std::vector<double> delays;
        std::size_t missing = 0;
        for (const auto& word : reference) {
            std::optional<double> appeared;
            for (const auto& [when, result] : timeline) {
                for (const auto& segment : result.segments) {
                    const std::string text = result.text.substr(static_cast<std::size_t>(segment.location),
                                                                static_cast<std::size_t>(segment.length));
                    if (testing::normalizedWords(text) == testing::normalizedWords(word.text) &&
                        std::abs(segment.timestamp - word.start) < 0.15) {
                        appeared = std::chrono::duration<double>(when - start).count();
                        break;
                    }
                }
                if (appeared) break;
            }
            if (appeared) {
                delays.push_back(*appeared - word.end);
            } else {
                ++missing;
            }
        }
        std::printf("delay from word end to first result: median %.2f s, 90th percentile %.2f s (%zu words, %zu never matched)\n",
                    percentile(delays, 0.5), percentile(delays, 0.9), delays.size(), missing);
    }
    return 0;
}
