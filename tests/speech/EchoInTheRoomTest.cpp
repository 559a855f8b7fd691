// brisvale-audio --source me in a room: what plays on the virtual speaker
// reaches the virtual microphone again later and quieter (scripts/audio-server.sh
// room), as laptop speakers reach the laptop's microphone. The far side's
// sentences must not come out as the user's transcript; the user's must.
#include "support/AudioServer.h"
#include "support/Process.h"
#include "support/SpeechFixture.h"
#include "HeardSoFar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kFarSide = {
    "The shipment left the warehouse on Monday and should arrive before the weekend.",
    "The finance team will review the budget numbers on Thursday afternoon.",
};
const std::vector<std::string> kUser = {
    "Please call me back after lunch tomorrow.",
    "I will send the signed contract to the lawyer today.",
};

// The words that carry a sentence's meaning.
std::vector<std::string> contentWords(const std::string& text) {
    static const std::set<std::string> kSmallWords = {"a",   "an",  "the", "and",    "on",   "to",   "of",
                                                      "in",  "for", "i",   "me",     "will", "should",
                                                      "be",  "is",  "it",  "please", "after", "before"};
    std::vector<std::string> words;
    for (auto& word : normalizedWords(text)) {
        if (!kSmallWords.count(word)) words.push_back(std::move(word));
    }
    return words;
}

// The share of the sentences' content words that the transcript holds.
double shareHeard(const std::vector<std::string>& sentences, const std::string& transcript) {
    std::map<std::string, int> heard;
    for (const auto& word : contentWords(transcript)) ++heard[word];
    int total = 0, found = 0;
    for (const auto& sentence : sentences) {
        for (const auto& word : contentWords(sentence)) {
            ++total;
            if (heard[word] > 0) {
                --heard[word];
                ++found;
            }
        }
    }
    return total ? static_cast<double>(found) / total : 0.0;
}

struct Room {
    const char* name;
    int delayMs;
    int volumePercent;
    bool doubleTalk;  // the user answers while the far side still speaks
    std::vector<std::string> extraArguments;
    double maxFarSideShare;
    double minUserShare;
};

class RoomFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<AudioServer>();
        ASSERT_TRUE(server_->ready()) << server_->failure();
    }
    void TearDown() override {
        helper_.reset();
        server_.reset();
    }
    std::string speechFile(const std::string& text, const std::string& name) {
        const auto path = (folder_.path() / name).string();
        synthesizeToFile(text, path);
        return path;
    }
    // Reads the helper's events until every player has ended.
    void readWhilePlaying(std::vector<std::unique_ptr<Process>> players) {
        for (auto& player : players) {
            while (!player->wait(0ms)) helper_->readLine(20ms);
            EXPECT_EQ(player->wait(), 0) << player->readStderr();
        }
    }

    void startHelper(const std::vector<std::string>& extraArguments) {
        std::vector<std::string> arguments{BRISVALE_AUDIO_BINARY, "--source", "me"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        helper_ = std::make_unique<Process>(arguments, Process::Options{server_->environment(), false});
        const auto ready = helper_->waitForEvent("ready");
        ASSERT_TRUE(ready) << "no ready event";
        EXPECT_EQ((*ready)["voiceProcessing"], true);
    }
    // Plays the conversation (the far side on the speaker, each answer into the
    // microphone after it, or while it speaks), stops the helper and checks
    // how much of each side its final text holds.
    void converse(const Room& room);

    TemporaryFolder folder_;
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<Process> helper_;
};

