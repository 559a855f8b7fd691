#include "host/Main.h"

#include "capture/AudioInputs.h"
#include "capture/CaptureSession.h"
#include "capture/pulse/PulseAudioPlatform.h"
#include "consumers/PCMOutput.h"
#include "consumers/RecognitionLane.h"
#include "consumers/SpeechPermission.h"
#include "host/CapabilityProbe.h"
#include "host/CommandLine.h"
#include "host/ControlInput.h"
#include "host/ExitDeadline.h"
#include "host/SpeechModule.h"
#include "host/Usage.h"
#include "protocol/CaptureError.h"
#include "protocol/Emit.h"
#include "protocol/Events.h"
#include "protocol/SpeechConfiguration.h"
#include "runtime/EventLoop.h"
#include "runtime/RunToEnd.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

constexpr const char* kSourceMessage = "Choose one audio source per helper: --source me or --source them.";
constexpr std::size_t kControlLineBytes = 16;  // enough to tell "stop" from anything else

// Ends the process at once, without running destructors while other threads
// still run. Taking the output lock first means no line is cut short and none
// begins after. Once an "error" went out the status is 1, whoever exits.
[[noreturn]] void exitProcess(int status) {
    std::fflush(stdout);
    outputLock().lock();
    ::_exit(errorWasEmitted() ? 1 : status);
}

// Who ends a run that waits for its speech configuration line: a stop request
// (a signal), or the standard-input worker once the line is rejected or input
// ends first. The first one decides; the other leaves the run to it.
enum class RunEnd { Open, Stopping, Configuration };
std::atomic<RunEnd> runEnd{RunEnd::Open};

// True when a stop may go ahead (none began, or one did already).
bool claimStop() {
    RunEnd expected = RunEnd::Open;
    return runEnd.compare_exchange_strong(expected, RunEnd::Stopping) || expected == RunEnd::Stopping;
}
// True when the worker may end the run for its configuration line. A stop
// signal that has come but is not yet taken (the listener has not run yet)
// came first: it is left to stop the run.
bool claimConfigurationEnd() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)) {
        return false;
    }
    RunEnd expected = RunEnd::Open;
    return runEnd.compare_exchange_strong(expected, RunEnd::Configuration);
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// The one-shot modes end by SIGTERM or SIGINT as any program does.
void releaseStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// A stop request of the host: the stop begins on the main queue, and the
// process ends within the grace period whether or not that stop can finish.
void requestStopWithin(runtime::EventLoop& loop, const std::function<void()>& requestStop) {
    armExitDeadline(loop.signalQueue());
    loop.mainQueue().post(requestStop);
}

// Signals are held back in every thread from the program's first instruction
// (see main.cpp). The loop's signal listener, a thread of their own, takes
// them and releases them there only once it listens, so that a main queue
// that is busy (say, in a stop waiting behind a stalled host) cannot keep a
// signal from deciding the stop.
void listenForStopSignals(runtime::EventLoop& loop, std::function<void()> onSignal) {
    loop.listenForSignals({SIGTERM, SIGINT}, [onSignal = std::move(onSignal)](int) { onSignal(); });
}

// A host may start the helper with standard input, output or error closed; give
// those numbers /dev/null so that no later file or socket takes their place.
void occupyClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

int listDevices(runtime::EventLoop& loop) {
    auto platform = capture::pulse::makePulseAudioPlatform(loop);
    nlohmann::json list = nlohmann::json::array();
    // Waits on this thread: listing is all the program does.
    for (const auto& device : runtime::runToEnd(capture::AudioInputs::devices(*platform))) {
        list.push_back({{"id", device.uid}, {"name", device.name}, {"source", "me"}});
        list.push_back({{"id", device.uid}, {"name", device.name}, {"source", "them"}});
    }
    const std::string line = serialize(list);
    if (!line.empty()) std::cout << line << '\n' << std::flush;
    return std::cout ? 0 : 1;  // the host closed standard output, or it is full
}

