// A stand-in audio server for the client library (the native protocol on a
// Unix socket) that completes the connection handshake, the protocol's
// authentication and client name, and then never answers again: a server that
// takes the connection and hangs.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace brisvale::testing {

// A Unix socket at `path` that listens for connections; the caller closes it.
inline int listenOnUnixSocket(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    return listener;
}

class HandshakeOnlyServer {
public:
    explicit HandshakeOnlyServer(const std::string& path) : listener_(listenOnUnixSocket(path)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~HandshakeOnlyServer() {
        done_ = true;
        thread_.join();
        for (const int client : clients_) ::close(client);
        ::close(listener_);
    }

private:
    static std::uint32_t readBigEndian(const std::uint8_t* bytes) {
        return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
    }
    static void putBigEndian(std::vector<std::uint8_t>& into, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) into.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    static void putU32(std::vector<std::uint8_t>& into, std::uint32_t value) {
        into.push_back('L');
        putBigEndian(into, value);
    }

    // Answers a command packet: the server's protocol version to the
    // authentication (8), a client index to the client name (9), nothing to the rest.
    static void answer(int client, const std::vector<std::uint8_t>& packet) {
        if (packet.size() < 10 || packet[0] != 'L' || packet[5] != 'L') return;
        const std::uint32_t command = readBigEndian(&packet[1]);
        const std::uint32_t tag = readBigEndian(&packet[6]);
        if (command != 8 && command != 9) return;
        std::vector<std::uint8_t> payload;
        putU32(payload, 2);  // reply
        putU32(payload, tag);
        putU32(payload, command == 8 ? 32 : 1);  // version 32 without shared memory; client index 1
        std::vector<std::uint8_t> frame;
        putBigEndian(frame, static_cast<std::uint32_t>(payload.size()));
        putBigEndian(frame, 0xffffffffu);  // the control channel
        for (int i = 0; i < 3; ++i) putBigEndian(frame, 0);
        frame.insert(frame.end(), payload.begin(), payload.end());
        EXPECT_EQ(::send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }

    void serve() {
        std::vector<std::vector<std::uint8_t>> pending;
        while (!done_) {
            std::vector<pollfd> watched{{listener_, POLLIN, 0}};
            for (const int client : clients_) watched.push_back({client, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            if (watched[0].revents & POLLIN) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client >= 0) {
                    clients_.push_back(client);
                    pending.emplace_back();
                }
            }
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP))) continue;
                std::array<std::uint8_t, 4096> chunk{};
                const ssize_t n = ::recv(watched[i].fd, chunk.data(), chunk.size(), 0);
                if (n <= 0) continue;
                auto& bytes = pending[i - 1];
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
                // Whole frames: a 20-byte descriptor whose first word is the payload's length.
                while (bytes.size() >= 20 && bytes.size() >= 20 + readBigEndian(bytes.data())) {
                    const std::size_t length = readBigEndian(bytes.data());
                    answer(watched[i].fd, std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 20 + length));
                    bytes.erase(bytes.begin(), bytes.begin() + 20 + static_cast<std::ptrdiff_t>(length));
                }
            }
        }
    }

    int listener_ = -1;
    std::vector<int> clients_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace brisvale::testing
