// Poppler sizes its cross-reference table by the largest object number a
// damaged file names, whether or not that object is there: under the
// sanitizers, 1.8 GB for object 20,000,000. Refused that room, it frees the
// table twice. The program reads in a child whose memory the kernel bounds,
// where such a file ends with the memory message
// (tests/context/ContextMemoryTest.cpp); one process that runs every input
// survives neither the room nor its refusal. Inputs that spell a number of two
// million or more are left out here: below that, the table takes under 100 MB
// in one allocation (the context target's cap) and about 170 MB in all.
#pragma once

#include <string_view>

namespace brisvale::fuzzing {

inline bool spellsAHugeNumber(std::string_view bytes) {
    constexpr long hugeNumber = 2'000'000;
    long value = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '9') {
            value = 0;
            continue;
        }
        value = value * 10 + (c - '0');
        if (value >= hugeNumber) return true;
    }
    return false;
}

}  // namespace brisvale::fuzzing
