// Standard input of a capture process: the optional speech configuration line,
// then control lines until "stop" or end of input.
#pragma once

#include <cstddef>
#include <string>

namespace brisvale::host {

// Reads lines from a file descriptor with bounded memory: whatever the host
// sends, at most one chunk and the kept part of one line are held.
class LineReader {
public:
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    // Reads fd in chunks of at most chunkBytes. A descriptor in non-blocking
    // mode is waited on, as a blocking one would be.
    explicit LineReader(int fd, std::size_t chunkBytes = kChunkBytes) : fd_(fd), chunkBytes_(chunkBytes) {}

    struct Line {
        bool ended = false;      // end of input (or a real read failure) before any byte of a line
        std::string text;        // the line without LF (and without a CR right before it)
        bool overflowed = false; // the line was longer than the limit; text holds limit + 1 bytes
    };

    // The next line, keeping at most maxBytes + 1 of it; the rest of an overlong
    // line is read and dropped.
    Line readLine(std::size_t maxBytes);

private:
    bool fill();
    int fd_;
    std::size_t chunkBytes_;
    std::string chunk_;
    std::size_t position_ = 0;
};

}  // namespace brisvale::host
