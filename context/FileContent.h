// The bytes of the context file, read once. Every reader of the file (the
// layout, the survey, each page worker, the image decoder) uses this one copy,
// so a file that is changed or cut short while it is read is either read
// whole as it was or refused, never read half old and half new.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GBytes GBytes;

namespace brisvale::context {

class FileContent {
public:
    enum class Failure { unreadable, changing, tooLarge };

    // The whole file, checked to be unchanged by the read (size, modification
    // and change times before and after). A file that keeps changing over a
    // second read is refused as `changing`.
    struct Outcome;
    static Outcome read(std::string_view path);
    // Bytes from memory (tests, fuzzing).
    static FileContent fromBytes(std::string_view bytes);

    FileContent(const FileContent& other);
    FileContent& operator=(const FileContent&) = delete;
    FileContent(FileContent&& other) noexcept;
    ~FileContent();

    std::string_view bytes() const;
    // The same bytes as GLib's shared, immutable buffer (a new reference).
    GBytes* sharedBytes() const;

private:
    explicit FileContent(GBytes* bytes) : bytes_(bytes) {}
    GBytes* bytes_;
};

struct FileContent::Outcome {
    std::optional<FileContent> content;
    Failure failure = Failure::unreadable;  // when there is no content
};

// Whether the bytes are a PDF as Poppler finds one: "%PDF-" within the first
// 1024 bytes.
bool beginsLikePdf(std::string_view bytes);
// Whether the bytes begin like a picture the image module can load: PNG, JPEG,
// GIF, WebP, TIFF, HEIF/AVIF or BMP.
bool beginsLikeImage(std::string_view bytes);

}  // namespace brisvale::context
