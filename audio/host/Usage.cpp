#include "host/Usage.h"

#include "host/Options.h"


namespace brisvale::host {

namespace {

constexpr const char* kSynopsis =
    "Usage: brisvale-audio --source me|them [--pcm] [--device ID] [--language TAG]\n"
    "                      [--configured-input]\n"
    "       brisvale-audio --list-devices\n"
    "       brisvale-audio --probe [--language TAG]\n"
    "       brisvale-audio --request-screen-permission\n"
    "       brisvale-audio --request-speech-permission [--language TAG]\n"
    "       brisvale-audio --help | --version\n"
    "\n"
    "Captures one audio source of a conversation for a host application and writes\n"
    "JSON events on standard output, one per line.\n";

constexpr const char* kDetails =
    "\n"
    "Capture (--source) writes \"recognizer-started\", \"source\" (levels, 8 a second),\n"
    "\"ready\", then \"transcript\" or, with --pcm, \"pcm\" events; at the end two \"source\"\n"
    "events and \"stopped\". A failure writes \"error\" first. It stops on the line\n"
    "\"stop\" or the end of standard input, and on SIGTERM or SIGINT.\n"
    "With --configured-input the first input line is a vocabulary:\n"
    "  {\"type\":\"configure\",\"phrases\":[\"Kubernetes\",\"Ana\xC3\xAFs\"]}\n"
    "(at most 40000 bytes, 100 phrases, 80 UTF-16 units each).\n"
    "Nothing is written to standard error. Options have no short forms and no\n"
    "--name=value forms.\n"
    "\n"
    "Exit status:\n"
    "  0  a one-shot mode finished, or a capture was stopped\n"
    "  1  after an \"error\" event: no valid --source, a rejected vocabulary, a failed\n"
    "     start, a failure while capturing; or the host closed standard output\n"
    "\n"
    "Environment:\n"
    "  PULSE_SERVER, XDG_RUNTIME_DIR and the other variables of the PulseAudio\n"
    "  client library (pulse-client.conf(5)) choose the audio server; the program\n"
    "  reads none itself.\n"
    "\n"
    "See brisvale-audio(1) for the events and their fields.\n";

}  // namespace

// Each option's name at the margin, its meaning from column 24; a name too
// long for that has its meaning on the lines below.
std::string helpText() {
    constexpr std::size_t kMeaningColumn = 24;
    const std::string indent(kMeaningColumn, ' ');
    std::string text = kSynopsis;
    text += "\nOptions:\n";
    for (const auto& option : kOptions) {
        std::string head = "  " + std::string(option.name);
        if (!option.valueName.empty()) head += " " + std::string(option.valueName);
        head += head.size() + 2 <= kMeaningColumn ? std::string(kMeaningColumn - head.size(), ' ') : "\n" + indent;
        text += head;
        for (const char c : option.meaning) text += c == '\n' ? "\n" + indent : std::string(1, c);
        text += '\n';
    }
    text += kDetails;
    return text;
}

std::string versionText() { return "brisvale-audio " BRISVALE_VERSION "\n"; }

}  // namespace brisvale::host
