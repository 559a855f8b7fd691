/*
 * Loads a regular file into one immutable, reference-counted buffer and recognises PDF and picture
 * data by its first bytes. A read compares the file's metadata before and after copying, and
 * starts over once if the file changed meanwhile. On success the string that was filled is handed
 * to a GBytes without another copy. Copies of a FileContent share that buffer, which is freed with
 * its last reference.
 */
#include "FileContent.h"

#include "FileDescriptor.h"

#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

namespace brisvale::context {

namespace {

// Files beyond this are refused as too large to hold: the run's memory bound
// leaves no room for them next to the page work.
constexpr off_t largestFile = 256LL * 1024 * 1024;

// The change time also catches a write after which the modification time was set back.
bool sameVersion(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_ino == after.st_ino &&
           before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

enum class Attempt { read, unreadable, changed, tooLarge };

// Fills bytes from offset 0 and reports whether the file held still. It uses pread, so a second
// attempt on the same descriptor needs no rewind.
Attempt readOnce(int fd, std::string& bytes) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return Attempt::unreadable;
    if (before.st_size > largestFile) return Attempt::tooLarge;
    // Sizing the buffer afresh discards what an earlier attempt left. An empty file goes straight
    // to the one-byte probe, which then finds the end.
    bytes.assign(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == bytes.size()) {
            // One byte more than the size known at the start means it grew.
            char extra;
            const ssize_t n = ::pread(fd, &extra, 1, static_cast<off_t>(length));
            if (n < 0 && errno == EINTR) continue;
            if (n != 0) return n < 0 ? Attempt::unreadable : Attempt::changed;
            break;
        }
        const ssize_t n = ::pread(fd, bytes.data() + length, bytes.size() - length, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Attempt::unreadable;
        if (n == 0) return Attempt::changed;  // cut short while it was read
        length += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) return Attempt::unreadable;
    return sameVersion(before, after) ? Attempt::read : Attempt::changed;
}

void deleteString(gpointer string) { delete static_cast<std::string*>(string); }

}  // namespace

FileContent::Outcome FileContent::read(std::string_view path) {
    Outcome outcome;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; readOnce then refuses it as
    // no regular file.
    const FileDescriptor file(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.isOpen()) return outcome;
    auto bytes = std::make_unique<std::string>();
    // A file being written is given one more chance to settle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (readOnce(file.get(), *bytes)) {
        case Attempt::read: {
            // The GBytes takes over the string object itself, so its data pointer stays valid
            // until deleteString runs.
            std::string* owned = bytes.release();
            outcome.content.emplace(FileContent(g_bytes_new_with_free_func(owned->data(), owned->size(), deleteString, owned)));
            return outcome;
        }
        case Attempt::unreadable: outcome.failure = Failure::unreadable; return outcome;
        case Attempt::tooLarge: outcome.failure = Failure::tooLarge; return outcome;
        // This break leaves only the switch, so the loop tries again; after the second attempt the
        // failure stands.
        case Attempt::changed: outcome.failure = Failure::changing; break;
        }
    }
    return outcome;
}

FileContent FileContent::fromBytes(std::string_view bytes) { return FileContent(g_bytes_new(bytes.data(), bytes.size())); }

FileContent::FileContent(const FileContent& other) : bytes_(g_bytes_ref(other.bytes_)) {}
// A move takes a new reference instead of emptying the source, so bytes_ is never null and the
// destructor needs no check.
FileContent::FileContent(FileContent&& other) noexcept : bytes_(g_bytes_ref(other.bytes_)) {}
FileContent::~FileContent() { g_bytes_unref(bytes_); }

std::string_view FileContent::bytes() const {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_, &size));
    // GLib may return null for an empty buffer. The view is valid only while a reference to the
    // buffer is held.
    return {data ? data : "", size};
}

// The caller owns the new reference and must release it with g_bytes_unref.
GBytes* FileContent::sharedBytes() const { return g_bytes_ref(bytes_); }

// The whole marker must fit in the window, so it can start at offset 1019 at the latest.
bool beginsLikePdf(std::string_view bytes) { return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos; }

bool beginsLikeImage(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes in the TIFF prefixes, where a plain C string would end
    // early.
    for (const std::string_view prefix :
         {"\x89PNG\r\n\x1a\n"sv, "\xFF\xD8\xFF"sv, "GIF87a"sv, "GIF89a"sv, "II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}) {
        if (bytes.starts_with(prefix)) return true;
    }
    // A bitmap's header has four reserved bytes of zero after its size.
    if (bytes.size() >= 14 && bytes.starts_with("BM") && bytes.substr(6, 4) == std::string_view("\0\0\0\0", 4)) return true;
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return true;
    return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

}  // namespace brisvale::context
