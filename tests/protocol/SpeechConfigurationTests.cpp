/*
 * Feeds configuration lines to SpeechConfiguration::read and checks either the phrases it returns
 * or how it refuses. Refusals come in two kinds: CaptureError with an exact message for a broken
 * rule, and DecodingError for input of the wrong shape. A table of rejected lines drives one
 * parameterized test, and two plain tests hold the accepted side of the same limits.
 */
#include "protocol/CaptureError.h"
#include "protocol/SpeechConfiguration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisvale {
namespace {

// Matched in full against the error's message, so a change of wording has to be made here as well.
constexpr const char* kTooLarge = "Speech configuration is too large.";
constexpr const char* kInvalid = "Invalid speech configuration.";
constexpr const char* kTooMany = "The vocabulary has more than 100 phrases.";
// The message names the phrase (counted from 1) and the limit it broke.
std::string badPhrase(int number, const std::string& broken) {
    return "Speech vocabulary must contain short, nonempty phrases: phrase " + std::to_string(number) + " " + broken + ".";
}
const std::string kEmpty = "is empty";
const std::string kLong = "is longer than 80 characters";
const std::string kControl = "contains a control or format character";

// Building the line through the JSON library escapes tabs and quotes in the phrases. Its dump
// throws on malformed UTF-8, so phrases passed here must be valid text.
std::string line(const std::vector<std::string>& phrases, const std::string& type = "configure") {
    return nlohmann::json{{"type", type}, {"phrases", phrases}}.dump();
}

struct RejectCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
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
        // Also catches the opposite mix-up: a case that expects a decoding failure has an empty
        // message, which no rule's text equals.
        EXPECT_EQ(error.message(), c.message);
    } catch (const SpeechConfiguration::DecodingError& error) {
        EXPECT_EQ(c.message, "") << "decoding failed instead: " << error.what();
        EXPECT_NE(std::string(error.what()), "");
    }
}

// Limits are tried one step past their edge. An emoji counts as two characters, as in UTF-16: 79
// letters plus one make 81 and fail, though that is only 80 code points. The 40001 spaces are not
// JSON either, yet the size error is expected, so size must be checked before decoding.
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
        RejectCase{"TooManyPhrases", line(std::vector<std::string>(101, "ok")), kTooMany},
        RejectCase{"SpacesOnly", line({"   "}), badPhrase(1, kEmpty)},
        RejectCase{"Empty", line({""}), badPhrase(1, kEmpty)},
        RejectCase{"TooLong", line({std::string(81, 'a')}), badPhrase(1, kLong)},
        RejectCase{"TooLongWithEmoji", line({std::string(79, 'a') + "\U0001F600"}), badPhrase(1, kLong)},
        RejectCase{"InnerTab", line({"a\tb"}), badPhrase(1, kControl)},
        RejectCase{"ZeroWidthJoiner", line({"a\u200Db"}), badPhrase(1, kControl)},
        RejectCase{"SoftHyphen", line({"a\u00ADb"}), badPhrase(1, kControl)},
        RejectCase{"OneBadAmongGood", line({"good", "", "fine"}), badPhrase(2, kEmpty)},
        RejectCase{"OneByteOverTheLimit", std::string(40001, ' '), kTooLarge}),
    [](const ::testing::TestParamInfo<RejectCase>& rejectCase) { return rejectCase.param.name; });

TEST(SpeechConfiguration, AcceptsAndTrimsInTheHostsOrder) {
    EXPECT_EQ(SpeechConfiguration::read(line({})), std::vector<std::string>{});
    // Trimming covers tabs and the ideographic space and comes before the control-character check,
    // or the leading tab would be refused. The repeated "b" stays, since duplicates are not
    // merged.
    EXPECT_EQ(SpeechConfiguration::read(line({" \tKubernetes\u3000", "b", "b"})),
              (std::vector<std::string>{"Kubernetes", "b", "b"}));
    EXPECT_EQ(SpeechConfiguration::read(line(std::vector<std::string>(100, "x"))).size(), 100u);
    EXPECT_EQ(SpeechConfiguration::read(line({std::string(80, 'a')}))[0].size(), 80u);
    // 78 letters plus two for the emoji reach the limit of 80 exactly. The size is 82 because the
    // emoji takes four bytes in UTF-8.
    EXPECT_EQ(SpeechConfiguration::read(line({std::string(78, 'a') + "\U0001F600"}))[0].size(), 82u);
    // Other keys are ignored.
    EXPECT_EQ(SpeechConfiguration::read(R"({"type":"configure","phrases":["a"],"extra":1})"),
              std::vector<std::string>{"a"});
}

TEST(SpeechConfiguration, SizeLimitIsExactlyFortyThousandBytes) {
    // Pad a valid object with spaces inside it to exactly 40000 bytes: parsed.
    std::string exact = line({"a"});
    // Index 1 is just after the opening brace, where JSON allows white space. The object is 36
    // bytes long, so 39964 spaces are added.
    exact.insert(1, std::string(40000 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 40000u);
    EXPECT_EQ(SpeechConfiguration::read(exact), std::vector<std::string>{"a"});
    // Still valid JSON, now 40001 bytes, so only the size can be the reason for the refusal.
    exact.insert(1, " ");
    EXPECT_THROW(SpeechConfiguration::read(exact), CaptureError);
}

}  // namespace
}  // namespace brisvale
