// A Flate (zlib) stream of `rows` equal rows of bytes, compressed as it is
// made, so that a picture of gigabytes costs only its compressed size. Shared
// by the test fixtures and the benchmark's fixture tool.
#pragma once

#include <zlib.h>

#include <string>

namespace brisvale::testing {

inline std::string deflatedRows(const std::string& row, long rows, int level) {
    z_stream stream{};
    deflateInit(&stream, level);
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (long y = 0; y <= rows; ++y) {
        const bool last = y == rows;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

}  // namespace brisvale::testing
