/*
 * Checks SpeechConfiguration::read(), which turns one JSON line into a list of trimmed phrases or
 * throws. A line that is not JSON, or whose fields are missing or of the wrong type, gives a
 * DecodingError; a line that breaks a rule on size, type or phrases gives a CaptureError with one
 * of three fixed messages. The accepting tests sit right at the limits that the rejecting ones
 * step over.
 */
#include "host/protocol/CaptureError.h"
#include "host/protocol/SpeechConfiguration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisvale {
namespace {

constexpr const char* kTooLarge = "Speech configuration is too large.";
constexpr const char* kInvalid = "Invalid speech configuration.";
constexpr const char* kBadPhrase = "Speech vocabulary must contain short, nonempty phrases.";

std::string line(const std::vector<std::string>& phrases, const std::string& type = "configure") {
    return nlohmann::json{{"type", type}, {"phrases", phrases}}.dump();
}

struct RejectCase {
    std::string name;
    std::string line;
    std::string message;  // empty: a decoding failure, reported in the decoder's words
};

class SpeechConfigurationRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(SpeechConfigurationRejects, WithTheRightError) {
    const auto& c = GetParam();
    try {
        SpeechConfiguration::read(c.line);
        FAIL() << "accepted";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.message(), c.message);
    } catch (const SpeechConfiguration::DecodingError& error) {
        // Reaching this with a message set means that a rule should have refused the line but the
        // decoder did first.
        EXPECT_EQ(c.message, "") << "decoding failed instead: " << error.what();
        EXPECT_NE(std::string(error.what()), "");
    }
}

// TooLongWithEmoji counts UTF-16 units: 79 letters and an emoji of two units make 81, one over 80.
// OneByteOverTheLimit is no JSON at all, yet it must be called too large, so the size is checked
// before the parsing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechConfigurationRejects,
    ::testing::Values(
        RejectCase{"NotJson", "stop", ""},
        RejectCase{"NotAnObject", "[1,2]", ""},
        RejectCase{"PhrasesMissing", R"({"type":"configure"})", ""},
        RejectCase{"PhrasesNull", R"({"type":"configure","phrases":null})", ""},
        RejectCase{"PhraseNotString", R"({"type":"configure","phrases":[1]})", ""},
        RejectCase{"TypeNotString", R"({"type":1,"phrases":[]})", ""},
        RejectCase{"TypeCase", line({}, "Configure"), kInvalid},
        RejectCase{"TooManyPhrases", line(std::vector<std::string>(101, "ok")), kInvalid},
        RejectCase{"SpacesOnly", line({"   "}), kBadPhrase},
        RejectCase{"Empty", line({""}), kBadPhrase},
        RejectCase{"TooLong", line({std::string(81, 'a')}), kBadPhrase},
        RejectCase{"TooLongWithEmoji", line({std::string(79, 'a') + "\U0001F600"}), kBadPhrase},
        RejectCase{"InnerTab", line({"a\tb"}), kBadPhrase},
        RejectCase{"ZeroWidthJoiner", line({"a\u200Db"}), kBadPhrase},
        RejectCase{"SoftHyphen", line({"a\u00ADb"}), kBadPhrase},
        RejectCase{"OneBadAmongGood", line({"good", "", "fine"}), kBadPhrase},
        RejectCase{"OneByteOverTheLimit", std::string(40001, ' '), kTooLarge}),
    [](const ::testing::TestParamInfo<RejectCase>& rejectCase) { return rejectCase.param.name; });

TEST(SpeechConfiguration, AcceptsAndTrimsInTheHostsOrder) {
    EXPECT_EQ(SpeechConfiguration::read(line({})), std::vector<std::string>{});
    // U+3000 is trimmed like the space and the tab, and the repeated b is kept.
    EXPECT_EQ(SpeechConfiguration::read(line({" \tKubernetes\u3000", "b", "b"})),
              (std::vector<std::string>{"Kubernetes", "b", "b"}));
    EXPECT_EQ(SpeechConfiguration::read(line(std::vector<std::string>(100, "x"))).size(), 100u);
    EXPECT_EQ(SpeechConfiguration::read(line({std::string(80, 'a')}))[0].size(), 80u);
    // 78 letters and two units make 80, just allowed; the size is 82 because the emoji takes four
    // bytes in UTF-8.
    EXPECT_EQ(SpeechConfiguration::read(line({std::string(78, 'a') + "\U0001F600"}))[0].size(), 82u);
    // Other keys are ignored.
    EXPECT_EQ(SpeechConfiguration::read(R"({"type":"configure","phrases":["a"],"extra":1})"),
              std::vector<std::string>{"a"});
}

TEST(SpeechConfiguration, SizeLimitIsExactlyFortyThousandBytes) {
    // Pad a valid object with spaces inside it to exactly 40000 bytes: parsed.
    std::string exact = line({"a"});
    // Index 1 is right after the opening brace, where JSON allows whitespace, so only the size
    // changes.
    exact.insert(1, std::string(40000 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 40000u);
    EXPECT_EQ(SpeechConfiguration::read(exact), std::vector<std::string>{"a"});
    // Still valid JSON, but now 40001 bytes, so only the size can be the reason for the refusal.
    exact.insert(1, " ");
    EXPECT_THROW(SpeechConfiguration::read(exact), CaptureError);
}

}  // namespace
}  // namespace brisvale
