#include "ReadContext.h"

#include "ContextError.h"
#include "ContextText.h"
#include "FileDescriptor.h"
#include "MemoryBudget.h"
#include "Modules.h"
#include "PagePool.h"
#include "ProcessStreams.h"
#include "Rendering.h"
#include "Usage.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisvale::context {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether the file begins like a kind that the image module can load: PNG,
// JPEG, GIF, WebP, TIFF, HEIF/AVIF, BMP, or a PDF read as the picture of its
// first page. Everything else (a text file, a CSV) is refused by these few
// bytes, before the module and its sixty libraries are loaded. The list is
// wider than the loaders' own checks, which still decide.
bool beginsLikeAnImage(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char head[12] = {};
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const ssize_t length = regular ? ::pread(fd, head, sizeof head, 0) : -1;
    ::close(fd);
    if (length < 2) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(head), static_cast<std::size_t>(length));
    using namespace std::string_view_literals;
    for (const std::string_view prefix : {"\x89PNG"sv, "\xFF\xD8"sv, "GIF"sv, "RIFF"sv, "II*\0"sv, "MM\0*"sv, "II+\0"sv,
                                          "MM\0+"sv, "BM"sv, "%PDF"sv}) {
        if (bytes.starts_with(prefix)) return true;
    }
    return bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp";
}

// A file that cannot be opened at all is reported by the system's reason ("No
// such file or directory", "Permission denied"), not as a broken PDF or image.
void requireReadable(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.isOpen()) throw ContextError::service(std::strerror(errno));
}

std::string absolutePath(const std::string& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

}  // namespace

std::string ReadContext::pathExtension(const std::string& path) {
    std::string_view name(path);
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

ContextResult ReadContext::readPdf(const std::string& absolutePath) {
    if (!isRegularFile(absolutePath)) throw ContextError::own(messages::invalidPdf);
    // Page geometry (media box, /Rotate) comes from Poppler's C++ interface,
    // which has it; text and drawing from the GLib interface. Both sit on the
    // same Poppler core, so they agree on the pages.
    DocumentLayout layout = readLayout(absolutePath, maxPageCount);
    if (!layout.opened || layout.locked) throw ContextError::own(messages::invalidPdf);
    const std::unique_ptr<PdfDocument> document = PdfDocument::open(absolutePath);
    if (!document) throw ContextError::own(messages::invalidPdf);
    const int pageCount = document->pageCount();
    if (pageCount <= 0) throw ContextError::own(messages::invalidPdf);
    if (pageCount > maxPageCount) throw ContextError::own(messages::tooManyPages);
    layout.pages.resize(static_cast<std::size_t>(pageCount));

    const int workers = pageWorkerCount(pageCount);

    SectionText text;
    std::vector<std::string> previews;
    bool truncated = false;
    {
        PagePool pool(absolutePath, std::move(layout.pages), surveyDocument(absolutePath, pageCount), workers);
        for (int index = 0; index < pageCount; ++index) {
            PageResult page = pool.take(index);
            if (page.kind == PageResult::Kind::missing) continue;
            if (page.kind == PageResult::Kind::failed) throw *page.failure;
            if (page.preview) previews.push_back(std::move(*page.preview));
            if (text.append("\n[Page " + std::to_string(index + 1) + "]\n" + page.text)) {
                truncated = true;
                break;
            }
        }
    }
    ContextResult result;
    result.text = text.release();
    result.images = std::move(previews);
    std::vector<std::string> notices;
    if (truncated) notices.emplace_back(truncationNotice);
    if (pageCount > previewPageCount) notices.emplace_back(previewNotice);
    for (const auto& notice : notices) result.notice += (result.notice.empty() ? "" : " ") + notice;
    return result;
}

ContextResult ReadContext::readImage(const std::string& path, const char* programName) {
    if (!beginsLikeAnImage(path)) throw ContextError::own(messages::invalidImage);
    // The engine starts while the image is decoded.
    auto recognizer = std::async(std::launch::async, [] { return makeRecognizer(); });
    Bitmap bitmap;
    try {
        bitmap = readImageFile(path, imageLongestSide, programName);
    } catch (...) {
        recognizer.wait();
        throw;
    }
    auto preview = std::async(std::launch::async, [&bitmap] { return jpeg(bitmap); });
    ContextResult result;
    try {
        // A picture of one colour holds no text: the engine is not asked.
        const std::unique_ptr<Recognizer> engine = recognizer.get();
        if (!isUniform(bitmap)) result.text = validUtf8(engine->recognize(bitmap, nullptr));
    } catch (...) {
        preview.wait();
        throw;
    }
    result.images.push_back(preview.get());
    return result;
}

std::string ReadContext::serialise(const ContextResult& result) {
    // Written piece by piece: the previews are megabytes of Base64, which needs
    // no escaping, and are not copied into a JSON value first.
    try {
        const std::string text = nlohmann::json(result.text).dump();
        const std::string notice = nlohmann::json(result.notice).dump();
        std::size_t length = text.size() + notice.size() + 40;
        for (const auto& image : result.images) length += image.size() + 3;
        std::string json;
        json.reserve(length);
        json += "{\"text\":";
        json += text;
        json += ",\"images\":[";
        for (std::size_t i = 0; i < result.images.size(); ++i) {
            if (i > 0) json += ',';
            json += nlohmann::json(result.images[i]).dump();
        }
        json += "],\"notice\":";
        json += notice;
        json += '}';
        return json;
    } catch (const nlohmann::json::exception& error) {
        throw ContextError::service(error.what());
    }
}

int ReadContext::main(int argc, char** argv) {
    // Bitmaps and decoded pictures (a megabyte and more) come from the system
    // and go back to it when freed, instead of staying in each worker's heap:
    // a tenth less memory on a long scan.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(megabyte));
    ProcessStreams streams;
    try {
        if (argc != 2) throw ContextError::own(messages::chooseFile);
        const std::string argument = argv[1];
        if (argument == helpOption) return streams.writeResult(helpText()) ? 0 : 1;
        if (argument == versionOption) return streams.writeResult(versionText()) ? 0 : 1;
        const std::string path = absolutePath(argument);
        requireReadable(path);
        const ContextResult result =
            pathExtension(path) == "pdf" ? readPdf(path) : readImage(path, argc > 0 ? argv[0] : "brisvale-context");
        return streams.writeResult(serialise(result)) ? 0 : 1;
    } catch (const ContextError& error) {
        streams.writeFailure("Could not read context: " + error.description() + "\n");
    } catch (const std::bad_alloc&) {
        streams.writeFailure(std::string("Could not read context: ") + notEnoughMemory + "\n");
    } catch (const std::exception& error) {
        streams.writeFailure(std::string("Could not read context: ") + error.what() + "\n");
    }
    return 1;
}

}  // namespace brisvale::context
