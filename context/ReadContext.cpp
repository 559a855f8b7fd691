#include "ReadContext.h"

#include "ContextError.h"
#include "ContextText.h"
#include "DocumentLayout.h"
#include "FileDescriptor.h"
#include "MemoryBudget.h"
#include "Modules.h"
#include "PagePool.h"
#include "ProcessStreams.h"
#include "ReadingProcess.h"
#include "Rendering.h"
#include "Usage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <malloc.h>

namespace brisvale::context {

namespace {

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

ReadContext::Procedure ReadContext::procedureFor(std::string_view content, const std::string& path) {
    // An image's signature is its first bytes; a PDF's header may come after
    // up to a kilobyte of anything, which a picture's metadata can hold.
    if (beginsLikeImage(content)) return Procedure::image;
    if (beginsLikePdf(content)) return Procedure::pdf;
    return pathExtension(path) == "pdf" ? Procedure::pdf : Procedure::image;
}

ContextResult ReadContext::readPdf(const FileContent& file, const PageSettings& settings) {
    // The page count and geometry (media box, /Rotate) come from Poppler's
    // core, which the text layer and the memory survey read too; the drawing
    // goes through the GLib interface, which sits on the same core, so they
    // agree on the pages.
    DocumentLayout layout = readLayout(file, maxPageCount);
    if (!layout.opened) throw ContextError::own(messages::invalidPdf);
    const int pageCount = layout.pageCount;
    if (pageCount <= 0) throw ContextError::own(messages::invalidPdf);
    if (pageCount > maxPageCount) throw ContextError::own(messages::tooManyPages);
    layout.pages.resize(static_cast<std::size_t>(pageCount));

    const int workers = settings.workers > 0 ? settings.workers : pageWorkerCount(pageCount);

    SectionText text;
    std::vector<std::string> previews;
    bool truncated = false;
    {
        PagePool pool(file, std::move(layout.pages), surveyDocument(file, pageCount), workers, settings);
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

ContextResult ReadContext::readImage(const FileContent& file, const char* programName, const PageSettings& settings) {
    // Anything else (a text file, a CSV) is refused by its first bytes, before
    // the image module and its sixty libraries are loaded.
    if (!beginsLikeImage(file.bytes())) throw ContextError::own(messages::invalidImage);
    // The engine starts while the image is decoded.
    auto recognizer = std::async(settings.recognizer ? std::launch::deferred : std::launch::async,
                                 [&settings]() -> std::shared_ptr<Recognizer> {
                                     if (settings.recognizer) return settings.recognizer;
                                     return makeRecognizer();
                                 });
    Bitmap bitmap;
    try {
        bitmap = readImageFile(file.bytes(), std::min(imageLongestSide, settings.longestSide), programName);
    } catch (...) {
        recognizer.wait();
        throw;
    }
    auto preview = std::async(std::launch::async, [&bitmap] { return jpeg(bitmap); });
    ContextResult result;
    try {
        // A picture of one colour holds no text: the engine is not asked.
        const std::shared_ptr<Recognizer> engine = recognizer.get();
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
    return ReadingProcess::run([argc, argv] { return readCommand(argc, argv); });
}

int ReadContext::readCommand(int argc, char** argv) {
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
        const FileContent::Outcome read = FileContent::read(path);
        const Procedure procedure = procedureFor(read.content ? read.content->bytes() : std::string_view(), path);
        if (!read.content) {
            if (read.failure == FileContent::Failure::tooLarge) throw ContextError::service(notEnoughMemory);
            throw ContextError::own(procedure == Procedure::pdf ? messages::invalidPdf : messages::invalidImage);
        }
        const ContextResult result = procedure == Procedure::pdf ? readPdf(*read.content)
                                                                 : readImage(*read.content, argv[0]);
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
