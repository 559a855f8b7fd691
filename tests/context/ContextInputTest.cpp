// Image files and untrusted input through brisvale-context.
#include "ContextRun.h"
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace brisvale::testing {
namespace {

// Feeds image files, misnamed files, damaged files and a file that changes during reading to the
// reader, and checks which procedure handled each one. The procedure shows in two ways: text from
// a PDF begins with a page marker while text from an image has none, and each procedure has its
// own failure message. The PNG helpers build files byte by byte, for headers without pixels and
// for metadata that looks like a PDF. Fixtures live in a temporary folder made by each test, and
// one name is often written again for the next case.
const std::string invalidPdf = "PDF is invalid, empty, or password protected";
const std::string invalidImage = "Image is invalid or unsupported";

// PNG stores its integers with the highest byte first, whatever the byte order of the machine.
// 1200, which is 0x000004B0, is appended as 00 00 04 B0.
void appendBigEndian(std::string& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

// One PNG chunk: its length, type and data, and their checksum.
std::string pngChunk(const std::string& type, const std::string& data) {
    // The checksum covers the type and the data but not the length, so these two are joined first.
    // The length field, in turn, counts the data alone: 13 for an IHDR chunk whose full size is 4
    // + 4 + 13 + 4 = 25 bytes.
    const std::string typed = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    std::string chunk;
    appendBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += typed;
    appendBigEndian(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

// A PNG that declares its size and ends after the header.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    // With two 4-byte sizes before them, these 5 bytes make up the 13 that IHDR must have.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header);
}

// The PNG with a text chunk right after its header (signature 8 bytes, IHDR 25).
std::string withTextChunk(const std::string& png, const std::string& keyword, const std::string& text) {
    // The zero byte that separates keyword and text is built by count, because appending the
    // literal "\0" would add nothing. The cut at 33 is right only for a PNG whose first chunk is a
    // 13-byte IHDR.
    return png.substr(0, 33) + pngChunk("tEXt", keyword + std::string(1, '\0') + text) + png.substr(33);
}

TEST(ContextInput, ReadsAnImageWithoutPageMarkers) {
    TemporaryFolder folder;
    const auto path = folder.file("note.png");
    writePng(path, 1200, 400, {"Meeting notes for Tuesday", "Budget approved"}, true);
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.result.size(), 3u);
    EXPECT_EQ(run.result["text"], "Meeting notes for Tuesday\nBudget approved");
    EXPECT_EQ(run.result["notice"], "");
    ASSERT_EQ(run.result["images"].size(), 1u);
    const DecodedJpeg preview = decodePreview(run.result["images"][0]);
    EXPECT_EQ(preview.width, 1200);
    EXPECT_EQ(preview.height, 400);
    // JPEG has no transparency, so the reader has to put a background behind such pixels. The
    // point lies near the bottom right corner, and the bound of 240 instead of 255 leaves room for
    // compression loss.
    EXPECT_GT(preview.at(1150, 350, 0), 240);  // transparent parts come out white
}

TEST(ContextInput, LeavesOutRecognisedLinesWithoutWords) {
    // Under each line a rule, and specks in the margins: the engine reports
    // them as lines of spaces, which are not text.
    TemporaryFolder folder;
    const auto path = folder.file("contents.png");
    writeRuledPng(path, {"1. Getting started", "2. How to use bzip2", "3. Memory management", "4. Recovering data"});
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = run.result["text"];
    // Only this phrase is required, so that small recognition differences in the other lines do
    // not fail the test.
    EXPECT_NE(text.find("How to use bzip2"), std::string::npos) << text;
    std::size_t start = 0;
    // The initial end of 0 merely lets the loop begin. For "a\nb" the first pass finds end 1 and
    // checks "a", the second starts at 2, finds no newline and checks "b", then the loop ends. An
    // empty line fails the check below just as a line of spaces does.
    for (std::size_t end = 0; end != std::string::npos; start = end + 1) {
        end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << "a line of only spaces in:\n" << text;
    }
}

TEST(ContextInput, ImageSizesAreOnlyEverReduced) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    // The longer side is limited to 1600 and the other follows in proportion: 4000 x 3000 is
    // scaled by 0.4 to 1600 x 1200. For 5000 x 2 the height would be 0.64, yet it must come out as
    // 1, since an image cannot have a side of 0. Exactly 1600 is still within the limit, and 800 x
    // 600 is not enlarged.
    const std::vector<Case> cases = {
        {4000, 3000, 1600, 1200}, {800, 600, 800, 600}, {5000, 2, 1600, 1}, {1600, 1600, 1600, 1600}, {1601, 1, 1600, 1}};
    TemporaryFolder folder;
    for (const auto& c : cases) {
        const auto path = folder.file("blank.png");
        writePng(path, c.width, c.height, {});
        const ContextRun run = runContext({path});
        ASSERT_EQ(run.status, 0) << run.err;
        // An image without any text is a success with empty text, not a failure.
        EXPECT_EQ(run.result["text"], "");
        const DecodedJpeg preview = decodePreview(run.result["images"][0]);
        EXPECT_EQ(preview.width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(preview.height, c.expectedHeight) << c.width << "x" << c.height;
    }
}

TEST(ContextInput, TheContentChoosesTheProcedureWhateverTheName) {
    TemporaryFolder folder;
    const auto pdf = folder.file("source.pdf");
    writePdf(pdf, {{612, 792, {"Annual report"}}});
    const auto png = folder.file("source.png");
    writePng(png, 800, 200, {"Annual report"});
    // A picture whose first kilobyte holds what begins a PDF, in its metadata.
    const auto taggedPng = folder.file("tagged.png");
    // The PDF marker lands at byte 49: 33 before the chunk, 8 for its length and type, 7 for
    // "Comment" and 1 for the zero byte. A search for the marker that ran before the PNG signature
    // was considered would pick the wrong procedure.
    writeFile(taggedPng, withTextChunk(readFile(png), "Comment", "%PDF-1.7, exported by the scanner"));
    struct Case {
        std::string name, source;
        bool pdfProcedure;
    };
    for (const Case& c : std::vector<Case>{{"Report.PDF", pdf, true},
                                           {"scan.pdf.png", pdf, true},
                                           {"manual", pdf, true},
                                           {"noextension", png, false},
                                           {"picture.pdf", png, false},
                                           {".pdf", png, false},
                                           {"scan.png", taggedPng, false}}) {
        const auto path = folder.file(c.name);
        writeFile(path, readFile(c.source));
        const ContextRun run = runContext({path});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const std::string text = run.result["text"];
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The marker there tells which procedure ran.
        EXPECT_EQ(text.rfind("\n[Page 1]\n", 0) == 0, c.pdfProcedure) << c.name;
        EXPECT_NE(text.find("Annual report"), std::string::npos) << c.name << ": " << text;
    }
}

TEST(ContextInput, AFileRewrittenWhileItIsReadGivesAllItsPagesOrAFailure) {
    // cairo writes the catalogue last: any part of the file short of the whole
    // is no PDF, so an answer with some of the pages could only come from
    // reading parts of the file at different times.
    TemporaryFolder folder;
    const auto source = folder.file("source.pdf");
    std::vector<FixturePage> pages;
    for (int i = 1; i <= 30; ++i) pages.push_back({612, 792, {"Section " + std::to_string(i)}});
    writePdf(source, pages);
    const std::string bytes = readFile(source);
    const auto path = folder.file("changing.pdf");
    writeFile(path, bytes);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The file is opened without truncation and rewritten in place, so a reader that already
        // has it open sees the changes. Replacing it by a rename would leave such a reader with
        // the old, complete file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        while (!done) {
            // From here until the last block is written, a reader can find the file empty or cut
            // off at some point.
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            for (std::size_t written = 0; written < bytes.size();) {
                const ssize_t n = ::pwrite(fd, bytes.data() + written, std::min<std::size_t>(bytes.size() - written, 4096),
                                           static_cast<off_t>(written));
                ASSERT_GT(n, 0);
                // Advancing by what was really written keeps the content right after a short
                // write.
                written += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    int whole = 0;
    for (int run = 0; run < 8; ++run) {
        const ContextRun read = runContext({path});
        if (read.status == 0) {
            ++whole;
            const std::string text = read.result["text"];
            // The last page stands for all of them: its marker and its text can be there only if
            // the end of the document was reached.
            EXPECT_NE(text.find("\n[Page 30]\nSection 30"), std::string::npos) << text;
            // Previews stop at 8 pages although the text comes from all 30.
            EXPECT_EQ(read.result["images"].size(), 8u);
        } else {
            EXPECT_EQ(read.status, 1);
            EXPECT_EQ(read.err, failureLine(invalidPdf));
            EXPECT_EQ(read.out, "");
        }
    }
    // The writer looks at the flag only between two full rewrites, so it finishes the pass it is
    // in. Joining before setting the flag would wait forever.
    done = true;
    writer.join();
    // Once the file rests, it is read whole.
    writeFile(path, bytes);
    const ContextRun settled = runContext({path});
    ASSERT_EQ(settled.status, 0) << settled.err;
    EXPECT_NE(settled.result["text"].get<std::string>().find("\n[Page 30]\nSection 30"), std::string::npos);
}

TEST(ContextInput, RefusesUnreadableInputWithTheMessageOfItsProcedure) {
    TemporaryFolder folder;
    const auto good = folder.file("good.pdf");
    writePdf(good, {{612, 792, {"Secret plans"}}, {612, 792, {"More plans"}}});
    const std::string goodBytes = readFile(good);
    // The file needs the user password to be opened, and none is given to the reader. The option
    // before it makes qpdf exit with 0 when it has only warnings.
    runTool({"/usr/bin/qpdf", "--warning-exit-0", "--encrypt", "user", "owner", "256", "--", good,
             folder.file("locked.pdf")});
    writeFile(folder.file("empty.pdf"), "");
    writeFile(folder.file("empty.png"), "");
    writeFile(folder.file("garbage.pdf"), std::string(5000, '\x7f') + "%PDF-1.4 not really");
    writeFile(folder.file("garbage.jpg"), "\xff\xd8\xff\xe0 truncated jpeg");
    writeFile(folder.file("nopages.pdf"), rawPdf({}));
    // The file is only 33 bytes long but declares 3.6 billion pixels, so its size on disk says
    // nothing about the memory that decoding would take.
    writeFile(folder.file("huge.png"), pngHeaderOnly(60000, 60000));
    writeFile(folder.file("picture.pdf"), pngHeaderOnly(100, 100));
    writeFile(folder.file("table.csv"), "date,amount\n2024-01-02,12.50\n");
    writeFile(folder.file("notes.txt"), "Meeting notes\n");
    writeFile(folder.file("one-byte.png"), "\x89");
    std::filesystem::create_directory(folder.file("folder.pdf"));
    std::filesystem::create_directory(folder.file("folder.png"));

    struct Case {
        std::string name, message;
    };
    // Where the content settles nothing, the name chooses the message: the two empty files are
    // identical, yet each gets the one that fits its extension. Names with other extensions, such
    // as table.csv, get the image message. The directories show the same rule for something that
    // cannot be read as a file at all.
    for (const Case& c : std::vector<Case>{{"locked.pdf", invalidPdf},
                                           {"empty.pdf", invalidPdf},
                                           {"empty.png", invalidImage},
                                           {"garbage.pdf", invalidPdf},
                                           {"garbage.jpg", invalidImage},
                                           {"nopages.pdf", invalidPdf},
                                           {"huge.png", invalidImage},
                                           {"table.csv", invalidImage},
                                           {"notes.txt", invalidImage},
                                           {"one-byte.png", invalidImage},
                                           {"picture.pdf", invalidImage},  // a PNG, by its content
                                           {"folder.pdf", invalidPdf},
                                           {"folder.png", invalidImage},
                                           {"/dev/zero", invalidImage}}) {
        // An absolute path is used as it stands. Reading /dev/zero never reaches an end, so this
        // case finishes only if the reader does not wait for one.
        const auto path = c.name.front() == '/' ? c.name : folder.file(c.name);
        const ContextRun run = runContext({path});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, failureLine(c.message)) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }

    // A truncated PDF is mended by Poppler or refused; either way it ends cleanly.
    for (std::size_t length : {goodBytes.size() / 2, goodBytes.size() - 40}) {
        const auto path = folder.file("truncated.pdf");
        writeFile(path, goodBytes.substr(0, length));
        const ContextRun run = runContext({path});
        if (run.status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.result.is_object());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, failureLine(invalidPdf));
        }
    }
}

}  // namespace
}  // namespace brisvale::testing
