// Standard input of a capture process comes straight from the host. The line
// reader must give the same lines as a plain split at line feeds (a carriage
// return before a line feed dropped), keep at most limit + 1 bytes of a line,
// and flag every longer one, whatever the chunks it reads in.
//
// Input: one byte for the line limit, one for the read size, then the bytes
// of standard input.
#include "host/ControlInput.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> expectedLines(const std::string& input) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < input.size()) {
        const auto end = input.find('\n', start);
        std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = data[0] % 40;
    const std::size_t chunk = data[1] % 17 + 1;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    const int fd = ::memfd_create("control-input", 0);
    require(fd >= 0);
    require(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
    require(::lseek(fd, 0, SEEK_SET) == 0);

    brisvale::host::LineReader reader(fd, chunk);
    for (const auto& expected : expectedLines(input)) {
        const auto line = reader.readLine(limit);
        require(!line.ended);
        require(line.overflowed == (expected.size() > limit));
        require(line.text == expected.substr(0, limit + 1));
    }
    require(reader.readLine(limit).ended);
    ::close(fd);
    return 0;
}
