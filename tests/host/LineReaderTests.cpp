/*
 * Checks how LineReader splits the bytes of a file descriptor into lines, with a limit given on
 * each call. PipeFeed owns both ends of the pipe and closes the read end on destruction, so it is
 * declared before the reader that uses it.
 */
#include "host/ControlInput.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace brisvale::host {
namespace {

// Feeds bytes through a pipe from another thread, as a host would.
class PipeFeed {
public:
    explicit PipeFeed(std::string bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        // A pipe holds only a limited amount, so writing 3 MiB from the constructor itself would
        // block before a reader exists.
        writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 7000));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~PipeFeed() {
        writer_.join();
        ::close(read_);
    }
    int fd() const { return read_; }

private:
    int read_ = -1;
    std::thread writer_;
};

TEST(LineReader, SplitsLinesAndDropsTheCarriageReturnBeforeALineFeed) {
    PipeFeed feed("stop\r\n stop\nSTOP\nlast\r");
    LineReader reader(feed.fd());
    EXPECT_EQ(reader.readLine(16).text, "stop");
    EXPECT_EQ(reader.readLine(16).text, " stop");
    EXPECT_EQ(reader.readLine(16).text, "STOP");
    EXPECT_EQ(reader.readLine(16).text, "last\r");  // no line feed: the CR stays
    EXPECT_TRUE(reader.readLine(16).ended);
}

TEST(LineReader, EmptyLinesAreLinesAndEndOfInputIsNot) {
    PipeFeed feed("\n\r\n");
    LineReader reader(feed.fd());
    auto first = reader.readLine(16);
    // An empty line and the end of input are told apart by ended.
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(first.text, "");
    EXPECT_EQ(reader.readLine(16).text, "");
    EXPECT_TRUE(reader.readLine(16).ended);
}

TEST(LineReader, KeepsAtMostTheLimitOfAnOverlongLineAndGoesOn) {
    const std::string huge(3 * 1024 * 1024, 'x');
    PipeFeed feed(huge + "\n" + std::string(40000, 'y') + "\r\nstop\n");
    LineReader reader(feed.fd());
    auto overlong = reader.readLine(40000);
    EXPECT_TRUE(overlong.overflowed);
    // One byte above the limit is kept of the 3145728; the rest is dropped up to the line feed, so
    // the next call starts at the y line.
    EXPECT_EQ(overlong.text.size(), 40001u);
    auto exact = reader.readLine(40000);  // 40000 bytes and CR LF: exactly at the limit
    EXPECT_FALSE(exact.overflowed);
    EXPECT_EQ(exact.text.size(), 40000u);
    EXPECT_EQ(reader.readLine(16).text, "stop");
}

}  // namespace
}  // namespace brisvale::host
