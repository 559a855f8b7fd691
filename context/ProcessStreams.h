// Standard output and standard error of the context reader. Only the reader
// itself writes there: the libraries it uses (GLib, Poppler, libvips;
// Leptonica in its module) are silenced through their own hooks, and
// descriptors 1 and 2 are pointed at /dev/null for anything that writes to
// them directly. The result and the failure report go to saved copies.
#pragma once

#include <string_view>

namespace brisvale::context {

class ProcessStreams {
public:
    // Call first thing in main, before any library runs.
    ProcessStreams();
    ~ProcessStreams();
    ProcessStreams(const ProcessStreams&) = delete;
    ProcessStreams& operator=(const ProcessStreams&) = delete;

    // Writes all of the bytes; false when the reader went away.
    bool writeResult(std::string_view bytes) const;
    bool writeFailure(std::string_view bytes) const;

private:
    int resultFd_ = -1;
    int failureFd_ = -1;
};

// Writes all the bytes to the descriptor, through interruptions; false on a
// failed write or a negative descriptor.
bool writeAll(int fd, std::string_view bytes);

// Points the descriptor, open or closed, at /dev/null (closed on exec).
void pointAtNull(int fd);

}  // namespace brisvale::context
