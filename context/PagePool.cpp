/*
 * Reads PDF pages on several threads and hands the results to a taker by page index. Each worker
 * owns a PageReader, which opens its documents on first need, and loops: it claims the next index
 * under the mutex, reads that page with the mutex released, and stores the result in the page's
 * slot. The taker moves the window that limits how far claims may run ahead, waits for its slot
 * and empties it. One condition variable signals stored results, a moved window and stopping. With
 * one worker no thread is started and the taker reads the page itself.
 */
#include "PagePool.h"

#include "ContextText.h"
#include "Rendering.h"

#include <sched.h>

#include <algorithm>

namespace brisvale::context {

PageReader::PageReader(const FileContent& file, const std::vector<std::optional<PageGeometry>>& layout,
                       const DocumentSurvey& survey, PictureAllowance& allowance, const PageSettings& settings)
    : file_(file), layout_(layout), survey_(survey), allowance_(allowance), settings_(settings),
      recognizer_(settings.recognizer) {}

Bitmap PageReader::render(const PdfPage& page, int index, const PageGeometry& geometry) {
    const PageCost& cost = survey_.pages.at(static_cast<std::size_t>(index));
    if (!cost.drawable) throw ContextError::service(notEnoughMemory);
    const PdfPage* drawn = &page;
    std::unique_ptr<PdfPage> withoutPictures;
    if (!cost.oversizePictures.empty()) {
        if (!withoutOversizePictures_) {
            withoutOversizePictures_ = PdfDocument::openWithUpdate(file_, survey_.pictureFreeUpdate);
            if (!withoutOversizePictures_) throw ContextError::service(notEnoughMemory);
        }
        withoutPictures = withoutOversizePictures_->page(index);
        if (!withoutPictures) throw ContextError::service(notEnoughMemory);
        drawn = withoutPictures.get();
    }
    if (cost.heaviestPicture <= lightPicture) return drawn->render(geometry, settings_.longestSide);
    // The request is capped because more than the whole allowance could never become free. The
    // lease lives until the drawing has returned or thrown, and only then goes back to waiting
    // workers.
    const PictureAllowance::Lease lease = allowance_.take(std::min(cost.heaviestPicture, pictureAllowance));
    return drawn->render(geometry, settings_.longestSide);
}

PageResult PageReader::read(int index, const std::atomic<bool>* cancel) {
    PageResult result;
    try {
        if (!text_) text_ = std::make_unique<PageText>(file_);
        if (!text_->hasPage(index)) return result;
        result.kind = PageResult::Kind::read;
        // Checked before the text is extracted, since extraction too pays for each nested graphics
        // state.
        if (!survey_.pages.at(static_cast<std::size_t>(index)).readable) throw ContextError::service(notEnoughMemory);
        result.text = trimmedPageText(withoutBidiControls(validUtf8(text_->text(index))));
        const bool preview = index < previewPageCount;
        // Index 7 still goes on to be drawn for its preview; index 8 with text ends here.
        if (!preview && !result.text.empty()) return result;

        // The drawing document is opened only by workers that draw.
        if (!document_) {
            document_ = PdfDocument::open(file_);
            if (!document_) throw ContextError::own(messages::invalidPdf);
        }
        const std::unique_ptr<PdfPage> page = document_->page(index);
        if (!page) throw ContextError::own(messages::cannotRenderPage);

        const auto& geometry = layout_[static_cast<std::size_t>(index)];
        if (!geometry) throw ContextError::own(messages::cannotRenderPage);
        const Bitmap bitmap = render(*page, index, *geometry);
        if (preview) result.preview = jpeg(bitmap);
        // A blank page has nothing to recognise: its text is "" without an engine.
        if (result.text.empty() && !isUniform(bitmap)) {
            if (!recognizer_) recognizer_ = makeRecognizer();
            result.text = validUtf8(recognizer_->recognize(bitmap, cancel));
        }
    } catch (const ContextError& error) {
        result.kind = PageResult::Kind::failed;
        result.failure = error;
    } catch (const std::bad_alloc&) {
        result.kind = PageResult::Kind::failed;
        result.failure = ContextError::service(notEnoughMemory);
    } catch (const std::exception& error) {
        // RecognitionCancelled does not derive from std::exception, so it passes these handlers
        // and reaches the worker loop.
        result.kind = PageResult::Kind::failed;
        result.failure = ContextError::service(error.what());
    }
    // Recognition can fail after the text or preview was set; a failed page carries neither.
    if (result.kind == PageResult::Kind::failed) {
        result.text.clear();
        result.preview.reset();
    }
    return result;
}

int pageWorkerCount(int pageCount) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    available = std::max(available, 1);
    // 16 processors and 3 pages give 3 workers, 40 pages give 8, and no pages still give 1.
    return std::clamp(std::min(available, pageCount), 1, 8);
}

PagePool::PagePool(const FileContent& file, std::vector<std::optional<PageGeometry>> layout,
                   DocumentSurvey survey, int workerCount, PageSettings settings)
    : layout_(std::move(layout)),
      survey_(std::move(survey)),
      settings_(std::move(settings)),
      pageCount_(static_cast<int>(layout_.size())),
      window_(2 * std::max(workerCount, 1)),
      results_(layout_.size()),
      file_(file) {
    if (workerCount <= 1) {
        inlineReader_ = std::make_unique<PageReader>(file_, layout_, survey_, allowance_, settings_);
        return;
    }
    workers_.reserve(static_cast<std::size_t>(workerCount));
    for (int i = 0; i < workerCount; ++i) workers_.emplace_back([this] { work(); });
}

// The workers' readers hold references to members of the pool, so every thread must end before
// those are destroyed.
PagePool::~PagePool() {
    stop();
    for (auto& worker : workers_) worker.join();
}

void PagePool::stop() {
    stopping_ = true;
    // Taking the mutex after setting the flag keeps a worker from missing the wake-up between
    // testing its condition and going to sleep.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void PagePool::work() {
    PageReader reader(file_, layout_, survey_, allowance_, settings_);
    for (;;) {
        int index;
        {
            std::unique_lock lock(mutex_);
            // With 8 workers the window is 16: pages 0 to 15 may start before anything is taken,
            // and taking page 5 allows up to page 20. This bounds the results held at once.
            changed_.wait(lock, [&] { return stopping_ || nextIndex_ >= pageCount_ || nextIndex_ < takenIndex_ + window_; });
            if (stopping_ || nextIndex_ >= pageCount_) return;
            index = nextIndex_++;
        }
        PageResult result;
        try {
            result = reader.read(index, &stopping_);
        } catch (const RecognitionCancelled&) {
            return;
        }
        std::lock_guard lock(mutex_);
        results_[static_cast<std::size_t>(index)] = std::move(result);
        changed_.notify_all();
    }
}

PageResult PagePool::take(int index) {
    if (inlineReader_) return inlineReader_->read(index, nullptr);
    std::unique_lock lock(mutex_);
    takenIndex_ = index;
    changed_.notify_all();
    changed_.wait(lock, [&] { return results_[static_cast<std::size_t>(index)].has_value(); });
    PageResult result = std::move(*results_[static_cast<std::size_t>(index)]);
    // Moving out leaves the slot engaged, so it is emptied here; a page can be taken only once.
    results_[static_cast<std::size_t>(index)].reset();
    return result;
}

}  // namespace brisvale::context
