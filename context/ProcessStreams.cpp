/*
 * Separates the program's own output from whatever else writes to descriptors 1 and 2.
 * Constructing the object silences GLib, saves duplicates of both descriptors and redirects the
 * originals; the two write methods then send their bytes through writeAll to the duplicates, which
 * last as long as the object.
 */
#include "ProcessStreams.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define BRISVALE_SANITIZER_REPORTS 1
#endif

namespace brisvale::context {

namespace {

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput ignoreStructuredLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void ignorePrint(const gchar*) {}

// A copy of `fd` that survives the redirection, closed on exec.
int keepCopy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

void pointAtNull(int fd) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || null == fd) return;  // fd was closed: /dev/null took its number
    ::dup2(null, fd);
    ::close(null);
}

bool writeAll(int fd, std::string_view bytes) {
    if (fd < 0) return false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may accept only part of the bytes: if 4 of 10 are taken, the next pass sends the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

ProcessStreams::ProcessStreams() {
    // A host that stops reading makes the write fail instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);

    // GLib accepts a writer function only once per process, so only one ProcessStreams may be
    // constructed.
    g_log_set_writer_func(ignoreStructuredLog, nullptr, nullptr);
    g_log_set_default_handler(ignoreLog, nullptr);
    g_set_print_handler(ignorePrint);
    g_set_printerr_handler(ignorePrint);

    // Copied before the redirection below, or the copies would lead to /dev/null too. A descriptor
    // that was closed at start gives -1, and writes to it then return false.
    resultFd_ = keepCopy(STDOUT_FILENO);
    failureFd_ = keepCopy(STDERR_FILENO);
#ifdef BRISVALE_SANITIZER_REPORTS
    // Sanitizer findings still reach the real standard error.
    if (failureFd_ >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(failureFd_)));
#endif
    pointAtNull(STDOUT_FILENO);
    pointAtNull(STDERR_FILENO);
}

ProcessStreams::~ProcessStreams() {
    if (resultFd_ >= 0) ::close(resultFd_);
#ifndef BRISVALE_SANITIZER_REPORTS
    // Stays open in sanitizer builds, whose reports still go to this descriptor after the object
    // is gone.
    if (failureFd_ >= 0) ::close(failureFd_);
#endif
}

bool ProcessStreams::writeResult(std::string_view bytes) const { return writeAll(resultFd_, bytes); }
bool ProcessStreams::writeFailure(std::string_view bytes) const { return writeAll(failureFd_, bytes); }

}  // namespace brisvale::context
