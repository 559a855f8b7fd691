// Bytes of hand-made PDF files, shared by the test fixtures and the
// benchmark's fixture tool.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace brisvale::testing {

// A Flate (zlib) stream of `rows` equal rows of bytes, compressed as it is
// made, so that a picture of gigabytes costs only its compressed size.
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

// A whole PDF file of these objects, numbered from 1 in order (the catalogue
// first), with its cross-reference table and trailer.
inline std::string pdfFile(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const auto offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace brisvale::testing
