// An open file descriptor and its one owner, which closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace brisvale::context {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership of fd; a negative fd (a failed open) owns nothing.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace brisvale::context
