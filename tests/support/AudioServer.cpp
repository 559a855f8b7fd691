/*
 * Runs a private audio server for tests by calling the project's shell script, with everything for
 * one server kept in a short temporary folder. Starting turns the script's export lines into
 * environment entries, which are then handed to the child processes that play, query or build the
 * room, so the test process keeps its own environment unless exportEnvironment is called. The
 * folder path also serves as state: kill leaves it so that restart can start in it again, while
 * stop deletes and clears it, after which restart returns false.
 */
#include "support/AudioServer.h"

#include <cctype>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace brisvale::testing {

namespace {

const std::string kScript = std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh";

std::string makeShortDirectory() {
    // The socket path lives inside and must fit in 108 bytes.
    std::string pattern = "/tmp/bvas.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. The empty
    // result is what the constructor checks for.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Entries of the script's "export A=x B=y" line.
std::vector<std::string> parseExports(const std::string& output) {
    std::vector<std::string> entries;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        // The 7 skips "export ", so "export A=x B=y" gives "A=x" and "B=y". Words are split on
        // white space and quotes are not interpreted, so a value must contain neither.
        std::istringstream words(line.substr(7));
        std::string word;
        while (words >> word) entries.push_back(word);
    }
    return entries;
}

}  // namespace

std::string AudioServer::tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // With no executable found, the bare name goes back and the failure shows where the caller
    // tries to run it.
    return name;
}

std::vector<std::string> AudioServer::echoCancelModules() {
    return {"module-echo-cancel source_master=mic sink_master=spk source_name=mic_ec sink_name=spk_ec "
            "source_properties=device.description=VirtualMicEchoCancelled"};
}

AudioServer::Kind AudioServer::kind() {
    const Completed answered = runToEnd({kScript, "kind"});
    // A prefix match, so a trailing newline does no harm. Any other answer, even an empty one,
    // counts as PulseAudio.
    return answered.out.rfind("pipewire", 0) == 0 ? Kind::PipeWire : Kind::PulseAudio;
}

AudioServer::AudioServer(Options options) : options_(std::move(options)), directory_(makeShortDirectory()) {
    if (directory_.empty()) {
        failure_ = "no temporary folder for the audio server";
        return;
    }
    // By now failure_ already holds the server's log, which stop deletes with the folder.
    if (!startInDirectory()) stop();
}

bool AudioServer::startInDirectory() {
    std::vector<std::string> arguments{kScript, "start", directory_};
    for (const auto& module : options_.modules) arguments.push_back(module);
    const Completed started = runToEnd(arguments, {}, std::chrono::seconds(30));
    environment_ = parseExports(started.out);
    // Exit status 0 is not enough: without exported entries the clients could not be pointed at
    // this server.
    ready_ = started.status == 0 && !environment_.empty();
    if (!ready_) {
        failure_ = "the audio server did not start (status " + std::to_string(started.status) + "): " + started.err +
                   "\nits log:\n" + log();
    }
    return ready_;
}

// Leaves directory_, environment_ and ready_ as they were, so ready_ stays true although the
// server is down.
void AudioServer::kill() {
    if (!directory_.empty()) runToEnd({kScript, "stop", directory_}, {}, std::chrono::seconds(20));
}

// Passes the same folder and modules again and replaces environment_. An earlier makeRoom call is
// not repeated here.
bool AudioServer::restart() { return !directory_.empty() && startInDirectory(); }

AudioServer::~AudioServer() { stop(); }

