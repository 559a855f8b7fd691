#include "MemoryBudget.h"

// Poppler's core interface: the document's objects as they are declared,
// without decoding any stream but content streams.
#include <poppler/GlobalParams.h>
#include <poppler/Lexer.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace brisvale::context {

namespace {

constexpr int maxResourceDepth = 16;
// Bounds the survey itself on documents made of endless object graphs.
constexpr int maxObjectsVisited = 100'000;

double surfaceBytes(double width, double height) {
    if (!(width > 0) || !(height > 0)) return 0;
    return width * height * 4;  // the renderer decodes a picture to 32 bits a pixel
}

double declaredSize(const Dict* dict, const char* key, const char* shortKey) {
    const Object value = dict->lookup(key);
    if (value.isNum()) return value.getNum();
    if (shortKey) {
        const Object alternative = dict->lookup(shortKey);
        if (alternative.isNum()) return alternative.getNum();
    }
    return 0;
}

class Surveyor {
public:
    explicit Surveyor(XRef* xref) : xref_(xref) {}

    PageCost page(Page* page) {
        fontsSeen_.clear();  // a Type 3 font's pictures count on every page that uses it
        PageCost cost;
        long deepestForm = 0;
        if (Dict* resources = page->getResourceDict()) walkResources(resources, 0, cost, deepestForm);
        Object contents = page->getContents();
        Object annotations = page->getAnnotsObject();
        if (annotations.isArray()) {
            for (int i = 0; i < annotations.arrayGetLength() && within(); ++i) {
                const Object annotation = annotations.arrayGet(i);
                if (!annotation.isDict()) continue;
                const Object appearances = annotation.dictLookup("AP");
                if (!appearances.isDict()) continue;
                const Object normal = appearances.dictLookup("N");
                if (normal.isStream()) {
                    deepestForm = std::max(deepestForm, 1 + form(normal, Ref::INVALID(), 0, cost));
                } else if (normal.isDict()) {
                    for (int j = 0; j < normal.dictGetLength(); ++j) {
                        const Object state = normal.dictGetVal(j);
                        if (state.isStream()) deepestForm = std::max(deepestForm, 1 + form(state, Ref::INVALID(), 0, cost));
                    }
                }
            }
        }
        // At worst the deepest form is drawn at the page's deepest point.
        const long nesting = contentNesting(&contents, cost) + deepestForm;
        if (nesting > maxNesting || !within()) cost.readable = false;
        return cost;
    }

private:
    bool within() const { return visited_ < maxObjectsVisited; }

    // Records the pictures of the resources in `cost`, and the deepest nesting
    // of any form, pattern or Type 3 glyph among them in `deepestForm`.
    void walkResources(Dict* resources, int depth, PageCost& cost, long& deepestForm) {
        if (depth > maxResourceDepth) return;
        const Object xobjects = resources->lookup("XObject");
        if (xobjects.isDict()) {
            for (int i = 0; i < xobjects.dictGetLength() && within(); ++i) {
                ++visited_;
                const Object& reference = xobjects.dictGetValNF(i);
                const Ref ref = reference.isRef() ? reference.getRef() : Ref::INVALID();
                const Object xobject = xobjects.dictGetVal(i);
                if (!xobject.isStream()) continue;
                Dict* dict = xobject.streamGetDict();
                const Object subtype = dict->lookup("Subtype");
                if (subtype.isName("Image")) {
                    picture(dict, ref, cost);
                } else if (subtype.isName("Form")) {
                    deepestForm = std::max(deepestForm, 1 + form(xobject, ref, depth + 1, cost));
                }
            }
        }
        const Object patterns = resources->lookup("Pattern");
        if (patterns.isDict()) {
            for (int i = 0; i < patterns.dictGetLength() && within(); ++i) {
                ++visited_;
                const Object& reference = patterns.dictGetValNF(i);
                const Object pattern = patterns.dictGetVal(i);
                if (pattern.isStream()) {
                    const Ref ref = reference.isRef() ? reference.getRef() : Ref::INVALID();
                    deepestForm = std::max(deepestForm, 1 + form(pattern, ref, depth + 1, cost));
                }
            }
        }
        const Object fonts = resources->lookup("Font");
        if (fonts.isDict()) {
            for (int i = 0; i < fonts.dictGetLength() && within(); ++i) {
                ++visited_;
                const Object& reference = fonts.dictGetValNF(i);
                if (reference.isRef() && !fontsSeen_.insert(reference.getRef()).second) continue;
                const Object font = fonts.dictGetVal(i);
                if (!font.isDict() || !font.dictLookup("Subtype").isName("Type3")) continue;
                const Object fontResources = font.dictLookup("Resources");
                if (fontResources.isDict()) walkResources(fontResources.getDict(), depth + 1, cost, deepestForm);
            }
        }
    }

