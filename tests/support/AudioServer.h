// A private headless audio server for one test (scripts/audio-server.sh): its
// own runtime folder and socket under a short temporary folder, a virtual
// microphone ("mic", fed by the sink "micfeed") and a virtual speaker ("spk",
// the default sink, heard on "spk.monitor"). Stopped and removed with the object.
// BRISVALE_AUDIO_SERVER chooses its kind (pulseaudio or pipewire), as for the script.
//
//   AudioServer server;
//   ASSERT_TRUE(server.ready()) << server.failure();
//   Process helper({BRISVALE_AUDIO_BINARY, ...}, {.environment = server.environment()});
//   server.playIntoMicrophone(wav);
#pragma once

#include "support/Process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brisvale::testing {

class AudioServer {
public:
    struct Options {
        // Extra modules, each "module-x arg=value ...".
        std::vector<std::string> modules;
    };
    enum class Kind { PulseAudio, PipeWire };
    // The kind that a server started now would be.
    static Kind kind();
    static bool onPipeWire() { return kind() == Kind::PipeWire; }
    // The echo canceller of the virtual microphone and speaker, as a desktop may have it
    // (source "mic_ec", whose master is "mic").
    static std::vector<std::string> echoCancelModules();

    // The full path of a program found on PATH (the name itself when none is found).
    static std::string tool(const std::string& name);

    AudioServer() : AudioServer(Options{}) {}
    explicit AudioServer(Options options);
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    bool ready() const { return ready_; }
    // Why the start failed, with the server's log.
    const std::string& failure() const { return failure_; }
    const std::string& directory() const { return directory_; }
    // NAME=value entries that point a client at this server.
    const std::vector<std::string>& environment() const { return environment_; }
    // Sets those entries in this process (for in-process clients) until the server stops.
    void exportEnvironment();

    // Runs a client tool (pactl, paplay, parec, ...) against this server.
    Completed run(const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // pactl with these arguments; fails the calling test when pactl fails.
    std::string pactl(const std::vector<std::string>& arguments) const;

    // Plays a sound file to its end into the microphone, or on the speaker.
    void playIntoMicrophone(const std::string& file) const;
    void playOnSpeaker(const std::string& file) const;
    // Starts playing without waiting (on the default sink when sink is empty, so
    // that the server moves it when the default changes); the player ends with
    // the returned object.
    std::unique_ptr<Process> startPlaying(const std::string& file, const std::string& sink) const;

    // Makes the server a room (scripts/audio-server.sh room): what plays on the
    // speaker reaches the microphone again delay later at volumePercent. Fails
    // the calling test when it cannot.
    void makeRoom(std::chrono::milliseconds delay, int volumePercent) const;

    // A 16-bit WAV of a sine (the same in every channel) in this server's folder; returns its path.
    std::string makeSine(const std::string& name, double seconds, double frequency, double amplitude,
                         int rate = 48000, int channels = 1) const;

    // PipeWire only: pauses its session manager (SIGSTOP), which then names no
    // new default and links no new stream, or lets it go on. New clients
    // cannot connect while it is paused: a ServerClient connected before can.
    void pauseSessionManager(bool paused) const;
    // The address of its socket (PULSE_SERVER).
    std::string address() const;

    std::string log() const;
    void stop();

    // Stops the server's processes, keeping its folder; restart() starts it
    // again there with the same devices (the same socket for its clients).
    void kill();
    bool restart();

private:
    bool startInDirectory();
    Options options_;
    std::string directory_;
    std::vector<std::string> environment_;
    bool ready_ = false;
    bool exported_ = false;
    std::string failure_;
};

}  // namespace brisvale::testing
