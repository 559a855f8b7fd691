/*
 * Checks two things about files given to the reader: that FileContent::read either holds a full
 * copy of the bytes or names the kind of failure, and that beginsLikePdf and beginsLikeImage judge
 * content by its first bytes. The reading tests go through real paths, one in a TemporaryFolder
 * and others that the system provides. The last test works on byte strings alone.
 */
#include "FileContent.h"

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brisvale::context {
namespace {

using brisvale::testing::TemporaryFolder;

TEST(FileContent, ReadsTheWholeFileOnce) {
    TemporaryFolder folder;
    const auto path = folder.file("bytes.bin");
    std::string bytes(300'000, '\0');
    // As 7 is odd, the values run through all 256 bytes before they repeat, zero and line feed
    // included: i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    testing::writeFile(path, bytes);
    const FileContent::Outcome read = FileContent::read(path);
    ASSERT_TRUE(read.content);
    EXPECT_EQ(read.content->bytes(), bytes);
    // Later changes to the file do not reach the copy.
    testing::writeFile(path, "changed");
    EXPECT_EQ(read.content->bytes().size(), bytes.size());
}

TEST(FileContent, AFileWhoseSizeDisagreesWithItsBytesIsRefusedAsChanging) {
    // Files of the kernel's own: /proc declares size 0 and has bytes (it grew
    // while read); /sys declares a page and has fewer (it was cut short).
    struct Case {
        std::string path;
        FileContent::Failure failure;
    };
    for (const Case& c : {Case{"/proc/self/status", FileContent::Failure::changing},
                          Case{"/sys/kernel/mm/transparent_hugepage/enabled", FileContent::Failure::changing},
                          Case{"/nonexistent/file.pdf", FileContent::Failure::unreadable},
                          Case{"/tmp", FileContent::Failure::unreadable},
                          Case{"/dev/zero", FileContent::Failure::unreadable}}) {
        // Only the kernel's files may be absent on a machine, so only they are skipped; the
        // missing PDF must still be read, since its absence is the case.
        if (!std::filesystem::exists(c.path) && c.failure == FileContent::Failure::changing) continue;
        const FileContent::Outcome read = FileContent::read(c.path);
        EXPECT_FALSE(read.content) << c.path;
        EXPECT_EQ(read.failure, c.failure) << c.path;
    }
}

TEST(FileContent, KnowsPdfsAndPicturesByTheirFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        bool pdf, image;
    };
    // The s suffix keeps zero bytes, at which a plain literal would end: "II*\0" has four bytes
    // only with it. The literal before "ftypheic" is split because \x18 would otherwise take the f
    // as another hex digit.
    for (const Case& c : std::vector<Case>{
             {"%PDF-1.7\n", true, false},
             {std::string(1000, ' ') + "%PDF-1.4", true, false},  // within the first 1024 bytes
             {std::string(1100, ' ') + "%PDF-1.4", false, false},
             {"\x89PNG\r\n\x1a\n rest"s, false, true},
             {"\xFF\xD8\xFF\xE0"s, false, true},
             {"GIF89a", false, true},
             {"RIFF\x10\0\0\0WEBPVP8 "s, false, true},
             {"RIFF\x10\0\0\0WAVEfmt "s, false, false},
             {"II*\0"s, false, true},
             {"\0\0\0\x18" "ftypheic"s, false, true},
             {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, false, true},
             {"BMW annual report, 2024", false, false},
             {"date,amount\n", false, false},
             {"", false, false}}) {
        EXPECT_EQ(beginsLikePdf(c.bytes), c.pdf) << c.bytes;
        EXPECT_EQ(beginsLikeImage(c.bytes), c.image) << c.bytes;
    }
}

}  // namespace
}  // namespace brisvale::context
