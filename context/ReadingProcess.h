// The reading of one file in a child process whose memory is bounded by the
// kernel: whatever the file holds, the reading cannot take more than about
// `readingMemoryLimit`. The parent relays the child's one result or one
// failure line; a child that ends without either (an allocation that failed
// where nothing could report it, a stack that ran out) is reported as
// "There is not enough memory to read this file." and exit status 1, never as
// a crash or a silent end.
//
// The limit is on the child's private writable memory (RLIMIT_DATA), which is
// what pictures, bitmaps, engines and thread stacks take. The address-space
// limit would also count reservations that cost nothing (each thread's malloc
// arena reserves 64 MB) and refuse ordinary scans on a machine with many
// processors.
#pragma once

#include <cstddef>
#include <functional>

namespace brisvale::context {

inline constexpr std::size_t readingMemoryLimit = 640ull * 1024 * 1024;

class ReadingProcess {
public:
    // Runs `read` (which writes its result to standard output or its failure
    // line to standard error and returns the exit status) in the bounded
    // child, and returns the exit status for the parent. Call before any
    // thread is started.
    static int run(const std::function<int()>& read, std::size_t memoryLimit = readingMemoryLimit);
};

}  // namespace brisvale::context
