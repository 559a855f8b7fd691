// Measures the loudness of one source's captured buffers and reports it as a
// "source" event every 125 ms while running, plus one final event at stop.
//
// observe() runs where audio is delivered; ticks run on the meter's own serial
// queue "bv-meter-<speaker>" (a strand of the loop's workers: no thread of its
// own); start() and stop() on the session's paths, from any thread. One lock guards
// the state; events are emitted under it (meter lock, then output lock), so no
// tick can follow the final event. A meter runs once: start() after stop()
// does nothing, so a start that a stop overtook never ticks after the final
// event.
#pragma once

#include "media/AudioFormat.h"
#include "runtime/Scheduler.h"

#include <memory>
#include <mutex>
#include <string>

namespace brisvale::capture {

class SourceMeter : public std::enable_shared_from_this<SourceMeter> {
public:
    static constexpr runtime::Duration kTickPeriod = std::chrono::milliseconds(125);
    static constexpr double kReadyWindowSeconds = 1.0;
    static constexpr double kActiveLevel = 0.008;

    // The meter's ticks hold it weakly, so it must be owned by a shared_ptr.
    static std::shared_ptr<SourceMeter> make(std::string speaker, runtime::Scheduler& scheduler);

    const std::string& speaker() const { return speaker_; }
    void start();
    void observe(media::BufferListView buffers, const media::AudioFormat& format);
    // Ends the readings without the final event, which stop() still writes:
    // a session halts both meters first, so that no reading of one comes
    // between the final events of the two.
    void halt();
    void stop();

    // The level of one buffer list: RMS of all finite samples, capped at 1; none
    // when nothing could be measured.
    static std::optional<double> level(media::BufferListView buffers, const media::AudioFormat& format);

private:
    SourceMeter(std::string speaker, runtime::Scheduler& scheduler) : speaker_(std::move(speaker)), scheduler_(scheduler) {}
    void tick();
    // No more readings, now or after a start; lock_ held.
    void haltLocked();

    const std::string speaker_;
    runtime::Scheduler& scheduler_;
    std::mutex lock_;
    std::shared_ptr<runtime::Queue> queue_;
    runtime::WorkHandle timer_;
    bool running_ = false;
    bool stopped_ = false;
    double lastBuffer_ = 0;  // uptime in seconds; 0 = no buffer since construction or stop
    double peakRMS_ = 0;
};

}  // namespace brisvale::capture
