#include "FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <utility>

namespace brisvale::context {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One owner at a time closes the descriptor, once: a move hands it over, and
// an assignment closes what the target held before.
TEST(FileDescriptor, ItsOneOwnerClosesItOnce) {
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        FileDescriptor owner(first);
        FileDescriptor moved(std::move(owner));
        EXPECT_FALSE(owner.isOpen());
        EXPECT_EQ(moved.get(), first);
        FileDescriptor other(second);
        other = std::move(moved);
        EXPECT_FALSE(isOpen(second));
        EXPECT_TRUE(isOpen(first));
        EXPECT_EQ(other.get(), first);
    }
    EXPECT_FALSE(isOpen(first));
    EXPECT_FALSE(FileDescriptor(-1).isOpen());
}

}  // namespace
}  // namespace brisvale::context
