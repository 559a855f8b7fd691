// Chunks of audio handed from the PulseAudio thread to the serial queue that
// delivers them, holding at most a fixed amount: a reader that cannot keep up
// (a host that does not read) loses the oldest audio, not the process its
// memory, and push() says so, for the owner to report. The newest chunk is
// always kept. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace brisvale::capture::pulse {

template <typename Unit>
class BoundedChunkQueue {
public:
    // The most units (samples, bytes) kept; takes effect with the next push.
    void setLimit(std::size_t units) { limit_ = units; }

    // False when older audio was dropped to make room.
    bool push(std::vector<Unit> chunk) {
        units_ += chunk.size();
        chunks_.push_back(std::move(chunk));
        bool kept = true;
        while (units_ > limit_ && chunks_.size() > 1) {
            units_ -= chunks_.front().size();
            chunks_.pop_front();
            kept = false;
        }
        return kept;
    }

    std::optional<std::vector<Unit>> pop() {
        if (chunks_.empty()) return std::nullopt;
        std::vector<Unit> chunk = std::move(chunks_.front());
        chunks_.pop_front();
        units_ -= chunk.size();
        return chunk;
    }

    bool empty() const { return chunks_.empty(); }

    void clear() {
        chunks_.clear();
        units_ = 0;
    }

private:
    std::deque<std::vector<Unit>> chunks_;
    std::size_t units_ = 0;
    std::size_t limit_ = 0;
};

}  // namespace brisvale::capture::pulse