    void picture(Dict* dict, Ref ref, PageCost& cost) {
        double bytes = surfaceBytes(declaredSize(dict, "Width", "W"), declaredSize(dict, "Height", "H"));
        for (const char* maskKey : {"SMask", "Mask"}) {
            const Object mask = dict->lookup(maskKey);
            if (mask.isStream()) {
                const Dict* maskDict = mask.streamGetDict();
                bytes += surfaceBytes(declaredSize(maskDict, "Width", "W"), declaredSize(maskDict, "Height", "H"));
            }
        }
        if (bytes > static_cast<double>(pictureAllowance)) {
            if (ref == Ref::INVALID()) {
                cost.drawable = false;
            } else if (std::find(cost.oversizePictures.begin(), cost.oversizePictures.end(),
                                 ObjectRef{ref.num, ref.gen}) == cost.oversizePictures.end()) {
                cost.oversizePictures.push_back({ref.num, ref.gen});
            }
            return;
        }
        cost.heaviestPicture = std::max(cost.heaviestPicture, static_cast<std::size_t>(bytes));
    }

    // A form or tiling pattern: its resources and the nesting of its content,
    // which is counted once per document.
    long form(const Object& stream, Ref ref, int depth, PageCost& cost) {
        if (depth > maxResourceDepth) return 0;
        if (ref != Ref::INVALID()) {
            if (const auto known = formNesting_.find(ref); known != formNesting_.end()) {
                // Its pictures still count for this page.
                for (const auto& picture : formPictures_[ref].oversizePictures) {
                    if (std::find(cost.oversizePictures.begin(), cost.oversizePictures.end(), picture) ==
                        cost.oversizePictures.end())
                        cost.oversizePictures.push_back(picture);
                }
                cost.heaviestPicture = std::max(cost.heaviestPicture, formPictures_[ref].heaviestPicture);
                if (!formPictures_[ref].drawable) cost.drawable = false;
                return known->second;
            }
            formNesting_[ref] = 0;  // a form that draws itself adds nothing more
        }
        PageCost own;
        long deepestForm = 0;
        Dict* dict = stream.streamGetDict();
        const Object resources = dict->lookup("Resources");
        if (resources.isDict()) walkResources(resources.getDict(), depth, own, deepestForm);
        Object content = stream.copy();
        const long nesting = contentNesting(&content, own) + deepestForm;
        if (ref != Ref::INVALID()) {
            formNesting_[ref] = nesting;
            formPictures_[ref] = own;
        }
        for (const auto& picture : own.oversizePictures) {
            if (std::find(cost.oversizePictures.begin(), cost.oversizePictures.end(), picture) == cost.oversizePictures.end())
                cost.oversizePictures.push_back(picture);
        }
        cost.heaviestPicture = std::max(cost.heaviestPicture, own.heaviestPicture);
        if (!own.drawable) cost.drawable = false;
        return nesting;
    }

    // The deepest nesting of saved graphics states in a content stream (or
    // array of them); inline pictures count as pictures that cannot be left out.
    long contentNesting(Object* content, PageCost& cost) {
        if (!content->isStream() && !content->isArray()) return 0;
        if (content->isArray()) {
            for (int i = 0; i < content->arrayGetLength(); ++i) {
                if (!content->arrayGet(i).isStream()) return 0;  // Poppler draws nothing of such a page
            }
        }
        Lexer lexer(xref_, content);
        long depth = 0;
        long deepest = 0;
        for (;;) {
            const Object token = lexer.getObj();
            if (token.isEOF() || token.isError()) break;
            if (!token.isCmd()) continue;
            if (token.isCmd("q")) {
                deepest = std::max(deepest, ++depth);
                if (deepest > maxNesting) break;
            } else if (token.isCmd("Q")) {
                depth = std::max(depth - 1, 0L);
            } else if (token.isCmd("BI")) {
                inlinePicture(lexer, cost);
            }
        }
        return deepest;
    }

