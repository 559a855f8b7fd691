// Every option brisvale-audio accepts, in one table: the command line answers
// only for these, and --help lists them from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace brisvale::host {

enum class Option {
    Source,
    Pcm,
    Device,
    Language,
    ConfiguredInput,
    ListDevices,
    Probe,
    RequestScreenPermission,
    RequestSpeechPermission,
    Help,
    Version,
    Count,  // not an option: the number of them
};

struct OptionSpec {
    Option option;
    std::string_view name;       // exactly as written on the command line
    std::string_view valueName;  // empty for a flag
    std::string_view meaning;    // for --help: lines of at most 54 characters
};

inline constexpr std::array<OptionSpec, static_cast<std::size_t>(Option::Count)> kOptions{{
    {Option::Source, "--source", "me|them", "capture the microphone (me) or what the computer\nplays (them)"},
    {Option::Pcm, "--pcm", "", "write 16-bit PCM at 24000 Hz (\"pcm\" events)\ninstead of transcript text"},
    {Option::Device, "--device", "ID", "record this input (an \"id\" of --list-devices)\ninstead of the default one"},
    {Option::Language, "--language", "TAG", "recognition language (default en-US)"},
    {Option::ConfiguredInput, "--configured-input", "", "the first line of standard input is a vocabulary"},
    {Option::ListDevices, "--list-devices", "", "print the input devices as one JSON array, exit"},
    {Option::Probe, "--probe", "", "print one \"capabilities\" event, exit"},
    {Option::RequestScreenPermission, "--request-screen-permission", "",
     "print one \"screen-permission\" event (whether\nsystem audio can be recorded), exit"},
    {Option::RequestSpeechPermission, "--request-speech-permission", "",
     "print one \"capabilities\" event, exit (Linux has\nno speech permission to ask for)"},
    {Option::Help, "--help", "", "print this help, exit"},
    {Option::Version, "--version", "", "print the version, exit"},
}};

// Row i describes Option i, so that spec() is a lookup.
constexpr bool rowsInOptionOrder() {
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        if (kOptions[i].option != static_cast<Option>(i)) return false;
    }
    return true;
}
static_assert(rowsInOptionOrder());

constexpr const OptionSpec& spec(Option option) { return kOptions[static_cast<std::size_t>(option)]; }

}  // namespace brisvale::host
