// The standard-input control channel of a capturing helper, against a private
// audio server: what stops it, what does not, and what the host cannot break.
#include "support/AudioServer.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()) << server.failure(); }

    // A PCM capture of the microphone that has announced "ready".
    std::unique_ptr<Process> startCapture() {
        auto helper = std::make_unique<Process>(std::vector<std::string>{BRISVALE_AUDIO_BINARY, "--source", "me", "--pcm"},
                                                Process::Options{server.environment(), false});
        const auto ready = helper->waitForEvent("ready");
        EXPECT_TRUE(ready) << "no ready event";
        return helper;
    }

    // Everything after the request to stop: the two final meter events and "stopped".
    static void expectCleanStop(Process& helper) {
        const auto rest = parseEvents(helper.readRemainingOutput());
        std::vector<nlohmann::json> finals;
        for (const auto& event : rest) {
            if (event["type"] == "source" && event["level"].is_number_integer()) finals.push_back(event);
        }
        ASSERT_EQ(finals.size(), 2u);
        EXPECT_EQ(finals[0]["speaker"], "me");
        EXPECT_EQ(finals[1]["speaker"], "them");
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back().dump(), R"({"type":"stopped"})");
        EXPECT_EQ(helper.wait(), 0);
        EXPECT_EQ(helper.readStderr(), "");
    }

    AudioServer server;
};

TEST_F(ControlChannel, OnlyAnExactStopLineStopsAndCrLfCounts) {
    auto helper = startCapture();
    helper->write("STOP\n stop\nstop \nstop now\n\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(helper->wait(0ms)) << "a line other than stop ended the helper";
    helper->write("stop\r\n");
    expectCleanStop(*helper);
}

TEST_F(ControlChannel, EndOfInputStops) {
    auto helper = startCapture();
    helper->closeStdin();
    expectCleanStop(*helper);
}

TEST_F(ControlChannel, JunkAndAGiantLineNeitherGrowMemoryNorBlockStop) {
    auto helper = startCapture();
    std::string junk;
    for (int i = 0; i < 20000; ++i) junk += "junk line " + std::to_string(i) + "\n";
    for (int i = 0; i < 50; ++i) helper->write(junk);  // a million lines
    const std::string block(1 << 20, 'x');
    std::thread drainer([&] { helper->readRemainingOutput(60s); });  // keep its output flowing
    for (int i = 0; i < 512; ++i) helper->write(block);  // 512 MiB without a line feed
    if (kMeasuresMemory) {
        const long peak = peakResidentKiB(helper->pid());
        EXPECT_LT(peak, 64 * 1024) << "peak resident KiB after a million lines and a 512 MiB line";
    }
    helper->write("\nstop\n");
    EXPECT_EQ(helper->wait(30s), 0);
    drainer.join();
}

TEST_F(ControlChannel, ASignalWhileCapturingStopsWithStatusZero) {
    auto helper = startCapture();
    helper->signal(SIGINT);
    expectCleanStop(*helper);
}

TEST_F(ControlChannel, LaterStopRequestsEndWithTheFirst) {
    auto helper = startCapture();
    helper->write("stop\n");
    helper->signal(SIGTERM);
    helper->signal(SIGINT);
    helper->closeStdin();
    // Whichever request ends it, the first stop is carried out to "stopped".
    expectCleanStop(*helper);
}

}  // namespace
}  // namespace brisvale::testing
