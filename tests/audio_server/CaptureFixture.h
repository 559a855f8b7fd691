// What the process tests of brisvale-audio on a private audio server share: the
// fixture that runs one server and one helper, and readings of the events.
#pragma once

#include "support/AudioServer.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects six bits a character and emits a byte once eight are there. For "TWFu", T is 19 and W
// is 22: the accumulator holds 1238 with 12 bits, and 1238 >> 4 gives 77, the letter M, leaving 4
// bits for the next byte. Bits shifted out at the top of the accumulator have been emitted
// already.
inline std::vector<std::uint8_t> decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        // Padding ends the data; leftover bits that do not fill a byte are dropped.
        if (c == '=') break;
        const auto value = alphabet.find(c);
        if (value == std::string::npos) {
            // Fails the test without stopping it; the caller gets the bytes decoded up to here.
            ADD_FAILURE() << "not base64: " << c;
            return bytes;
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    return bytes;
}

// Joins the audio of the "pcm" events, in order, into one run of samples from -1 to just under 1.
// Other events are skipped, so the whole output of a run can be passed in.
inline std::vector<float> pcmSamples(const std::vector<json>& events) {
    std::vector<float> samples;
    for (const auto& event : events) {
        if (event.value("type", "") != "pcm") continue;
        const auto bytes = decodeBase64(event["audio"].get<std::string>());
        EXPECT_EQ(bytes.size() % 2, 0u);
        // 4800 bytes are 2400 samples, a tenth of a second at 24 kHz.
        EXPECT_LE(bytes.size(), 4800u);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            // The low byte comes first: 0x00, 0xC0 is 0xC000, which is -16384 as a signed value
            // and -0.5 as a sample.
            const auto value = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            samples.push_back(static_cast<float>(value) / 32768.0f);
        }
    }
    return samples;
}

// Reads samples in the machine's own byte order, with the same scale as pcmSamples so that the two
// can be compared. A file that cannot be opened gives an empty vector, and an odd last byte is
// ignored.
inline std::vector<float> readRawInt16(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<float> samples;
    std::int16_t value = 0;
    while (file.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(static_cast<float>(value) / 32768.0f);
    return samples;
}

// The index of the first sample beyond the threshold in either direction, or the size when there
// is none, which callers test for.
inline std::size_t firstLoud(const std::vector<float>& samples, float threshold) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) return i;
    }
    return samples.size();
}

// The best normalised correlation of the reference with the captured audio,
// searched around the alignment of their first loud samples.
inline double bestCorrelation(const std::vector<float>& captured, const std::vector<float>& reference) {
    const std::size_t capturedStart = firstLoud(captured, 0.05f);
    const std::size_t referenceStart = firstLoud(reference, 0.05f);
    // Without a loud sample on either side there is nothing to align, and the result is 0.
    if (capturedStart == captured.size() || referenceStart == reference.size()) return 0;
    double best = 0;
    // The first loud samples can differ slightly between the two signals, so 100 samples each way
    // are tried, about 4 ms at 24 kHz.
    for (long shift = -100; shift <= 100; ++shift) {
        // Where the reference's first sample falls in the capture. With loud starts at 500 and 20
        // and no shift it is 480, so reference[20] meets captured[500].
        const long offset = static_cast<long>(capturedStart) - static_cast<long>(referenceStart) + shift;
        double dot = 0, capturedEnergy = 0, referenceEnergy = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const long j = offset + static_cast<long>(i);
            // Positions outside the capture count as silence. The reference's energy still counts
            // there, so a capture that is cut short scores lower.
            const double c = (j >= 0 && j < static_cast<long>(captured.size())) ? captured[static_cast<std::size_t>(j)] : 0.0;
            dot += c * reference[i];
            capturedEnergy += c * c;
            referenceEnergy += double{reference[i]} * reference[i];
        }
        // Dividing by both energies removes the volume: a perfect copy at half the level still
        // scores 1. An inverted copy scores below zero and cannot replace the initial 0.
        if (capturedEnergy > 0 && referenceEnergy > 0) best = std::max(best, dot / std::sqrt(capturedEnergy * referenceEnergy));
    }
    return best;
}

// An event without a "type" counts as having an empty one, so it is passed over rather than
// throwing.
inline std::vector<json> eventsOfType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> found;
    for (const auto& event : events) {
        if (event.value("type", "") == type) found.push_back(event);
    }
    return found;
}

// The indices of the server's record streams that take their audio from the named source.
inline std::vector<std::string> recordStreamsOn(const AudioServer& server, const std::string& source) {
    std::string index;
    std::istringstream sources(server.pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string number, name;
        if (fields >> number >> name && name == source) index = number;
    }
    std::vector<std::string> streams;
    if (index.empty()) return streams;
    std::istringstream outputs(server.pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string number, from;
        if (fields >> number >> from && from == index) streams.push_back(number);
    }
    return streams;
}

// Whether some record stream of the server takes its audio from the named source.
inline bool recordsFrom(const AudioServer& server, const std::string& source) {
    return !recordStreamsOn(server, source).empty();
}

// The highest "level" among the meter's readings, for both speakers together; 0 when there are no
// readings.
inline double loudestLevel(const std::vector<json>& events) {
    double loudest = 0;
    for (const auto& event : eventsOfType(events, "source")) loudest = std::max(loudest, event["level"].get<double>());
    return loudest;
}

