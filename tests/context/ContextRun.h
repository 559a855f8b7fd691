// Runs brisvale-context as the host does and reads its answer.
#pragma once

#include "support/Process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brisvale::testing {

struct ContextRun {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json result;  // parsed standard output on success
};

ContextRun runContext(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {});

// "Could not read context: " and the generic description naming `message`.
std::string failureLine(const std::string& message);

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    unsigned char at(int x, int y, int channel) const { return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + channel]; }
};
// Decodes a "data:image/jpeg;base64," preview; fails the test on anything else.
DecodedJpeg decodePreview(const std::string& dataUrl);

}  // namespace brisvale::testing