void RoomFixture::converse(const Room& room) {
    for (std::size_t i = 0; i < kFarSide.size(); ++i) {
        const auto far = speechFile(kFarSide[i], "far" + std::to_string(i) + ".wav");
        const auto user = speechFile(kUser[i], "user" + std::to_string(i) + ".wav");
        std::vector<std::unique_ptr<Process>> players;
        if (room.doubleTalk) {
            // The user speaks from the far side's second second on.
            const auto late = (folder_.path() / ("late" + std::to_string(i) + ".wav")).string();
            ASSERT_EQ(runToEnd({AudioServer::tool("sox"), user, late, "pad", "1.0"}).status, 0);
            players.push_back(server_->startPlaying(far, "spk"));
            players.push_back(server_->startPlaying(late, "micfeed"));
            readWhilePlaying(std::move(players));
        } else {
            players.push_back(server_->startPlaying(far, "spk"));
            readWhilePlaying(std::move(players));
            players.clear();
            players.push_back(server_->startPlaying(user, "micfeed"));
            readWhilePlaying(std::move(players));
        }
    }
    // Stopped once the user's last word has been heard (on a busy machine the
    // recogniser runs behind), or when it has not come within the bound.
    waitUntilHeard(*helper_, "today", 30s);
    helper_->write("stop\n");
    const std::string rest = helper_->readRemainingOutput();
    std::vector<json> events;
    for (const auto& line : helper_->lines()) events.push_back(json::parse(line));
    for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
    // The final text is judged; every transcript event is shown with a failure.
    std::string transcript, shown;
    for (const auto& event : events) {
        if (event.value("type", "") != "transcript") continue;
        const bool final = event.value("final", false);
        if (final) transcript += event["text"].get<std::string>() + " ";
        shown += (final ? "final: " : "partial: ") + event["text"].get<std::string>() + "\n";
    }
    EXPECT_EQ(helper_->wait(), 0) << helper_->readStderr();

    std::cout << "[measured] " << room.name << ": far side " << shareHeard(kFarSide, transcript) * 100
              << " %, user " << shareHeard(kUser, transcript) * 100 << " % of the content words\n";
    EXPECT_LE(shareHeard(kFarSide, transcript), room.maxFarSideShare) << shown;
    EXPECT_GE(shareHeard(kUser, transcript), room.minUserShare) << shown;
}

class EchoInTheRoom : public RoomFixture, public ::testing::WithParamInterface<Room> {};

TEST_P(EchoInTheRoom, FarSideStaysOutOfTheUsersTranscript) {
    const Room& room = GetParam();
    server_->makeRoom(std::chrono::milliseconds(room.delayMs), room.volumePercent);
    startHelper(room.extraArguments);
    if (HasFatalFailure()) return;
    converse(room);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, EchoInTheRoom,
    // The canceller finds the echo's delay during the first far sentence and
    // then starts over on it. In the room benchmark on a busy machine the user
    // kept 73 % of the content words or more (93 % without the room); losses
    // gather in the first answer.
    ::testing::Values(Room{"Near60ms60percent", 60, 60, false, {}, 0.25, 0.4},
                      Room{"Far200ms100percent", 200, 100, false, {}, 0.25, 0.4},
                      Room{"ChosenDevice", 60, 60, false, {"--device", "mic"}, 0.25, 0.4},
                      // Both at once: the canceller dampens the user heavily (a fifth to
                      // a third of the words are kept) but does not erase them.
                      Room{"DoubleTalk", 60, 60, true, {}, 0.25, 0.05}),
    [](const ::testing::TestParamInfo<Room>& room) { return std::string(room.param.name); });

// Reads the helper's events until a "source" event reports the input ready or
// not, as wanted; false when none has within the bound.
bool waitForSourceReady(Process& helper, bool ready, std::chrono::milliseconds bound) {
    return helper
        .waitForEvent(
            [ready](const json& event) { return event.value("type", "") == "source" && event.value("ready", !ready) == ready; },
            bound)
        .has_value();
}

// The desktop's sound server restarts during the call (it crashed, or the
// user restarted it): the microphone is recorded again once it is back, and so
// is what plays, so the far side still stays out of the user's text.
TEST_F(RoomFixture, FarSideStaysOutAfterTheServerRestarts) {
    startHelper({});
    if (HasFatalFailure()) return;
    server_->kill();
    ASSERT_TRUE(waitForSourceReady(*helper_, false, 10s)) << "the microphone never went quiet";
    ASSERT_TRUE(server_->restart()) << server_->failure();
    const Room room{"AfterRestart", 60, 60, false, {}, 0.25, 0.4};
    server_->makeRoom(std::chrono::milliseconds(room.delayMs), room.volumePercent);
    ASSERT_TRUE(waitForSourceReady(*helper_, true, 10s)) << "the microphone was not recorded again";
    converse(room);
}

}  // namespace
}  // namespace brisvale::testing
