#include "MemoryBudget.h"

#include "PageText.h"

// Poppler's core interface: the document's objects as they are declared,
// without decoding any stream but content streams.
#include <poppler/GlobalParams.h>
#include <poppler/Lexer.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace brisvale::context {

namespace {

// Objects drawn inside one another (resources, forms, patterns, glyphs, soft
// masks) that the survey follows; deeper is refused like deep nesting. The
// renderer itself stops drawing forms a hundred levels down.
constexpr int maxDrawingDepth = 4000;
// Bounds the survey itself: distinct objects read, and content streams lexed.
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

// What drawing one object costs, everything it draws included.
struct Cost {
    std::size_t heaviestPicture = 0;
    std::set<ObjectRef> oversizePictures;
    bool drawable = true;
    long nesting = 0;  // the deepest graphics states saved while it is drawn

    // Adds what `inner` draws; its nesting starts at `base` levels deep.
    void add(const Cost& inner, long base = 0) {
        heaviestPicture = std::max(heaviestPicture, inner.heaviestPicture);
        oversizePictures.insert(inner.oversizePictures.begin(), inner.oversizePictures.end());
        drawable = drawable && inner.drawable;
        nesting = std::max(nesting, base + inner.nesting);
    }
};

// Walks everything a page draws: its content, resources, annotation
// appearances, and within them forms, tiling patterns, Type 3 glyph procedures
// and soft masks, to any depth. An object reached by reference is measured
// once per document, however many pages or resources share it; one that is
// reached again while it is being drawn (a cycle) adds nothing, as the
// renderer does not draw it again.
class Surveyor {
public:
    explicit Surveyor(XRef* xref) : xref_(xref) {}

    PageCost page(Page* page) {
        Cost cost;
        if (Object* resources = page->getResourceDictObject()) cost.add(once(*resources, &Surveyor::resources));
        Object contents = page->getContents();
        const long contentDepth = contentNesting(contents, cost);
        Object annotations = page->getAnnotsObject();
        if (annotations.isArray()) {
            for (int i = 0; i < annotations.arrayGetLength() && within(); ++i) {
                const Object annotation = annotations.arrayGet(i);
                if (!annotation.isDict()) continue;
                const Object appearances = annotation.dictLookup("AP");
                if (!appearances.isDict()) continue;
                const Object& normal = appearances.dictLookupNF("N");
                cost.add(once(normal, &Surveyor::appearance));
            }
        }
        PageCost result;
        result.heaviestPicture = cost.heaviestPicture;
        result.oversizePictures.assign(cost.oversizePictures.begin(), cost.oversizePictures.end());
        result.drawable = cost.drawable;
        // At worst the deepest drawing inside is made at the content's deepest point.
        result.readable = within() && contentDepth + cost.nesting <= maxNesting;
        return result;
    }

private:
    using Measure = Cost (Surveyor::*)(const Object&, Ref);

    bool within() const { return visited_ <= maxObjectsVisited && !tooDeep_; }

    // The cost of `value`, fetched when it is a reference, by `measure`.
    Cost once(const Object& value, Measure measure) {
        if (!within()) return {};
        if (depth_ >= maxDrawingDepth) {
            tooDeep_ = true;
            return {};
        }
        if (!value.isRef()) {
            ++depth_;
            Cost cost = (this->*measure)(value, Ref::INVALID());
            --depth_;
            return cost;
        }
        const Ref ref = value.getRef();
        if (const auto known = known_.find(ref); known != known_.end()) return known->second;
        const auto [drawing, first] = drawing_.emplace(ref, depth_);
        if (!first) {
            // Drawn inside itself: what is outside the cycle is still being measured.
            shallowestCycle_ = std::min(shallowestCycle_, drawing->second);
            return {};
        }
        ++visited_;
        const int depth = depth_++;
        const int outerCycle = std::exchange(shallowestCycle_, maxDrawingDepth);
        Cost cost = (this->*measure)(value.fetch(xref_), ref);
        --depth_;
        drawing_.erase(ref);
        // A cost that misses a cycle back to an object around this one is not
        // the whole cost of this object when it is reached another way.
        const bool whole = shallowestCycle_ >= depth;
        if (whole) known_.emplace(ref, cost);
        shallowestCycle_ = std::min(outerCycle, whole ? maxDrawingDepth : shallowestCycle_);
        return cost;
    }

    // Each entry of a resource category (a dictionary, or a reference to one).
    Cost entries(const Object& category, Measure measure) {
        Cost cost;
        if (!category.isDict()) return cost;
        for (int i = 0; i < category.dictGetLength() && within(); ++i) cost.add(once(category.dictGetValNF(i), measure));
        return cost;
    }

