// The memory survey of a PDF held in memory, as the reader makes it before any
// page is drawn: whatever the object graph (cycles, sharing, depth), it ends,
// gives one cost per page, and its picture-free update, appended to the file,
// leaves none of the pictures it named oversize.
#include "../HugeNumbers.h"
#include "FileContent.h"
#include "MemoryBudget.h"
#include "ReadContext.h"

#include <glib.h>
#include <poppler/Error.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

using namespace brisvale::context;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void ignorePopplerError(ErrorCategory, Goffset, const char*) {}

}  // namespace

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32:malloc_context_size=10"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setErrorCallback(ignorePopplerError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (brisvale::fuzzing::spellsAHugeNumber(bytes)) return 0;
    const DocumentSurvey survey = surveyDocument(FileContent::fromBytes(bytes), maxPageCount);
    check(survey.pages.size() == static_cast<std::size_t>(maxPageCount), "one cost for each page asked for");
    if (survey.pictureFreeUpdate.empty()) return 0;
    std::set<ObjectRef> named;
    for (const PageCost& page : survey.pages) named.insert(page.oversizePictures.begin(), page.oversizePictures.end());
    check(!named.empty(), "an update only for oversize pictures");
    const DocumentSurvey updated = surveyDocument(FileContent::fromBytes(std::string(bytes) + survey.pictureFreeUpdate), maxPageCount);
    for (const PageCost& page : updated.pages) {
        for (const ObjectRef& picture : page.oversizePictures) {
            check(!named.contains(picture), "the update replaces every picture it names");
        }
    }
    return 0;
}
