#include "capture/voice/EchoCanceller.h"

#include "protocol/CaptureError.h"

#include "SyntheticVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace brisvale::capture::voice {
namespace {

std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> sum(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
    return sum;
}

double energy(std::span<const float> samples) {
    double total = 0;
    for (const float sample : samples) total += double{sample} * sample;
    return total;
}

// How closely the loudness of output follows that of input, 20 ms at a time
// (Pearson correlation of the two envelopes): the library's band filters delay
// and shift the waveform, not its loudness.
double followsLoudness(std::span<const float> output, std::span<const float> input, int sampleRate) {
    const auto window = static_cast<std::size_t>(sampleRate / 50);
    std::vector<double> x, y;
    for (std::size_t at = 0; at + window <= std::min(output.size(), input.size()); at += window) {
        x.push_back(std::sqrt(energy(output.subspan(at, window))));
        y.push_back(std::sqrt(energy(input.subspan(at, window))));
    }
    const auto mean = [](const std::vector<double>& v) { double sum = 0; for (double e : v) sum += e; return sum / v.size(); };
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

double decibels(double ratio) { return 10.0 * std::log10(ratio); }

// Plays and hears in blocks of about 21 ms, as a sound server delivers them
// (not a whole number of the canceller's frames), the played block first.
// Played audio at another rate than the microphone's comes in blocks of the
// same duration. longestWait: the most the output was behind what was heard, in seconds.
std::vector<float> run(EchoCanceller& canceller, const std::vector<float>& played, const std::vector<float>& heard,
                       double* longestWait = nullptr) {
    constexpr std::size_t kBlock = 1024;
    const auto playedAt = [&canceller, &played](std::size_t heardAt) {
        return std::min(played.size(), heardAt * static_cast<std::size_t>(canceller.playedRate()) /
                                           static_cast<std::size_t>(canceller.sampleRate()));
    };
    std::vector<float> out;
    for (std::size_t at = 0; at < heard.size(); at += kBlock) {
        const std::size_t length = std::min(kBlock, heard.size() - at);
        canceller.analyzePlayed(std::span(played).subspan(playedAt(at), playedAt(at + length) - playedAt(at)));
        const auto cleaned = canceller.process(std::span(heard).subspan(at, length));
        out.insert(out.end(), cleaned.begin(), cleaned.end());
        if (longestWait) {
            *longestWait = std::max(*longestWait, static_cast<double>(at + length - out.size()) / canceller.sampleRate());
        }
    }
    const auto rest = canceller.flush();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The second half of a run, after the canceller has found the echo.
std::span<const float> settled(const std::vector<float>& samples) {
    return std::span(samples).subspan(samples.size() / 2);
}

struct Room {
    int sampleRate;
    int delayMs;
    float gain;
    int playedRate = 0;  // 0: the microphone's
};

// Every n-th sample: the voice has nothing above 1.5 kHz to fold over.
std::vector<float> everyNth(const std::vector<float>& samples, std::size_t n) {
    std::vector<float> kept;
    for (std::size_t i = 0; i < samples.size(); i += n) kept.push_back(samples[i]);
    return kept;
}

// What plays (at the room's played rate) and its echo at the microphone's rate.
struct Playing {
    std::vector<float> played;
    std::vector<float> echo;
};

Playing playing(const Room& room) {
    if (room.playedRate == 0) {
        auto played = syntheticVoice(room.sampleRate, 12.0, 1);
        auto echo = echoOf(played, room.sampleRate, room.delayMs, room.gain);
        return {std::move(played), std::move(echo)};
    }
    constexpr int kSourceRate = 48000;
    const auto source = syntheticVoice(kSourceRate, 12.0, 1);
    return {everyNth(source, kSourceRate / room.playedRate),
            echoOf(everyNth(source, kSourceRate / room.sampleRate), room.sampleRate, room.delayMs, room.gain)};
}

class EchoRoomTest : public ::testing::TestWithParam<Room> {};

TEST_P(EchoRoomTest, RemovesTheEchoOfWhatPlays) {
    const Room room = GetParam();
    const auto [played, heard] = playing(room);
    EchoCanceller canceller(room.sampleRate, 1, {}, room.playedRate);
    const auto cleaned = run(canceller, played, heard);

    ASSERT_EQ(cleaned.size(), heard.size());
    EXPECT_LT(decibels(energy(settled(cleaned)) / energy(settled(heard))), -12.0);
}

// The far side's first words too: the audio heard before the canceller had
// found the echo is held back and cleaned again once it has, for less than the
// second in which the level meter expects audio.
TEST_P(EchoRoomTest, RemovesTheEchoOfTheFirstWordsPlayed) {
    const Room room = GetParam();
    const auto [played, heard] = playing(room);
    EchoCanceller canceller(room.sampleRate, 1, {}, room.playedRate);
    double longestWait = 0;
    const auto cleaned = run(canceller, played, heard, &longestWait);

    ASSERT_EQ(cleaned.size(), heard.size());
    const auto firstSeconds = static_cast<std::size_t>(3 * room.sampleRate);
    EXPECT_LT(decibels(energy(std::span(cleaned).first(firstSeconds)) / energy(std::span(heard).first(firstSeconds))), -15.0);
    EXPECT_LT(longestWait, 0.95);
}

TEST_P(EchoRoomTest, KeepsTheUsersVoiceWhileBothSpeak) {
    const Room room = GetParam();
    const auto [played, echo] = playing(room);
    const auto user = syntheticVoice(room.sampleRate, 12.0, 2);
    EchoCanceller canceller(room.sampleRate, 1, {}, room.playedRate);
    const auto cleaned = run(canceller, played, mix(echo, user));

    // What is left is mostly the user: most of the voice's energy is kept, and
    // the output follows the user's voice far more than the echo. (The
    // canceller starts the library over once it has the echo's delay, which
    // comes sooner than the library's own: here the output follows the user a
    // little less, about 0.49 for an echo 200 ms late, while the far side's
    // words leak less in the room benchmark.)
    const auto output = settled(cleaned);
    EXPECT_GT(decibels(energy(output) / energy(settled(user))), -6.0);
    EXPECT_GT(followsLoudness(output, settled(user), room.sampleRate), 0.45);
    EXPECT_LT(followsLoudness(output, settled(echo), room.sampleRate), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoRoomTest,
                         ::testing::Values(Room{48000, 60, 0.6f}, Room{48000, 200, 1.0f}, Room{16000, 60, 0.6f},
                                           Room{16000, 200, 1.0f}, Room{32000, 120, 0.8f}, Room{24000, 60, 0.6f},
                                           Room{24000, 200, 1.0f}, Room{24000, 60, 0.6f, 16000},
                                           Room{24000, 200, 1.0f, 16000}),
                         [](const ::testing::TestParamInfo<Room>& room) {
                             return std::to_string(room.param.sampleRate) + "Hz_" +
                                    std::to_string(room.param.delayMs) + "ms_" +
                                    std::to_string(static_cast<int>(room.param.gain * 100)) + "percent" +
                                    (room.param.playedRate ? "_played" + std::to_string(room.param.playedRate) + "Hz" : "");
                         });

TEST(EchoCancellerTest, PassesTheUsersVoiceWhenNothingPlays) {
    constexpr int kRate = 48000;
    const auto user = syntheticVoice(kRate, 6.0, 3);
    const std::vector<float> silence(user.size(), 0.0f);
    EchoCanceller canceller(kRate, 1);
    const auto cleaned = run(canceller, silence, user);

    // Untouched: nothing played, so no echo can be in it. (Compared whole: a
    // failure need not print every sample.)
    EXPECT_TRUE(cleaned == user);
}

// With headphones the far side plays but is never heard: the user's voice
// comes through whole, held back less than a second while the echo is looked for.
TEST(EchoCancellerTest, PassesTheUsersVoiceWhenWhatPlaysIsNeverHeard) {
    constexpr int kRate = 24000;
    const auto played = syntheticVoice(kRate, 8.0, 1);
    const auto user = syntheticVoice(kRate, 8.0, 2);
    EchoCanceller canceller(kRate, 1);
    double longestWait = 0;
    const auto cleaned = run(canceller, played, user, &longestWait);

    ASSERT_EQ(cleaned.size(), user.size());
    // The library still shapes the voice a little, as it does without the hold.
    EXPECT_GT(decibels(energy(cleaned) / energy(user)), -3.0);
    EXPECT_GT(followsLoudness(cleaned, user, kRate), 0.9);
    EXPECT_LT(longestWait, 0.95);
}

// After a stall (a helper not scheduled, a host that stopped reading), seconds
// of both streams come at once, either one first: what plays keeps its
// pairing with its echo, and the echo is still taken out, during the stall
// and after it. When the heard backlog comes first, what played meanwhile has
// come too but waits behind it: it is fetched as each heard frame needs it.
TEST(EchoCancellerTest, RemovesTheEchoWhenBothStreamsComeInOneGoAfterAStall) {
    for (const bool heardFirst : {true, false}) {
        for (const Room room : {Room{16000, 200, 1.0f}, Room{24000, 200, 1.0f, 16000}, Room{24000, 60, 0.6f, 16000}}) {
            SCOPED_TRACE(std::to_string(room.sampleRate) + " Hz, " + std::to_string(room.delayMs) + " ms, " +
                         (heardFirst ? "heard" : "played") + " first");
            const auto [played, heard] = playing(room);
            EchoCanceller canceller(room.sampleRate, 1, {}, room.playedRate);
            std::deque<std::span<const float>> playedWaiting;  // come, not yet given
            canceller.fetchPlayedWith([&] {
                if (playedWaiting.empty()) return false;
                canceller.analyzePlayed(playedWaiting.front());
                playedWaiting.pop_front();
                return true;
            });
            std::vector<float> cleaned;
            const auto hear = [&](std::span<const float> samples) {
                const auto out = canceller.process(samples);
                cleaned.insert(cleaned.end(), out.begin(), out.end());
            };
            constexpr std::size_t kBlock = 1024;
            const auto playedAt = [&](std::size_t heardAt) {
                return std::min(played.size(), heardAt * static_cast<std::size_t>(canceller.playedRate()) /
                                                   static_cast<std::size_t>(canceller.sampleRate()));
            };
            const auto stallFrom = static_cast<std::size_t>(4 * room.sampleRate);
            const auto stallTo = static_cast<std::size_t>(8 * room.sampleRate);
            constexpr std::size_t kNoStall = std::numeric_limits<std::size_t>::max();
            std::size_t heardWaitsFrom = kNoStall;  // the first block the stall held up
            for (std::size_t at = 0; at < heard.size(); at += kBlock) {
                const std::size_t length = std::min(kBlock, heard.size() - at);
                const auto block = std::span(played).subspan(playedAt(at), playedAt(at + length) - playedAt(at));
                if (at >= stallFrom && at < stallTo) {
                    // Nothing is given while stalled.
                    if (heardWaitsFrom == kNoStall) heardWaitsFrom = at;
                    playedWaiting.push_back(block);
                    continue;
                }
                if (heardWaitsFrom != kNoStall) {
                    if (!heardFirst) {
                        for (; !playedWaiting.empty(); playedWaiting.pop_front()) canceller.analyzePlayed(playedWaiting.front());
                    }
                    hear(std::span(heard).subspan(heardWaitsFrom, at - heardWaitsFrom));
                    heardWaitsFrom = kNoStall;
                    // What the heard backlog did not fetch comes in its own delivery.
                    for (; !playedWaiting.empty(); playedWaiting.pop_front()) canceller.analyzePlayed(playedWaiting.front());
                }
                canceller.analyzePlayed(block);
                hear(std::span(heard).subspan(at, length));
            }
            const auto rest = canceller.flush();
            cleaned.insert(cleaned.end(), rest.begin(), rest.end());

            ASSERT_EQ(cleaned.size(), heard.size());
            const auto fromStall = std::span(cleaned).subspan(stallFrom);
            EXPECT_LT(decibels(energy(fromStall) / energy(std::span(heard).subspan(stallFrom))), -12.0);
        }
    }
}

// The microphone stalls while the far side goes on playing, in the middle of
// the hold before the first alignment: every heard sample still comes out once.
TEST(EchoCancellerTest, KeepsEverySampleWhenTheMicrophoneStallsBeforeTheFirstAlignment) {
    constexpr int kRate = 16000;
    const auto played = syntheticVoice(kRate, 8.0, 1);
    const auto heard = echoOf(played, kRate, 200, 1.0f);
    EchoCanceller canceller(kRate, 1);
    std::vector<float> cleaned;
    const auto hear = [&](std::size_t from, std::size_t to) {
        const auto out = canceller.process(std::span(heard).subspan(from, to - from));
        cleaned.insert(cleaned.end(), out.begin(), out.end());
    };
    canceller.analyzePlayed(std::span(played).first(kRate / 2));
    hear(0, kRate / 2);
    canceller.analyzePlayed(std::span(played).subspan(kRate / 2, 5 * kRate));  // the microphone hears nothing for 5 s
    hear(kRate / 2, heard.size());
    const auto rest = canceller.flush();
    cleaned.insert(cleaned.end(), rest.begin(), rest.end());

    ASSERT_EQ(cleaned.size(), heard.size());
}

// Long after the far side went quiet the microphone's audio goes on untouched;
// when the far side speaks again, its echo is still taken out.
TEST(EchoCancellerTest, RemovesTheEchoWhenPlayingResumesAfterALongPause) {
    constexpr int kRate = 24000;
    const auto first = syntheticVoice(kRate, 8.0, 1);
    const auto second = syntheticVoice(kRate, 6.0, 4);
    std::vector<float> played = first;
    played.resize(first.size() + 5 * kRate, 0.0f);  // 5 s of nothing playing
    played.insert(played.end(), second.begin(), second.end());
    const auto user = syntheticVoice(kRate, static_cast<double>(played.size()) / kRate, 2);
    std::vector<float> heard = echoOf(played, kRate, 200, 1.0f);
    // The user speaks only while nothing plays.
    for (std::size_t i = first.size() + kRate / 2; i < first.size() + 5 * kRate; ++i) heard[i] += user[i];
    EchoCanceller canceller(kRate, 1);
    const auto cleaned = run(canceller, played, heard);

    ASSERT_EQ(cleaned.size(), heard.size());
    // From the user's first pause once the echo is over (3.06 s into the far
    // side's pause: the voice pauses 0.7 s in every 2.5 s) to the end of the
    // pause, the user's voice goes on untouched.
    const auto untouchedFrom = static_cast<std::ptrdiff_t>(first.size() + 31 * kRate / 10);
    const auto untouchedTo = static_cast<std::ptrdiff_t>(first.size() + 5 * kRate);
    EXPECT_TRUE(std::equal(cleaned.begin() + untouchedFrom, cleaned.begin() + untouchedTo, heard.begin() + untouchedFrom));
    // The second half of what plays after the pause.
    const auto resumed = first.size() + 5 * kRate + second.size() / 2;
    EXPECT_LT(decibels(energy(std::span(cleaned).subspan(resumed)) / energy(std::span(heard).subspan(resumed))), -12.0);
}

// The library's output runs a few milliseconds behind the frames it is given.
// When the far side has gone quiet and the user goes on speaking, the audio
// goes back to the frames as heard only at a pause: never by skipping a piece
// of what the user says.
TEST(EchoCancellerTest, GoesBackToTheAudioAsHeardWithoutSkippingWhatTheUserSays) {
    constexpr int kRate = 16000;
    std::vector<float> played = syntheticVoice(kRate, 2.0, 1);
    played.resize(6 * kRate, 0.0f);
    std::vector<float> heard = echoOf(played, kRate, 200, 0.6f);
    // The user speaks without a pause from 1 s to 5.5 s, long past the echo.
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> level(-0.05f, 0.05f);
    for (std::size_t i = kRate; i < 11 * kRate / 2; ++i) heard[i] += level(noise);
    EchoCanceller canceller(kRate, 1);
    const auto cleaned = run(canceller, played, heard);
    ASSERT_EQ(cleaned.size(), heard.size());

    // How far behind what was heard the output runs, 100 ms at a time: the
    // same all through the user's speech.
    const auto lagAt = [&](std::size_t at) {
        constexpr std::size_t kWindow = kRate / 10;
        const auto said = std::span(heard).subspan(at, kWindow);
        std::size_t best = 0;
        double bestMatch = -1;
        for (std::size_t lag = 0; lag < 400; ++lag) {
            const auto out = std::span(cleaned).subspan(at + lag, kWindow);
            double dot = 0;
            for (std::size_t i = 0; i < kWindow; ++i) dot += double{said[i]} * out[i];
            const double match = dot / std::sqrt(energy(said) * energy(out) + 1e-12);
            if (match > bestMatch) {
                bestMatch = match;
                best = lag;
            }
        }
        return best;
    };
    const std::size_t first = lagAt(5 * kRate / 2);
    for (std::size_t at = 5 * kRate / 2; at < 54 * kRate / 10; at += kRate / 10) {
        EXPECT_EQ(lagAt(at), first) << "at " << static_cast<double>(at) / kRate << " s";
    }
}

TEST(EchoCancellerTest, CleansEveryChannelOfAStereoMicrophone) {
    constexpr int kRate = 48000;
    const auto played = syntheticVoice(kRate, 12.0, 1);
    const auto echo = echoOf(played, kRate, 60, 0.6f);
    std::vector<float> heard(echo.size() * 2);
    for (std::size_t i = 0; i < echo.size(); ++i) heard[2 * i] = heard[2 * i + 1] = echo[i];
    EchoCanceller canceller(kRate, 2);

    constexpr std::size_t kBlock = 1024;
    std::vector<float> cleaned;
    for (std::size_t at = 0; at < echo.size(); at += kBlock) {
        const std::size_t length = std::min(kBlock, echo.size() - at);
        canceller.analyzePlayed(std::span(played).subspan(at, length));
        const auto out = canceller.process(std::span(heard).subspan(2 * at, 2 * length));
        cleaned.insert(cleaned.end(), out.begin(), out.end());
    }
    const auto rest = canceller.flush();
    cleaned.insert(cleaned.end(), rest.begin(), rest.end());

    ASSERT_EQ(cleaned.size(), heard.size());
    EXPECT_LT(decibels(energy(settled(cleaned)) / energy(settled(heard))), -12.0);
}

TEST(EchoCancellerTest, HoldsBackLessThanOneFrameAndGivesItBackAtTheEnd) {
    EchoCanceller canceller(16000, 1);
    const std::vector<float> heard(250, 0.25f);  // one frame (160) and 90 samples
    EXPECT_EQ(canceller.process(heard).size(), 160u);
    const auto rest = canceller.flush();
    ASSERT_EQ(rest.size(), 90u);
    EXPECT_EQ(rest.front(), 0.25f);
    EXPECT_TRUE(canceller.flush().empty());
}

TEST(EchoCancellerTest, RefusesWhatTheLibraryCannotProcess) {
    EXPECT_THROW(EchoCanceller(0, 1), PlatformError);
    EXPECT_THROW(EchoCanceller(22050, 1), PlatformError);  // no whole 10 ms frame
    EXPECT_THROW(EchoCanceller(48000, 0), PlatformError);
    EXPECT_THROW(EchoCanceller(48000, 1, {}, 22050), PlatformError);
}

}  // namespace
}  // namespace brisvale::capture::voice