    void inlinePicture(Lexer& lexer, PageCost& cost) {
        double width = 0, height = 0;
        for (;;) {
            const Object key = lexer.getObj();
            if (key.isEOF() || key.isError() || key.isCmd("ID")) break;
            if (!key.isName()) continue;
            const Object value = lexer.getObj();
            if (!value.isNum()) continue;
            if (key.isName("W") || key.isName("Width")) width = value.getNum();
            if (key.isName("H") || key.isName("Height")) height = value.getNum();
        }
        const double bytes = surfaceBytes(width, height);
        if (bytes > static_cast<double>(pictureAllowance)) cost.drawable = false;
        else cost.heaviestPicture = std::max(cost.heaviestPicture, static_cast<std::size_t>(bytes));
        // The picture's data ends at "EI" between white space, as the renderer finds it.
        Stream* data = lexer.getStream();
        if (!data) return;
        int previous = ' ', current = data->getChar();
        while (current != EOF) {
            const int next = data->getChar();
            if (current == 'E' && std::isspace(previous) && next == 'I') {
                const int after = data->getChar();
                if (after == EOF || std::isspace(after)) return;
                previous = 'I';
                current = after;
                continue;
            }
            previous = current;
            current = next;
        }
    }

    XRef* xref_;
    int visited_ = 0;
    std::map<Ref, long> formNesting_;
    std::map<Ref, PageCost> formPictures_;
    std::set<Ref> fontsSeen_;
};

// The offset after the last "startxref" near the end of the file, or -1.
long long lastCrossReference(std::string_view file) {
    const std::string_view end = file.substr(file.size() - std::min<std::size_t>(file.size(), 2048));
    const auto keyword = end.rfind("startxref");
    if (keyword == std::string_view::npos) return -1;
    const std::string number(end.substr(keyword + 9, 32));
    long long offset = -1;
    if (std::sscanf(number.c_str(), "%lld", &offset) != 1 || offset < 0 ||
        offset >= static_cast<long long>(file.size()))
        return -1;
    return offset;
}

std::string pictureFreeUpdate(std::string_view file, XRef* xref, const std::set<ObjectRef>& pictures) {
    if (pictures.empty() || xref->isEncrypted()) return {};
    const auto fileSize = static_cast<long long>(file.size());
    const long long previous = lastCrossReference(file);
    if (previous < 0) return {};
    const Object& root = xref->getTrailerDict()->dictLookupNF("Root");
    if (!root.isRef()) return {};
    std::string update = "\n";
    std::map<ObjectRef, long long> offsets;
    int size = xref->getNumObjects();
    for (const ObjectRef& picture : pictures) {
        offsets[picture] = fileSize + static_cast<long long>(update.size());
        // A one-pixel mask whose only sample leaves the page unmarked.
        update += std::to_string(picture.number) + " " + std::to_string(picture.generation) +
                  " obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ImageMask true /BitsPerComponent 1"
                  " /Length 1 >>\nstream\n\xFF\nendstream\nendobj\n";
        size = std::max(size, picture.number + 1);
    }
    const long long table = fileSize + static_cast<long long>(update.size());
    update += "xref\n";
    for (const auto& [picture, offset] : offsets) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "%d 1\n%010lld %05d n \n", picture.number, offset, picture.generation);
        update += entry;
    }
    update += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root.getRef().num) + " " +
              std::to_string(root.getRef().gen) + " R /Prev " + std::to_string(previous) + " >>\nstartxref\n" +
              std::to_string(table) + "\n%%EOF\n";
    return update;
}

}  // namespace

DocumentSurvey surveyDocument(const FileContent& file, int pageCount) {
    DocumentSurvey survey;
    survey.pages.resize(static_cast<std::size_t>(std::max(pageCount, 0)));
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    const std::string_view bytes = file.bytes();
    // The document reads the bytes in place and owns only this stream.
    PDFDoc document(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
    if (!document.isOk()) return survey;
    Surveyor surveyor(document.getXRef());
    std::set<ObjectRef> oversize;
    const int count = std::min(pageCount, document.getNumPages());
    for (int index = 0; index < count; ++index) {
        Page* page = document.getPage(index + 1);
        if (!page) continue;
        PageCost cost = surveyor.page(page);
        oversize.insert(cost.oversizePictures.begin(), cost.oversizePictures.end());
        survey.pages[static_cast<std::size_t>(index)] = std::move(cost);
    }
    survey.pictureFreeUpdate = pictureFreeUpdate(bytes, document.getXRef(), oversize);
    if (survey.pictureFreeUpdate.empty()) {
        for (auto& page : survey.pages) {
            if (!page.oversizePictures.empty()) page.drawable = false;
        }
    }
    return survey;
}

PictureAllowance::Lease PictureAllowance::take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // Asked for at most the whole allowance, so every request is eventually met.
    freed_.wait(lock, [&] { return available_ >= bytes; });
    available_ -= bytes;
    return Lease(this, bytes);
}

void PictureAllowance::give(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
    }
    freed_.notify_all();
}

}  // namespace brisvale::context
