/*
 * Follows an event from its JSON object to the bytes a sink receives. serialize makes the line
 * without its line feed, and emit passes the finished line, line feed included, to the sink in
 * force. That sink is state shared by the process: a ScopedEventSink or the recorder replaces it
 * for a scope, so each test installs its own before it emits. The pipe tests put a real descriptor
 * behind the sink to check whole lines under contention and the exit when nobody reads.
 */
#include "protocol/Emit.h"
#include "protocol/Events.h"

#include "support/EventRecorder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace brisvale::protocol {
namespace {

TEST(Emit, WritesOneCompactLineWithEscapesAndUtf8) {
    const std::string line = serialize({{"type", "transcript"}, {"text", "a\nb\t→ \"q\" /"}, {"final", false}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\\n"), std::string::npos);
    EXPECT_NE(line.find("→"), std::string::npos);
    auto back = nlohmann::json::parse(line);
    EXPECT_EQ(back["text"], "a\nb\t→ \"q\" /");
}

TEST(Emit, TextThatIsNotUtf8ReachesTheWireWithEachBadByteReplaced) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"a\xff" "b", "a" + fffd + "b"},
        {"\xe2\x82x", fffd + fffd + "x"},           // a sequence cut short: both of its bytes
        {"\xed\xa0\x80", fffd + fffd + fffd},      // an encoded surrogate
        {"\xc0\xaf", fffd + fffd},                  // an overlong form
        {"end\xf0\x9f", "end" + fffd + fffd},       // cut at the end
        {"é → 😀", "é → 😀"},                        // valid text is unchanged
    };
    testing::EventRecorder recorder;
    // The same bytes go in as a value, inside an array and as part of a key, because a repair
    // limited to top-level values would leave the other two broken.
    for (const auto& c : cases) emit({{"type", "transcript"}, {"text", c.in}, {"list", {c.in}}, {"k" + c.in, 1}});
    ASSERT_EQ(recorder.lines().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The parser rejects malformed UTF-8, so a bad byte left in the line throws here before
        // any comparison.
        const auto event = nlohmann::json::parse(recorder.lines()[i]);
        EXPECT_EQ(event["text"], cases[i].out) << i;
        EXPECT_EQ(event["list"][0], cases[i].out) << i;
        EXPECT_TRUE(event.contains("k" + cases[i].out)) << i;
    }
}

TEST(Emit, LinesFromManyThreadsNeverMix) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // small pipe: many short writes
    // Held in an optional so that the sink can be taken down by hand before its descriptor is
    // closed.
    std::optional<ScopedEventSink> toPipe(std::in_place, descriptorSink(fds[1]));
    std::string output;
    // The reader has to run before the writers are joined: 800 lines of 6400 audio bytes are over
    // 5 MB, far more than the pipe holds, so unread writes would block for good.
    std::thread reader([&] {
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            // Each thread fills its audio with its own letter, so speaker "2" must carry nothing
            // but 'C'. A foreign fragment breaks either the JSON or this match.
            for (int i = 0; i < 200; ++i) emit({{"type", "pcm"}, {"speaker", std::to_string(w)}, {"audio", std::string(6400, 'A' + w)}});
        });
    }
    for (auto& writer : writers) writer.join();
    // The reader's loop ends only when read reports end of file, which needs the write end closed.
    // Hence the order: join the writers, drop the sink, close, then join the reader.
    toPipe.reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const auto event = nlohmann::json::parse(output.substr(start, end - start));
        const char expected = static_cast<char>('A' + std::stoi(event["speaker"].get<std::string>()));
        EXPECT_EQ(event["audio"], std::string(6400, expected));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 800u);
}

TEST(Emit, AnInstalledSinkTakesWholeLinesUntilItsScopeEnds) {
    std::vector<std::string> outer;
    std::vector<std::string> inner;
    {
        ScopedEventSink outerSink([&](std::string_view line) { outer.emplace_back(line); });
        // Goes to the outer sink, as does the event after the inner scope. Restoring the previous
        // sink, not just clearing it, is what puts both lines in one list.
        emit(events::stopped());
        {
            ScopedEventSink innerSink([&](std::string_view line) { inner.emplace_back(line); });
            emit(events::recognizerStarted("me", "startup"));
        }
        emit(events::finalSource("them"));
    }
    EXPECT_EQ(outer, (std::vector<std::string>{"{\"type\":\"stopped\"}\n",
                                               R"({"active":false,"level":0,"ready":false,"speaker":"them","type":"source"})"
                                               "\n"}));
    EXPECT_EQ(inner, (std::vector<std::string>{R"({"reason":"startup","speaker":"me","type":"recognizer-started"})"
                                               "\n"}));
}

TEST(Emit, AnErrorEventIsRecordedWhicheverSinkTakesIt) {
    // A null sink still has to leave the error recorded, so the record cannot depend on a line
    // being delivered.
    ScopedEventSink dropped(nullptr);
    emit(events::error("Timeout"));
    EXPECT_TRUE(errorWasEmitted());
}

TEST(EmitDeathTest, AReaderThatClosedItsEndEndsTheProcessWithStatusOne) {
    // The threadsafe style runs the statement in a freshly started process. Status 2 means the
    // pipe could not be made and 0 means emit returned, so only an exit inside emit gives the
    // expected 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_IGN);  // as the helper does: EPIPE, not the signal
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ScopedEventSink toPipe(descriptorSink(fds[1]));
            emit(events::stopped());
            std::_Exit(0);  // not reached
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace brisvale::protocol
