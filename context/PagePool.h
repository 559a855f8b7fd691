// The page work of a PDF (text layer, rendering, preview, recognition) on a
// pool of workers, handed out in page order so that the reader sees exactly
// what reading the pages one after the other would give.
#pragma once

#include "ContextError.h"
#include "MemoryBudget.h"
#include "Modules.h"
#include "PageText.h"
#include "PdfDocument.h"
#include "Rendering.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvale::context {

inline constexpr int previewPageCount = 8;  // pages 0 to 7 get a preview

// How pages are read. The program uses the defaults; fuzzing reads with one
// worker, one engine for the whole run and small bitmaps.
struct PageSettings {
    int workers = 0;                                   // 0: pageWorkerCount
    double longestSide = previewLongestSide;          // of every page bitmap
    std::shared_ptr<Recognizer> recognizer = nullptr;  // one engine for all pages; else one per worker, made on use
};

struct PageResult {
    enum class Kind { missing, read, failed };
    Kind kind = Kind::missing;
    std::string text;                    // the trimmed text layer, or the recognised text
    std::optional<std::string> preview;  // pages 0 to 7
    std::optional<ContextError> failure;
};

// Everything one page needs, done as the page loop does it: pages 0 to 7 are
// rendered for their preview, any page without text is recognised from its
// bitmap, and a page with text beyond the eighth is not rendered at all.
class PageReader {
public:
    PageReader(const FileContent& file, const std::vector<std::optional<PageGeometry>>& layout,
               const DocumentSurvey& survey, PictureAllowance& allowance, const PageSettings& settings);
    PageResult read(int index, const std::atomic<bool>* cancel);

private:
    // The page drawn within the memory budget; throws ContextError.
    Bitmap render(const PdfPage& page, int index, const PageGeometry& geometry);

    const FileContent& file_;
    const std::vector<std::optional<PageGeometry>>& layout_;
    const DocumentSurvey& survey_;
    PictureAllowance& allowance_;
    const PageSettings& settings_;
    std::unique_ptr<PdfDocument> document_;  // opened on first use, on the reading thread
    std::unique_ptr<PageText> text_;         // likewise
    std::unique_ptr<PdfDocument> withoutOversizePictures_;  // likewise, for pages that need it
    std::shared_ptr<Recognizer> recognizer_;  // made for the first page that needs one, on the reading thread
};

class PagePool {
public:
    // workerCount 1 reads each page on the caller's thread when it is taken.
    // Every worker opens its own document over the same bytes of `file`.
    PagePool(const FileContent& file, std::vector<std::optional<PageGeometry>> layout, DocumentSurvey survey,
             int workerCount, PageSettings settings = {});
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // The result of the page at `index`; pages must be taken in order.
    PageResult take(int index);
    // No further pages are started; work in flight is abandoned.
    void stop();

private:
    void work();

    const std::vector<std::optional<PageGeometry>> layout_;
    const DocumentSurvey survey_;
    PictureAllowance allowance_{pictureAllowance};
    const PageSettings settings_;
    const int pageCount_;
    const int window_;  // how far workers may run ahead of the taker
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<PageResult>> results_;  // guarded by mutex_
    int nextIndex_ = 0;                                // guarded by mutex_
    int takenIndex_ = 0;                               // guarded by mutex_

    std::unique_ptr<PageReader> inlineReader_;
    const FileContent file_;
    std::vector<std::thread> workers_;
};

// Threads for page work: the processors this process may use, at most 8.
int pageWorkerCount(int pageCount);

}  // namespace brisvale::context
