#include "host/ControlInput.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace brisvale::host {

bool LineReader::fill() {
    chunk_.resize(std::max<std::size_t>(chunkBytes_, 1));
    position_ = 0;
    for (;;) {
        const ssize_t count = ::read(fd_, chunk_.data(), chunk_.size());
        if (count > 0) {
            chunk_.resize(static_cast<std::size_t>(count));
            return true;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The host gave us a non-blocking descriptor: no input yet is not
            // the end of input.
            pollfd waitFor{fd_, POLLIN, 0};
            if (::poll(&waitFor, 1, -1) >= 0 || errno == EINTR) continue;
        }
        chunk_.clear();
        return false;  // end of input, or a failure to read: both end the input
    }
}

LineReader::Line LineReader::readLine(std::size_t maxBytes) {
    Line line;
    std::size_t length = 0;  // every byte of the line, kept or not
    bool sawAnyByte = false;
    bool lastWasCarriageReturn = false;
    for (;;) {
        if (position_ >= chunk_.size() && !fill()) {
            if (!sawAnyByte) line.ended = true;
            break;
        }
        sawAnyByte = true;
        const std::size_t newline = chunk_.find('\n', position_);
        const std::size_t end = newline == std::string::npos ? chunk_.size() : newline;
        const std::size_t count = end - position_;
        if (count > 0) {
            const std::size_t room = maxBytes + 1 > line.text.size() ? maxBytes + 1 - line.text.size() : 0;
            line.text.append(chunk_, position_, std::min(room, count));
            lastWasCarriageReturn = chunk_[end - 1] == '\r';
            length += count;
        }
        position_ = end;
        if (newline != std::string::npos) {
            ++position_;
            if (lastWasCarriageReturn) --length;  // a CR before the LF goes with it
            break;
        }
    }
    line.overflowed = length > maxBytes;
    if (!line.overflowed && line.text.size() > length) line.text.resize(length);
    return line;
}

}  // namespace brisvale::host
