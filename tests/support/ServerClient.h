// A connection of the test's own to a private audio server: for commands that
// pactl lacks, or that must reach the server at a moment no new client could
// connect (its session manager paused, see AudioServer::pauseSessionManager).
//
//   ServerClient client(*server);
//   ASSERT_TRUE(client.connected()) << client.failure();
//   client.whenARecordStreamEnds([&] { server->pauseSessionManager(true); });
//   EXPECT_TRUE(client.unloadModule(index));
#pragma once

#include "support/AudioServer.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>

namespace brisvale::testing {

class ServerClient {
public:
    explicit ServerClient(const AudioServer& server);
    ~ServerClient();
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    bool connected() const { return connected_; }
    const std::string& failure() const { return failure_; }
    // Each waits for the server's answer; false when it refuses.
    bool unloadModule(std::uint32_t index);
    // Ends a record stream (a source output) as a mixer's "terminate" does.
    bool endRecordStream(std::uint32_t index);
    // The default sink's name as the server gives it (empty when it does not answer).
    std::string defaultSinkName();
    // From now on, act runs on the client's own thread, the moment the server
    // tells of a record stream that ended (at most once).
    void whenARecordStreamEnds(std::function<void()> act);

private:
    bool succeeds(pa_operation* (*command)(pa_context*, std::uint32_t, pa_context_success_cb_t, void*),
                  std::uint32_t index);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connected_ = false;
    std::string failure_;
    std::function<void()> onRecordStreamEnd_;
};

}  // namespace brisvale::testing