    Cost resources(const Object& resources, Ref) {
        Cost cost;
        if (!resources.isDict()) return cost;
        const std::pair<const char*, Measure> categories[] = {{"XObject", &Surveyor::xobjects},
                                                               {"Pattern", &Surveyor::patterns},
                                                               {"Font", &Surveyor::fonts},
                                                               {"ExtGState", &Surveyor::graphicsStates}};
        for (const auto& [key, measure] : categories) cost.add(once(resources.dictLookupNF(key), measure));
        return cost;
    }
    Cost xobjects(const Object& category, Ref) { return entries(category, &Surveyor::xobject); }
    Cost patterns(const Object& category, Ref) { return entries(category, &Surveyor::form); }
    Cost fonts(const Object& category, Ref) { return entries(category, &Surveyor::font); }
    Cost graphicsStates(const Object& category, Ref) { return entries(category, &Surveyor::graphicsState); }

    Cost xobject(const Object& xobject, Ref ref) {
        if (!xobject.isStream()) return {};
        const Object subtype = xobject.streamGetDict()->lookup("Subtype");
        if (subtype.isName("Image")) return picture(xobject.streamGetDict(), ref);
        if (subtype.isName("Form")) return form(xobject, ref);
        return {};
    }

    // A form, tiling pattern, transparency group or annotation appearance: its
    // resources and its content, drawn one saved graphics state deeper.
    Cost form(const Object& stream, Ref) {
        Cost cost;
        if (!stream.isStream()) return cost;  // a shading pattern draws no content
        cost.add(once(stream.streamGetDict()->lookupNF("Resources"), &Surveyor::resources));
        return drawnContent(stream, cost);
    }

    // An appearance: one form, or one per state of the annotation.
    Cost appearance(const Object& appearance, Ref ref) {
        if (appearance.isStream()) return form(appearance, ref);
        return entries(appearance, &Surveyor::form);
    }

    // A Type 3 font: each glyph procedure is a content stream drawn with the
    // font's resources.
    Cost font(const Object& font, Ref) {
        Cost cost;
        if (!font.isDict() || !font.dictLookup("Subtype").isName("Type3")) return cost;
        cost.add(once(font.dictLookupNF("Resources"), &Surveyor::resources));
        const Object glyphs = font.dictLookup("CharProcs");
        if (!glyphs.isDict()) return cost;
        Cost drawn;
        for (int i = 0; i < glyphs.dictGetLength() && within(); ++i) {
            drawn.add(once(glyphs.dictGetValNF(i), &Surveyor::glyph));
        }
        // The font's resources are used at every glyph's deepest point.
        drawn.add(cost, drawn.nesting);
        return drawn;
    }
    Cost glyph(const Object& procedure, Ref) { return drawnContent(procedure, {}); }

    // A graphics state's soft mask, whose group is drawn like a form.
    Cost graphicsState(const Object& state, Ref) {
        if (!state.isDict()) return {};
        return once(state.dictLookupNF("SMask"), &Surveyor::softMask);
    }
    Cost softMask(const Object& mask, Ref) {
        if (!mask.isDict()) return {};  // /None
        return once(mask.dictLookupNF("G"), &Surveyor::form);
    }

    // The content of a form or glyph with what its resources cost: one level
    // for the state saved around it, its own nesting, and its resources'
    // drawings made at its deepest point.
    Cost drawnContent(const Object& stream, Cost resources) {
        Cost cost;
        if (!stream.isStream()) return cost;
        Object content = stream.copy();
        const long own = contentNesting(content, cost);
        cost.add(resources, own);
        cost.nesting = 1 + std::max(cost.nesting, own);
        return cost;
    }

    Cost picture(Dict* dict, Ref ref) {
        Cost cost;
        double bytes = surfaceBytes(declaredSize(dict, "Width", "W"), declaredSize(dict, "Height", "H"));
        for (const char* maskKey : {"SMask", "Mask"}) {
            const Object mask = dict->lookup(maskKey);
            if (mask.isStream()) {
                const Dict* maskDict = mask.streamGetDict();
                bytes += surfaceBytes(declaredSize(maskDict, "Width", "W"), declaredSize(maskDict, "Height", "H"));
            }
        }
        if (bytes <= static_cast<double>(pictureAllowance)) {
            cost.heaviestPicture = static_cast<std::size_t>(bytes);
        } else if (ref == Ref::INVALID()) {
            cost.drawable = false;
        } else {
            cost.oversizePictures.insert({ref.num, ref.gen});
        }
        return cost;
    }

