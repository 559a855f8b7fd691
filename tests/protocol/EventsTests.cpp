#include "protocol/Emit.h"
#include "protocol/Events.h"

#include "GoldenEvents.h"

#include <gtest/gtest.h>

namespace brisvale::protocol {
namespace {

TEST(Events, EachBuilderWritesItsWireLine) {
    for (const auto& golden : goldenEvents()) EXPECT_EQ(serialize(golden.event), golden.line);
}

// errorWasEmitted() turns on for the "error" event alone, not for the word.
TEST(Events, OnlyTheErrorEventIsAnError) {
    EXPECT_TRUE(events::isError(events::error("")));
    EXPECT_FALSE(events::isError(events::transcript("me", "error", true)));
    EXPECT_FALSE(events::isError(events::recognizerStarted("error", "error")));
    EXPECT_FALSE(events::isError(events::stopped()));
    EXPECT_FALSE(events::isError(Event::array({"type", "error"})));
}

}  // namespace
}  // namespace brisvale::protocol