// A test calls startServer, then startHelper, then waits for capturing, plays or disturbs
// something, and ends with stopAndCollect or finish. The waiting methods read the helper's output
// as they go, and the lines they read stay in helper_->lines(), from which finish puts together
// the events of the whole run.
class CaptureProcessTest : public ::testing::Test {
protected:
    void startServer(AudioServer::Options options = {}) {
        server_ = std::make_unique<AudioServer>(std::move(options));
        ASSERT_TRUE(server_->ready()) << server_->failure();
    }
    // The events read so far.
    std::vector<json> seen() const {
        // Parses what has been read already; it does not read from the helper.
        std::vector<json> events;
        for (const auto& line : helper_->lines()) events.push_back(json::parse(line));
        return events;
    }
    void TearDown() override {
        // The helper is released before the server it is connected to.
        helper_.reset();
        server_.reset();
    }

    // Puts the binary in front of the arguments. An empty environment means that of the running
    // server; a test that needs a different server passes a changed copy. A second call replaces
    // the helper, so the earlier run should have been finished first.
    void startHelper(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        arguments.insert(arguments.begin(), BRISVALE_AUDIO_BINARY);
        if (environment.empty() && server_) environment = server_->environment();
        helper_ = std::make_unique<Process>(std::move(arguments), Process::Options{std::move(environment), false});
    }

    // Reads events until the helper announced "ready" and its meter one reading
    // with "ready" true; returns "ready".
    json waitUntilCapturing() {
        const auto ready = helper_->waitForEvent("ready");
        EXPECT_TRUE(ready) << "no ready event";
        if (!ready) return {};
        // The first readings can come before the input delivers, so readings with "ready" false or
        // missing are passed over. A wait that ends without a reading fails the test and leaves
        // the loop.
        for (;;) {
            const auto source = helper_->waitForEvent("source", 5s);
            EXPECT_TRUE(source) << "no source event with ready true";
            if (!source || source->value("ready", false)) break;
        }
        return *ready;
    }

    // Reads events until the meter says the input is no longer ready (it is gone).
    void waitUntilNotReady() {
        // A reading without "ready" is taken as true here, so that it cannot pass for the loss of
        // the input.
        const auto away = helper_->waitForEvent(
            [](const json& event) { return event.value("type", "") == "source" && !event.value("ready", true); }, 20s);
        EXPECT_TRUE(away) << "the meter never reported the input as not ready";
    }

    // Plays the file into the sink while reading the helper's events (a host
    // that does not read would stall it), then reads on for a little while.
    void playWhileReading(const std::string& file, const std::string& sink, std::chrono::milliseconds after = 400ms) {
        auto player = server_->startPlaying(file, sink);
        while (!player->wait(0ms)) helper_->readLine(20ms);
        // A player that failed would leave silence behind, and the later level checks would fail
        // without showing why; its stderr is printed here instead.
        EXPECT_EQ(player->wait(), 0) << player->readStderr();
        readFor(after);
    }
    // Reads events until the PCM that came from event `first` on satisfies `heard`;
    // false if it did not within `timeout`.
    bool readUntilHeard(std::size_t first, const std::function<bool(const std::vector<float>&)>& heard,
                        std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::vector<float> samples;
        for (;;) {
            // `first` moves past each line examined, so no line is decoded twice, while samples
            // keeps growing: `heard` is given all the audio since the starting event, not just the
            // newest piece.
            const std::size_t seenLines = helper_->lines().size();
            for (; first < seenLines; ++first) {
                const auto event = json::parse(helper_->lines()[first]);
                if (event.value("type", "") != "pcm") continue;
                const auto more = pcmSamples({event});
                samples.insert(samples.end(), more.begin(), more.end());
                if (heard(samples)) return true;
            }
            // Checked after the lines at hand have been examined, so audio already read still
            // counts when the time is up.
            if (std::chrono::steady_clock::now() >= until) return false;
            helper_->readLine(20ms);
        }
    }
    void readFor(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) helper_->readLine(20ms);
    }

    // Sends "stop" and returns every event of the run; expects the clean end.
    std::vector<json> stopAndCollect(int expectedStatus = 0) {
        helper_->write("stop\n");
        return finish(expectedStatus);
    }
    // Takes the helper to its end without asking it to stop, for runs that end by themselves or
    // whose stdin was closed. Whatever the status, stderr must be empty and the last event must be
    // exactly "stopped".
    std::vector<json> finish(int expectedStatus) {
        // The output is drained before waiting for the exit: a helper blocked on a full pipe would
        // never get there.
        const std::string rest = helper_->readRemainingOutput();
        std::vector<json> events;
        // Lines read by earlier waits come first, then the remainder, which keeps the events in
        // the order they were written.
        for (const auto& line : helper_->lines()) events.push_back(json::parse(line));
        for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
        EXPECT_EQ(helper_->wait(), expectedStatus);
        EXPECT_EQ(helper_->readStderr(), "");
        EXPECT_FALSE(events.empty());
        if (!events.empty()) {
            EXPECT_EQ(events.back(), (json{{"type", "stopped"}}));
        }
        return events;
    }

    // Declared before helper_ and so destroyed after it, the same order as in TearDown.
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<Process> helper_;
};

}  // namespace
}  // namespace brisvale::testing