    // The deepest nesting of saved graphics states in a content stream (or
    // array of them); inline pictures count as pictures that cannot be left out.
    long contentNesting(Object& content, Cost& cost) {
        if (!content.isStream() && !content.isArray()) return 0;
        if (content.isArray()) {
            for (int i = 0; i < content.arrayGetLength(); ++i) {
                if (!content.arrayGet(i).isStream()) return 0;  // Poppler draws nothing of such a page
            }
        }
        ++visited_;
        Lexer lexer(xref_, &content);
        long depth = 0;
        long deepest = 0;
        for (;;) {
            const Object token = lexer.getObj();
            if (token.isEOF()) break;
            // A byte the lexer refuses is skipped, as the renderer skips it and
            // draws on.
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

    void inlinePicture(Lexer& lexer, Cost& cost) {
        double width = 0, height = 0;
        for (;;) {
            const Object key = lexer.getObj();
            if (key.isEOF() || key.isCmd("ID")) break;
            if (!key.isName()) continue;  // a refused byte included: the renderer reads on
            const Object value = lexer.getObj();
            if (!value.isNum()) continue;
            if (key.isName("W") || key.isName("Width")) width = value.getNum();
            if (key.isName("H") || key.isName("Height")) height = value.getNum();
        }
        const double bytes = surfaceBytes(width, height);
        if (bytes > static_cast<double>(pictureAllowance)) cost.drawable = false;
        else cost.heaviestPicture = std::max(cost.heaviestPicture, static_cast<std::size_t>(bytes));
        // The picture's data ends at "EI" between white space, as the renderer
        // finds it: white space as PDF has it (NUL too), so that no drawing
        // after the picture is passed over.
        Stream* data = lexer.getStream();
        if (!data) return;
        int previous = ' ', current = data->getChar();
        while (current != EOF) {
            const int next = data->getChar();
            if (current == 'E' && Lexer::isSpace(previous) && next == 'I') {
                const int after = data->getChar();
                if (after == EOF || Lexer::isSpace(after)) return;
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
    int depth_ = 0;
    bool tooDeep_ = false;
    int shallowestCycle_ = maxDrawingDepth;  // depth of the outermost object a cycle led back to
    std::map<Ref, Cost> known_;
    std::map<Ref, int> drawing_;  // objects being measured, by their depth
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

namespace {

// The costs of the first pageCount pages of the bytes, and the oversize pictures they draw.
std::vector<PageCost> surveyPages(std::string_view bytes, int pageCount, std::set<ObjectRef>& oversize,
                                  std::string* update) {
    std::vector<PageCost> pages(static_cast<std::size_t>(std::max(pageCount, 0)));
    // The document reads the bytes in place and owns only this stream.
    PDFDoc document(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
    if (!document.isOk()) return pages;
    Surveyor surveyor(document.getXRef());
    const int count = std::min(pageCount, document.getNumPages());
    for (int index = 0; index < count; ++index) {
        Page* page = document.getPage(index + 1);
        if (!page) continue;
        PageCost cost = surveyor.page(page);
        oversize.insert(cost.oversizePictures.begin(), cost.oversizePictures.end());
        pages[static_cast<std::size_t>(index)] = std::move(cost);
    }
    if (update) *update = pictureFreeUpdate(bytes, document.getXRef(), oversize);
    return pages;
}

// Whether the update, appended to the bytes, leaves none of the pictures
// oversize. A damaged file whose cross-reference table the reader rebuilds may
// not take the update's objects in place of its own.
bool updateReplaces(std::string_view bytes, const std::string& update, int pageCount,
                    const std::set<ObjectRef>& pictures) {
    const std::string updated = std::string(bytes) + update;
    std::set<ObjectRef> stillOversize;
    surveyPages(updated, pageCount, stillOversize, nullptr);
    return std::none_of(pictures.begin(), pictures.end(),
                        [&](const ObjectRef& picture) { return stillOversize.contains(picture); });
}

}  // namespace

DocumentSurvey surveyDocument(const FileContent& file, int pageCount) {
    DocumentSurvey survey;
    startPoppler();
    const std::string_view bytes = file.bytes();
    std::set<ObjectRef> oversize;
    survey.pages = surveyPages(bytes, pageCount, oversize, &survey.pictureFreeUpdate);
    if (!survey.pictureFreeUpdate.empty() && !updateReplaces(bytes, survey.pictureFreeUpdate, pageCount, oversize)) {
        survey.pictureFreeUpdate.clear();
    }
    // Without an update the pictures cannot be left out: their pages cannot be drawn.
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
