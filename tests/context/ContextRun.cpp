/*
 * Starts the command for the tests, captures its answer and turns preview images back into pixels.
 * runContext keeps the status and raw output and, on success, the parsed JSON; a test takes a data
 * URL out of that JSON and hands it to decodePreview, which goes through fromBase64 and TurboJPEG.
 * A malformed preview is recorded as a test failure and not thrown, so the caller still gets an
 * object back and carries on.
 */
#include "ContextRun.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace brisvale::testing {

ContextRun runContext(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix) {
    // The prefix stands before the binary, so a wrapper such as taskset receives the binary and
    // its arguments as its own command line.
    std::vector<std::string> command = prefix;
    command.push_back(BRISVALE_CONTEXT_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Completed completed = runToEnd(command, {}, std::chrono::seconds(120));
    ContextRun run{completed.status, completed.out, completed.err, {}};
    // With exceptions off, output that is not JSON gives a discarded value, for which is_object()
    // is false. After a failed run the result stays null.
    if (run.status == 0) run.result = nlohmann::json::parse(run.out, nullptr, false);
    return run;
}

std::string failureLine(const std::string& message) {
    return "Could not read context: The operation couldn\u2019t be completed. (" + message + " error 1.)\n";
}

namespace {
std::vector<unsigned char> fromBase64(const std::string& text) {
    std::vector<unsigned char> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') break;
        else {
            ADD_FAILURE() << "not Base64: character " << int(c);
            return {};
        }
        // Each character adds six bits and a byte leaves once eight are waiting. For "TW", 19 and
        // 22 make 1238 in twelve bits; shifted right by 4 that is 77, 'M', and four bits wait for
        // the next character. Bits left over at the padding are dropped.
        buffer = (buffer << 6) | unsigned(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}
}  // namespace

DecodedJpeg decodePreview(const std::string& dataUrl) {
    const std::string prefix = "data:image/jpeg;base64,";
    DecodedJpeg decoded;
    if (dataUrl.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "preview does not begin with " << prefix;
        return decoded;
    }
    const std::string encoded = dataUrl.substr(prefix.size());
    // fromBase64 stops at the first '=' and does not check the length, so missing padding is
    // caught here.
    EXPECT_EQ(encoded.size() % 4, 0u);
    std::vector<unsigned char> bytes = fromBase64(encoded);
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &decoded.width, &decoded.height, &subsampling,
                            &colourspace) != 0) {
        ADD_FAILURE() << "not a JPEG";
        tjDestroy(handle);
        return decoded;
    }
    // Three bytes a pixel with no row padding: the pitch of 0 below asks for the same packing, and
    // DecodedJpeg::at relies on it.
    decoded.rgb.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
    EXPECT_EQ(tjDecompress2(handle, bytes.data(), bytes.size(), decoded.rgb.data(), decoded.width, 0, decoded.height,
                            TJPF_RGB, 0),
              0);
    tjDestroy(handle);
    return decoded;
}

}  // namespace brisvale::testing
