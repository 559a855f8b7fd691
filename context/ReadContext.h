// The brisvale-context command: one PDF or image file in, one JSON object with
// "text", "images" and "notice" out, or one failure line on standard error.
#pragma once

#include "FileContent.h"
#include "PagePool.h"

#include <string>
#include <vector>

namespace brisvale::context {

inline constexpr int maxPageCount = 80;
inline constexpr double imageLongestSide = 1600;
inline constexpr const char* truncationNotice = "Extracted text is limited to the first 200,000 characters.";
inline constexpr const char* previewNotice =
    "Visual previews include the first 8 pages; text is extracted from all pages unless noted.";

struct ContextResult {
    std::string text;
    std::vector<std::string> images;
    std::string notice;
};

class ReadContext {
public:
    // Runs the whole command in a reading process of bounded memory; returns
    // the exit status.
    static int main(int argc, char** argv);
    // The command itself, in this process.
    static int readCommand(int argc, char** argv);

    // The extension that picks the procedure: after the last dot of the last
    // path component, lower-cased; none for names like ".profile" or "notes.".
    static std::string pathExtension(const std::string& path);

    // Which procedure reads a file: its content where that begins like a PDF
    // or a picture, else its extension ("pdf" or not).
    enum class Procedure { pdf, image };
    static Procedure procedureFor(std::string_view content, const std::string& path);

    static ContextResult readPdf(const FileContent& file, const PageSettings& settings = {});
    static ContextResult readImage(const FileContent& file, const char* programName, const PageSettings& settings = {});
    static std::string serialise(const ContextResult& result);
};

}  // namespace brisvale::context
