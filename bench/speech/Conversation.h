// The script of the speech benchmark: a two-party conversation of about a minute.
#pragma once

#include "support/SpeechFixture.h"

#include <string>
#include <vector>

namespace brisvale::bench {

struct Line {
    std::string speaker;  // "me" or "them"
    std::string text;
};

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Speakers are compared as exact strings, and the noise suppression benchmark counts
// any speaker other than "me" as the far side.
inline const std::vector<Line>& conversation() {
    static const std::vector<Line> lines = {
        {"them", "Good morning, thank you for joining the call today."},
        {"me", "Good morning. I am happy to be here."},
        {"them", "Could you tell me a little about your last project?"},
        {"me", "I worked on a system that collects weather data from many small stations."},
        {"them", "What was the hardest part of that work?"},
        {"me", "The hardest part was keeping the data correct when the network was slow."},
        {"them", "How did you test the system before it went live?"},
        {"me", "We wrote many small tests and ran them every night on a separate machine."},
        {"them", "That sounds careful. How large was the team?"},
        {"me", "There were five people, and I led the work on the server side."},
        {"them", "Why do you want to change jobs now?"},
        {"me", "I would like to work on products that people use every day."},
        {"them", "Thank you. Do you have any questions for us?"},
        {"me", "Yes. What would my first month look like?"},
    };
    return lines;
}

// Joins the lines of one speaker with single spaces, or those of both when speaker is empty; an
// unknown name gives an empty string. The word error rate is measured against this text, so it
// must match what is synthesised.
inline std::string scriptOf(const std::string& speaker) {
    std::string text;
    for (const auto& line : conversation()) {
        if (!speaker.empty() && line.speaker != speaker) continue;
        if (!text.empty()) text += ' ';
        text += line.text;
    }
    return text;
}

// The whole conversation as flite speech, each line followed by 0.8 s of quiet
// noise, appended to what audio already holds.
inline testing::Samples conversationAudio(testing::Samples audio = {}) {
    // Both speakers go into one track in script order. The last line gets its pause too, so the 14
    // lines add 11.2 s of quiet.
    for (const auto& line : conversation()) {
        const auto speech = testing::synthesize(line.text);
        audio.insert(audio.end(), speech.begin(), speech.end());
        const auto pause = testing::quietNoise(0.8);
        audio.insert(audio.end(), pause.begin(), pause.end());
    }
    return audio;
}

}  // namespace brisvale::bench