// Dictation asks for the speech permission before the capture opens its
// source; PCM output needs none. A coroutine function: its parameters live in its frame.
runtime::Async<> prepareConsumer(std::shared_ptr<consumers::SpeechService> speech, bool cloud) {
    if (!cloud) co_await consumers::requireSpeechPermission(std::move(speech));
}

// PCM output for a cloud service, else on-device dictation. The speech service
// (none for PCM output) and the scheduler live until the process exits.
capture::ConsumerFactory consumerFactory(std::shared_ptr<consumers::SpeechService> speech,
                                         runtime::Scheduler& scheduler) {
    return [speech, &scheduler](bool cloud, const std::string& language, const std::string& speaker,
                                const std::vector<std::string>& phrases,
                                media::FailureHandler failed) -> std::shared_ptr<media::AudioConsumer> {
        if (cloud) return std::make_shared<consumers::PCMOutput>(speaker, std::move(failed));
        return std::make_shared<consumers::RecognitionLane>(*speech, scheduler, language, speaker, phrases,
                                                            std::move(failed));
    };
}

struct CaptureRun {
    std::string language;
    std::string source;
    std::string device;
    bool configuredInput = false;
    bool cloud = false;
};

// Coroutine functions rather than lambdas: their parameters live in their frames.
// The stop may follow a failure, whose own stop this one then waits for: the
// status is the failure's.
runtime::Async<> stopThenExit(std::shared_ptr<capture::CaptureSession> session) {
    co_await session->stop();
    exitProcess(0);
}

runtime::Async<> startOrFail(runtime::EventLoop& loop, std::shared_ptr<capture::CaptureSession> session,
                             CaptureRun run, std::vector<std::string> phrases) {
    std::string failure;
    try {
        co_await session->start(run.language, run.source, phrases, run.cloud, run.device);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    armExitDeadline(loop.signalQueue());
    session->failStart(failure);
}

// Starts one asynchronous stop on the main queue that exits when it is done,
// with status 1 once an "error" was written, else 0. A request while a stop is
// under way ends with that stop, after its "stopped".
std::function<void()> stopAndExit(runtime::EventLoop& loop, std::shared_ptr<capture::CaptureSession> session) {
    return [&loop, session] { loop.spawnOnMainQueue(stopThenExit(session)); };
}

// The standard-input worker: the only reader of standard input.
void readControlInput(runtime::EventLoop& loop, std::shared_ptr<capture::CaptureSession> session, CaptureRun run,
                      std::function<void()> requestStop) {
    LineReader reader(STDIN_FILENO);
    std::vector<std::string> phrases;
    if (run.configuredInput) {
        // A stop that a signal began meanwhile ends the run: the line, or the
        // end of input, then changes nothing.
        const auto line = reader.readLine(SpeechConfiguration::kMaxLineBytes);
        if (line.ended) {
            if (claimConfigurationEnd()) exitProcess(0);
            return;
        }
        try {
            phrases = SpeechConfiguration::read(line.text);
        } catch (const std::exception& error) {
            if (!claimConfigurationEnd()) return;
            emit(events::error(std::string("Invalid speech configuration: ") + error.what()));
            exitProcess(1);
        }
        if (runEnd.load() == RunEnd::Stopping) return;
    }

    loop.spawn(startOrFail(loop, session, run, std::move(phrases)));

    for (;;) {
        const auto line = reader.readLine(kControlLineBytes);
        if (line.ended || (!line.overflowed && line.text == "stop")) break;
    }
    if (claimStop()) requestStopWithin(loop, requestStop);
}

int capture(const CommandLine& commandLine, const std::string& language, const std::string& device) {
    const auto source = commandLine.value(Option::Source);
    if (!source || (*source != "me" && *source != "them")) {
        emit(events::error(kSourceMessage));
        exitProcess(1);
    }

    // Neither signal may end the process by itself, nor be lost: both are held
    // back from the start (threads inherit the mask), until the signal thread
    // listens. This repeats what main.cpp did before any library ran.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    static runtime::EventLoop loop;  // lives until _exit; never destroyed under running threads
    const bool cloud = commandLine.has(Option::Pcm);
    // PCM output needs no recogniser: no speech service at all.
    auto speech = cloud ? nullptr : loadSpeechService(SpeechUse::Dictation, loop);
    capture::CaptureSession::Dependencies dependencies;
    dependencies.platform = capture::pulse::makePulseAudioPlatform(loop);
    dependencies.prepareConsumer = [speech](bool pcm) { return prepareConsumer(speech, pcm); };
    dependencies.makeConsumer = consumerFactory(speech, loop);
    dependencies.scheduler = &loop;
    dependencies.exitProcess = [](int status) { exitProcess(status); };
    auto session = capture::CaptureSession::make(std::move(dependencies));

    auto requestStop = stopAndExit(loop, session);
    listenForStopSignals(loop, [requestStop] {
        if (claimStop()) requestStopWithin(loop, requestStop);
    });

    // The standard-input reader blocks in its reads for the whole run, so it
    // has a thread of its own rather than a strand of the loop's workers, which
    // it would hold. Standard input may be a file or /dev/null, which the
    // loop's epoll cannot wait on. The queue lives until the process exits.
    CaptureRun run{language, *source, device, commandLine.has(Option::ConfiguredInput), cloud};
    static const auto controlInput = runtime::makeThreadQueue("bv-control");
    controlInput->post([session, run, requestStop] { readControlInput(loop, session, run, requestStop); });

    loop.runMainQueue();
    exitProcess(0);  // not reached: the main queue is served until an exit
}

}  // namespace

