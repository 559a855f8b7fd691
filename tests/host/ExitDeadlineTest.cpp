// The exit deadline of a stop ends the process, so each case runs in a child
// process of its own, with shorter times than the helper's.
#include "host/ExitDeadline.h"
#include "protocol/Emit.h"
#include "runtime/EventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace brisvale::host {
namespace {

using namespace std::chrono_literals;

constexpr ExitDeadlineTimes kTimes{.stopGrace = 100ms, .lineInProgressGrace = 50ms, .finalOutputLimit = 2000ms};

// Arms the deadline, then takes a final-output hold at each of the times after
// it and keeps them all: the process ends only by the deadline.
[[noreturn]] void stopHoldingTheOutputAt(const std::vector<std::chrono::milliseconds>& holdsAt) {
    runtime::EventLoop loop;
    armExitDeadline(loop.mainQueue(), kTimes);
    std::vector<std::unique_ptr<protocol::FinalOutputHold>> holds;
    for (const auto at : holdsAt) {
        loop.mainQueue().postAfter(at, [&holds] { holds.push_back(std::make_unique<protocol::FinalOutputHold>()); });
    }
    loop.runMainQueue();
    std::_Exit(2);  // not reached
}

struct HoldCase {
    const char* name;
    std::vector<std::chrono::milliseconds> holdsAt;
    std::chrono::milliseconds endsNotBefore;
};

class ExitDeadlineDeathTest : public ::testing::TestWithParam<HoldCase> {};

// The second case is a capture that was slow to stop before the recogniser
// began decoding what it had left: the deadline gives that decoding its whole
// limit, so its last text, or the report of what was left, still goes out.
TEST_P(ExitDeadlineDeathTest, WaitsForHeldOutputUpToTheLimitFromTheLatestHold) {
#if defined(__SANITIZE_THREAD__)
    // GCC 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which
    // std::timed_mutex::try_lock_for uses: it misses the lock and reports its unlock.
    GTEST_SKIP() << "ThreadSanitizer cannot see the deadline's timed lock";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(stopHoldingTheOutputAt(GetParam().holdsAt), ::testing::ExitedWithCode(0), "");
    const auto took = std::chrono::steady_clock::now() - started;
    // It looks every 100 ms, so it may end up to 100 ms before the limit.
    EXPECT_GE(took, GetParam().endsNotBefore - 100ms);
    EXPECT_LT(took, GetParam().endsNotBefore + 20s) << "the deadline ended the process late";
}

INSTANTIATE_TEST_SUITE_P(Holds, ExitDeadlineDeathTest,
                         ::testing::Values(HoldCase{"FromTheStop", {0ms}, 2000ms},
                                           HoldCase{"AnotherLateInTheStop", {0ms, 1500ms}, 3500ms}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace brisvale::host
