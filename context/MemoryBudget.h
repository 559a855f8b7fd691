// The memory of one run, about 600 MB with the default page workers, whatever
// the file holds. What drawing a page will take is read from the document's
// own numbers before anything is decoded: the declared sizes of the pictures
// its resources name (through forms, patterns, Type 3 glyph procedures, soft
// masks and annotation appearances, at any depth), its inline pictures, and how
// deeply it nests graphics states. An object shared by many pages or
// resources is read once per document.
//
// - A picture whose decoded surface would exceed `pictureAllowance` is left out
//   of the drawing (the page is drawn from a copy of the file in which that
//   picture is an empty mask); the text layer is kept.
// - Pages whose largest picture is heavier than `lightPicture` share
//   `pictureAllowance`: a worker waits until its page fits.
// - A page that cannot be read within this (nesting beyond `maxNesting`, an
//   oversize inline picture, an oversize picture that cannot be left out)
//   fails with "There is not enough memory to read this file."
// What the survey cannot foresee is bounded by the process's own memory limit
// (see ReadingProcess.h).
#pragma once

#include "FileContent.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brisvale::context {

inline constexpr std::size_t megabyte = 1024 * 1024;
// Pictures heavier than this (a Letter page scanned at 150 dpi is 8 MB)
// wait for their share of `pictureAllowance`.
inline constexpr std::size_t lightPicture = 4 * megabyte;
// What heavier pictures may take at once, shared by all page workers; a larger
// picture is never drawn. Eight workers, each with an engine, its bitmaps and
// at most a light picture, take about 450 MB; with this the run stays near
// 600 MB.
inline constexpr std::size_t pictureAllowance = 128 * megabyte;
// Graphics states saved inside one another on a page, forms included: each
// level costs the renderer and the text extraction a few kilobytes.
inline constexpr long maxNesting = 4000;

inline constexpr const char* notEnoughMemory = "There is not enough memory to read this file.";

struct ObjectRef {
    int number = 0;
    int generation = 0;
    auto operator<=>(const ObjectRef&) const = default;
};

// What drawing one page will cost.
struct PageCost {
    std::size_t heaviestPicture = 0;          // bytes of the largest picture that is drawn
    std::vector<ObjectRef> oversizePictures;  // pictures left out of the drawing
    bool readable = true;                     // false: nesting beyond the budget
    bool drawable = true;                     // false: a picture beyond the budget that cannot be left out
};

struct DocumentSurvey {
    std::vector<PageCost> pages;  // by page index
    // Appended to the file, an update that replaces every oversize picture with
    // an empty mask; empty when none is needed or the file cannot take one
    // (encrypted, or without a cross-reference position).
    std::string pictureFreeUpdate;
};

// Reads the costs of the first `pageCount` pages. Never decodes a picture.
DocumentSurvey surveyDocument(const FileContent& file, int pageCount);

// The shared allowance of heavy pictures.
class PictureAllowance {
public:
    explicit PictureAllowance(std::size_t bytes) : available_(bytes) {}

    class Lease {
    public:
        Lease() = default;
        Lease(PictureAllowance* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
        Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (owner_) owner_->give(bytes_);
        }

    private:
        PictureAllowance* owner_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Waits until `bytes` (at most the whole allowance) are free and takes them.
    Lease take(std::size_t bytes);

private:
    void give(std::size_t bytes);

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t available_;  // guarded by mutex_
};

}  // namespace brisvale::context
