// One record stream of the audio server, owned with its callbacks: what the
// microphone and the system-audio stream share. It records a source in the
// format it is given, converted by the server, and is never moved by the
// server to another source: a source that goes away ends the stream.
//
// Threading rule: everything here runs with the main-loop lock held. The
// listener is called on the main loop's thread with that lock held, and may
// release the stream from there.
#pragma once

#include "capture/pulse/PulseConnection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::capture::pulse {

class PulseRecordStream {
public:
    // How much captured audio an owner holds for a consumer that falls behind.
    static constexpr double kMaxQueuedSeconds = 300.0;
    // How long the server may take to set up a record stream.
    static constexpr std::uint64_t kStartTimeoutMicroseconds = 5'000'000;

    class Listener {
    public:
        // What the stream captured since the last call, holes (where nothing
        // was recorded) left out; never empty.
        virtual void recorded(PulseRecordStream& stream, std::vector<std::byte> bytes) = 0;
        virtual void stateChanged(PulseRecordStream& stream, pa_stream_state_t state) = 0;

    protected:
        ~Listener() = default;
    };

    struct Settings {
        const char* name = "";  // the stream's and its media's name, as the server shows them
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
        std::size_t fragmentBytes = 0;  // how much the server hands over at a time
        // The most the server holds for a reader that does not read; 0: the server's default.
        std::size_t serverBufferBytes = 0;
        bool wantEchoCancel = false;  // asks a filter-aware server for its echo canceller
    };

    // Connects a record stream on the source; none when the library refuses
    // (the connection's errorDescription() tells why).
    static std::unique_ptr<PulseRecordStream> open(PulseConnection& connection, const std::string& sourceName,
                                                   const Settings& settings, Listener& listener);
    // Disconnects; a start still awaited ends with "Connection terminated".
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Terminated once the stream is released.
    pa_stream_state_t state() const;

    // Calls done once: with none when the stream runs, else why not: the
    // library's words when the server refuses it, "Timeout" when it does not
    // run within kStartTimeoutMicroseconds (the stream is then released), or
    // "Connection terminated" when it is released first. done runs before the
    // listener hears of the change, and must not release the stream.
    using StartHandler = std::function<void(std::optional<std::string> failure)>;
    void whenRunning(StartHandler done);
    // Asks the server of a running stream to hand over fragmentBytes at a time
    // from now on; a refusal leaves the fragment as it was.
    void setFragmentBytes(std::size_t fragmentBytes);

private:
    PulseRecordStream(PulseConnection& connection, Listener& listener);
    void onStateChange();
    void onRead();
    void finishStart(std::optional<std::string> failure);

    PulseConnection& connection_;
    Listener& listener_;
    StreamPtr stream_;
    StartHandler starting_;
    pa_time_event* startTimer_ = nullptr;
};

}  // namespace brisvale::capture::pulse
