/*
 * Turns delivered audio buffers into a periodic loudness reading. observe() measures a buffer list
 * before taking the lock, then folds the result into a peak and an arrival time. tick() reads both
 * under the same lock, clears the peak and emits the reading. Measurements count only between
 * start() and halt() or stop(), because observe() drops them while running_ is false.
 */
#include "capture/SourceMeter.h"

#include "protocol/Emit.h"
#include "protocol/Events.h"
#include "media/Samples.h"

#include <algorithm>
#include <cmath>

namespace brisvale::capture {

std::shared_ptr<SourceMeter> SourceMeter::make(std::string speaker, runtime::Scheduler& scheduler) {
    return std::shared_ptr<SourceMeter>(new SourceMeter(std::move(speaker), scheduler));
}

std::optional<double> SourceMeter::level(media::BufferListView buffers, const media::AudioFormat& format) {
    const std::size_t width = media::sampleWidth(format.commonFormat);
    if (width == 0) return std::nullopt;
    double sumOfSquares = 0;
    std::size_t count = 0;
    for (const auto& buffer : buffers) {
        if (!buffer.data) continue;
        const auto* bytes = static_cast<const std::byte*>(buffer.data);
        // A trailing partial sample is not read: with a width of 4 and 10 bytes, offsets 0 and 4
        // are decoded, but 8 is not, as 8 + 4 exceeds 10.
        for (std::size_t offset = 0; offset + width <= buffer.byteSize; offset += width) {
            const double value = media::decodeSample(bytes + offset, format.commonFormat);
            if (!std::isfinite(value)) continue;
            sumOfSquares += value * value;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return std::min(1.0, std::sqrt(sumOfSquares / static_cast<double>(count)));
}

void SourceMeter::observe(media::BufferListView buffers, const media::AudioFormat& format) {
    const auto measured = level(buffers, format);
    if (!measured) return;
    std::lock_guard lock(lock_);
    if (!running_) return;
    lastBuffer_ = runtime::seconds(scheduler_.uptime());
    peakRMS_ = std::max(peakRMS_, *measured);
}

void SourceMeter::start() {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    running_ = true;
    if (!queue_) queue_ = scheduler_.makeSerialQueue("bv-meter-" + speaker_);
    timer_ = queue_->repeat(kTickPeriod, [weak = weak_from_this()] {
        if (auto meter = weak.lock()) meter->tick();
    });
}

void SourceMeter::tick() {
    std::lock_guard lock(lock_);
    if (!running_) return;
    double level = 0;
    bool ready = false;
    // A source stays ready through short gaps: if the last buffer came 0.5 s ago, this tick still
    // reports ready, but with level 0 and not active, because an earlier tick cleared the peak.
    if (lastBuffer_ > 0 && runtime::seconds(scheduler_.uptime()) - lastBuffer_ < kReadyWindowSeconds) {
        level = peakRMS_;
        ready = true;
    }
    peakRMS_ = 0;
    protocol::emit(protocol::events::source(speaker_, ready, ready && level > kActiveLevel, level));
}

void SourceMeter::haltLocked() {
    stopped_ = true;
    running_ = false;
    timer_.cancel();
    timer_ = {};
}

void SourceMeter::halt() {
    std::lock_guard lock(lock_);
    haltLocked();
}

void SourceMeter::stop() {
    std::lock_guard lock(lock_);
    haltLocked();
    lastBuffer_ = 0;
    peakRMS_ = 0;
    protocol::emit(protocol::events::finalSource(speaker_));
}

}  // namespace brisvale::capture