void AudioServer::exportEnvironment() {
    for (const auto& entry : environment_) {
        // Splits at the first equals sign, so "A=x=y" sets A to "x=y".
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    exported_ = true;
}

Completed AudioServer::run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const {
    return runToEnd(arguments, {}, timeout, environment_);
}

std::string AudioServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{tool("pactl")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Completed result = run(command);
    EXPECT_EQ(result.status, 0) << "pactl failed: " << result.err;
    // PipeWire's session manager applies a new default a moment after pactl
    // returns; a test that changes a default means the change to have happened.
    if (result.status == 0 && arguments.size() == 2 &&
        (arguments[0] == "set-default-source" || arguments[0] == "set-default-sink")) {
        // "set-default-source" loses its 12-character prefix and becomes the query
        // "get-default-source".
        const std::string query = "get-default-" + arguments[0].substr(std::string("set-default-").size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::string current = run({tool("pactl"), query}).out;
            while (!current.empty() && std::isspace(static_cast<unsigned char>(current.back()))) current.pop_back();
            if (current == arguments[1]) break;
            if (std::chrono::steady_clock::now() > deadline) {
                // Marks the test as failed without leaving it, so the caller still gets pactl's
                // output.
                ADD_FAILURE() << "the server's default is still " << current << ", not " << arguments[1];
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return result.out;
}

void AudioServer::playIntoMicrophone(const std::string& file) const {
    const Completed result = run({tool("paplay"), "--device=micfeed", file}, std::chrono::seconds(120));
    EXPECT_EQ(result.status, 0) << "paplay failed: " << result.err;
}

void AudioServer::playOnSpeaker(const std::string& file) const {
    const Completed result = run({tool("paplay"), "--device=spk", file}, std::chrono::seconds(120));
    EXPECT_EQ(result.status, 0) << "paplay failed: " << result.err;
}

// Returns while the file is still playing; the caller waits on the process. An empty sink leaves
// out --device, so the server's default sink is used.
std::unique_ptr<Process> AudioServer::startPlaying(const std::string& file, const std::string& sink) const {
    Process::Options processOptions;
    processOptions.environment = environment_;
    processOptions.closeStdinAtStart = true;
    std::vector<std::string> arguments{tool("paplay")};
    if (!sink.empty()) arguments.push_back("--device=" + sink);
    arguments.push_back(file);
    return std::make_unique<Process>(std::move(arguments), processOptions);
}

// Unlike start and stop, this passes environment_ to the script, so the server must have been
// started first.
void AudioServer::makeRoom(std::chrono::milliseconds delay, int volumePercent) const {
    const Completed made = runToEnd({kScript, "room", directory_, std::to_string(delay.count()),
                                     std::to_string(volumePercent)},
                                    {}, std::chrono::seconds(30), environment_);
    EXPECT_EQ(made.status, 0) << "the room did not start: " << made.err;
}

// The file lies in the server's folder and disappears with stop. The amplitude scales a full-scale
// sine, so 0.5 gives half of full scale.
std::string AudioServer::makeSine(const std::string& name, double seconds, double frequency, double amplitude,
                                  int rate, int channels) const {
    const std::string path = directory_ + "/" + name;
    const Completed made = runToEnd({tool("sox"), "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                                     "16", path, "synth",
                                     std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                                     std::to_string(amplitude)});
    EXPECT_EQ(made.status, 0) << "sox failed: " << made.err;
    return path;
}

void AudioServer::pauseSessionManager(bool paused) const {
    std::ifstream file(directory_ + "/wireplumber.pid");
    pid_t pid = 0;
    ASSERT_TRUE(file >> pid) << "no session manager runs for this server";
    // The global kill, not the member of that name. SIGSTOP freezes the process without ending it,
    // so a paused manager needs a second call with false.
    ASSERT_EQ(::kill(pid, paused ? SIGSTOP : SIGCONT), 0);
}

std::string AudioServer::address() const {
    const std::string name = "PULSE_SERVER=";
    for (const auto& entry : environment_) {
        if (entry.rfind(name, 0) == 0) return entry.substr(name.size());
    }
    // Empty when no start has delivered the entry.
    return {};
}

// Gives an empty string when there is no log file, as after stop.
std::string AudioServer::log() const {
    std::ifstream file(directory_ + "/server.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Safe to repeat, since both a failed constructor and the destructor call it. The script runs
// before the folder is removed because it is given that folder to find the server.
void AudioServer::stop() {
    if (directory_.empty()) return;
    runToEnd({kScript, "stop", directory_}, {}, std::chrono::seconds(20));
    if (exported_) {
        // Exported names are removed, not set back to values they had before.
        for (const auto& entry : environment_) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
        exported_ = false;
    }
    std::error_code ignored;
    // The error_code form reports failure without throwing, which matters because the destructor
    // runs this.
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
    ready_ = false;
}

}  // namespace brisvale::testing