int Main::main(int argc, char** argv) {
    occupyClosedStandardDescriptors();
    // A host that stops reading must not kill us by SIGPIPE; emit() handles EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    const CommandLine commandLine(argc, argv);
    // For a person at a terminal; a host never passes these.
    if (commandLine.has(Option::Help) || commandLine.has(Option::Version)) {
        releaseStopSignals();
        std::cout << (commandLine.has(Option::Help) ? helpText() : versionText()) << std::flush;
        return std::cout ? 0 : 1;
    }
    const bool oneShot = commandLine.has(Option::ListDevices) || commandLine.has(Option::Probe) ||
                         commandLine.has(Option::RequestScreenPermission) ||
                         commandLine.has(Option::RequestSpeechPermission);
    if (oneShot) releaseStopSignals();
    if (commandLine.has(Option::ListDevices)) {
        runtime::EventLoop loop;
        return listDevices(loop);
    }
    const std::string device = commandLine.valueOr(Option::Device, "");
    const std::string language = commandLine.valueOr(Option::Language, "en-US");

    if (commandLine.has(Option::Probe)) {
        static runtime::EventLoop loop;  // where the service would answer; never destroyed under its workers
        auto speech = loadSpeechService(SpeechUse::Probe, loop);
        reportCapabilities(*speech, language);
        // The loop's workers still run: end without running destructors under
        // them, as the capture modes do.
        exitProcess(0);
    }
    if (commandLine.has(Option::RequestScreenPermission)) {
        runtime::EventLoop loop;
        auto platform = capture::pulse::makePulseAudioPlatform(loop);
        requestScreenPermission(*platform);
        return 0;
    }
    if (commandLine.has(Option::RequestSpeechPermission)) {
        static runtime::EventLoop loop;
        auto speech = loadSpeechService(SpeechUse::Probe, loop);
        requestSpeechPermission(*speech, language, [](int status) { exitProcess(status); });
        loop.runMainQueue();
        exitProcess(0);
    }
    return capture(commandLine, language, device);
}

}  // namespace brisvale::host
