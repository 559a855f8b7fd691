// A long continuous track (not a test): varied flite sentences in two voices
// (rms and slt, in turn) without a pause of 0.8 s, played through a private audio server into brisvale-audio
// --source them, side by side with the batch decoder pocketsphinx_continuous
// -infile over the same audio with the helper's search settings. Prints, for
// both: whole-track word error rate, errors per reference word within 1 s of
// each cut of the helper (a "recognizer-started" after startup) and
// elsewhere, the number of cuts, CPU seconds per audio second; and the
// helper's peak resident memory; and the delay from a word's end (an offline
// pass of the helper's decoder) to its first text in a "transcript" event,
// partial or final, median and 90th percentile (the clock starts with the
// player, so the server's latency counts as delay). A third decoder runs
// beside the helper: the same batch decoder fed the track in real time through
// a pipe (100 ms pieces from the moment the player starts), so that both meet
// the same load and the same pacing; its CPU is the fairest peer of the helper's.
// The track plays on a speaker of the track's own format (16 kHz mono 16-bit),
// which the server neither resamples nor mixes, so the helper hears the file's
// samples and the two decoders get the same audio. The batch decoder also reads
// a recording of the speaker's monitor made beside the helper ("as heard"):
// its samples are compared with the file's, and with --speaker48k (the test
// server's own 48 kHz speaker, whose resampling moves the word error rate by
// about a point) that pass shows how far the audio path alone moves it.
//
//   continuous_bench [minutes (default 6)] [--phrases] [--detail] [--speaker48k] [--seed N]
//     --phrases: ten names as the vocabulary; --detail: what was said and
//     finalised around each cut, the reference words only one of the two got
//     wrong, and both texts; --seed: another track of the same kind (default 11)
//
// With --phrases, the helper's decoder also runs offline over the track as a
// batch pass, without and with the ten names: the batch tool takes no
// vocabulary, and that pass shows what the names cost the language model.
//
// Targets: helper WER at most the batch decoder's + 0.5 points; with
// --phrases, at most the batch pass's with the same names + 0.5 points;
// errors near cuts no higher than elsewhere; median delay of the first text
// at most 0.3 s.
#include "HelperSupport.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/AudioServer.h"
#include "support/BatchUtterances.h"
#include "support/ContinuousSpeech.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace brisvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Decoded {
    std::string text;
    double cpuSeconds = 0;
};

// pocketsphinx_continuous over the file, with the search settings of the helper's decoder.
Decoded batchDecode(const std::string& wav, const std::string& outputPath) {
    namespace ps = consumers::pocketsphinx;
    const auto model = ps::installedModels(ps::installedModelFolder()).at(0);
    const std::string command = "pocketsphinx_continuous -infile " + testing::shellQuoted(wav) + " -hmm " +
                                testing::shellQuoted(model.acousticModel) + " -lm " + testing::shellQuoted(model.languageModel) +
                                " -dict " + testing::shellQuoted(model.dictionary) +
                                " -topn 2 -pl_window 5 -maxwpf 20 -logfn /dev/null > " + testing::shellQuoted(outputPath);
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    if (std::system(command.c_str()) != 0) return {};
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    Decoded decoded;
    decoded.cpuSeconds = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    std::ifstream output(outputPath);
    for (std::string line; std::getline(output, line);) decoded.text += (decoded.text.empty() ? "" : " ") + line;
    return decoded;
}

// The helper's own decoder as a batch pass over the whole track, offline: an
// utterance ends where voice activity ends, as in pocketsphinx_continuous
// -infile. The batch tool takes no vocabulary; this pass does, so that with
// --phrases the helper is compared with a batch pass searching the same
// language model. Without phrases it should match the tool.
Decoded offlineDecode(const testing::Samples& audio, const std::vector<std::string>& phrases) {
    namespace ps = consumers::pocketsphinx;
    auto decoder = ps::Decoder::load(ps::installedModels(ps::installedModelFolder()).at(0));
    if (!decoder) return {};
    decoder->usePhrases(phrases);
    decoder->startStream();
    Decoded decoded;
    for (const auto& utterance : testing::batchUtterances(*decoder, audio)) {
        for (const auto& word : utterance) decoded.text += (decoded.text.empty() ? "" : " ") + word.text;
    }
    return decoded;
}

// The batch decoder reading raw samples from standard input, fed in real time
// on its own thread from start(); its CPU time comes from /usr/bin/time.
class PacedBatch {
public:
    PacedBatch(const testing::Samples& audio, const std::filesystem::path& folder)
        : audio_(audio), timesPath_((folder / "paced-times.txt").string()) {
        namespace ps = consumers::pocketsphinx;
        const auto model = ps::installedModels(ps::installedModelFolder()).at(0);
        process_ = std::make_unique<testing::Process>(std::vector<std::string>{
            "/usr/bin/time", "-f", "%U %S", "-o", timesPath_, testing::AudioServer::tool("pocketsphinx_continuous"), "-infile",
            "/dev/stdin", "-hmm", model.acousticModel, "-lm", model.languageModel, "-dict", model.dictionary, "-topn", "2",
            "-pl_window", "5", "-maxwpf", "20", "-logfn", "/dev/null"});
    }
    ~PacedBatch() {
        if (feeder_.joinable()) feeder_.join();
    }
    void start() {
        feeder_ = std::thread([this] {
            const auto begin = Clock::now();
            constexpr std::size_t kPiece = testing::kSpeechRate / 10;
            for (std::size_t at = 0; at < audio_.size(); at += kPiece) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * (at / kPiece)));
                const auto count = std::min(kPiece, audio_.size() - at);
                process_->write(std::string(reinterpret_cast<const char*>(audio_.data() + at), count * sizeof(std::int16_t)));
            }
            process_->closeStdin();
        });
    }
    Decoded finish() {
        if (feeder_.joinable()) feeder_.join();
        Decoded decoded;
        std::istringstream lines(process_->readRemainingOutput(120s));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) decoded.text += (decoded.text.empty() ? "" : " ") + line;
        }
        process_->wait(120s);
        std::ifstream times(timesPath_);
        double user = 0, system = 0;
        if (times >> user >> system) decoded.cpuSeconds = user + system;
        return decoded;
    }

private:
    const testing::Samples& audio_;
    const std::string timesPath_;
    std::unique_ptr<testing::Process> process_;
    std::thread feeder_;
};

struct HelperRun {
    std::string text;                // all final text
    std::vector<std::pair<double, std::string>> finals;  // seconds since the player started, text
    std::vector<double> cuts;        // seconds since the player started
    std::vector<std::pair<double, json>> transcripts;  // seconds since the player started
    double cpuSeconds = 0;
    double recognizerCpuSeconds = 0;  // its recogniser thread
    double peakMegabytes = 0;
    bool ok = false;
};

// heardWav: where the audio the helper heard (the speaker's monitor, at 16 kHz)
// is recorded, for the batch decoder too. speaker48k: the track plays on the
// test server's 48 kHz speaker, which resamples it.
HelperRun helperDecode(const std::string& wav, const std::string& heardWav, const std::vector<std::string>& phrases,
                       PacedBatch& beside, bool speaker48k) {
    HelperRun run;
    // A sink in the track's format, the default, so that "them" records its monitor.
    const std::string sink = speaker48k ? "spk" : "plain";
    testing::AudioServer::Options options;
    if (!speaker48k) {
        options.modules.push_back("module-null-sink sink_name=plain rate=" + std::to_string(testing::kSpeechRate) +
                                  " channels=1 format=s16le norewinds=1 sink_properties=device.description=PlainSpeaker");
    }
    testing::AudioServer server(options);
    if (!server.ready()) {
        std::printf("audio server: %s\n", server.failure().c_str());
        return run;
    }
    if (!speaker48k) server.pactl({"set-default-sink", sink});
    std::vector<std::string> arguments = {BRISVALE_AUDIO_BINARY, "--source", "them"};
    if (!phrases.empty()) arguments.push_back("--configured-input");
    testing::Process helper(arguments, {server.environment(), false});
    if (!phrases.empty()) helper.write(json{{"type", "configure"}, {"phrases", phrases}}.dump() + "\n");
    if (!helper.waitForEvent("ready", 30s)) return run;
    for (;;) {
        const auto source = helper.waitForEvent("source", 5s);
        if (!source) return run;
        if (source->value("ready", false)) break;
    }
    const double cpuBefore = bench::cpuSeconds(helper.pid());
    const double recognizerCpuBefore = bench::cpuSeconds(helper.pid(), "bv-recognizer");
    const auto start = Clock::now();
    const auto take = [&](const json& event) {
        const auto type = event.value("type", "");
        if (type == "transcript") {
            run.transcripts.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), event);
        }
        if (type == "transcript" && event.value("final", false)) {
            run.text += (run.text.empty() ? "" : " ") + event.value("text", "");
            run.finals.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), event.value("text", ""));
        } else if (type == "recognizer-started" && event.value("reason", "") != "startup") {
            run.cuts.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    };
    testing::Process recorder({"/usr/bin/parec", "--device=" + sink + ".monitor", "--format=s16le", "--rate=16000",
                               "--channels=1", "--file-format=wav", heardWav},
                              {server.environment(), true});
    testing::Process player({"/usr/bin/paplay", "--device=" + sink, wav}, {server.environment(), true});
    beside.start();
    while (!player.wait(0ms)) {
        if (auto line = helper.readLine(20ms)) take(json::parse(*line));
    }
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        if (auto line = helper.readLine(20ms)) take(json::parse(*line));
    }
    recorder.signal(SIGINT);
    recorder.wait();
    run.cpuSeconds = bench::cpuSeconds(helper.pid()) - cpuBefore;
    run.recognizerCpuSeconds = bench::cpuSeconds(helper.pid(), "bv-recognizer") - recognizerCpuBefore;
    run.peakMegabytes = static_cast<double>(testing::peakResidentKiB(helper.pid())) / 1024.0;
    helper.write("stop\n");
    for (const auto& event : testing::parseEvents(helper.readRemainingOutput())) take(event);
    helper.wait();
    run.ok = true;
    return run;
}

// Per reference word of the track: whether it lies within 1 s of a cut.
std::vector<bool> nearCuts(const testing::ContinuousTrack& track, const std::vector<double>& cuts) {
    std::vector<bool> near(track.words.size(), false);
    for (std::size_t i = 0; i < track.words.size(); ++i) {
        for (double cut : cuts) near[i] = near[i] || std::abs(track.words[i].time - cut) <= 1.0;
    }
    return near;
}

// Per reference word of the track: whether the text got it wrong.
std::vector<bool> wrongWords(const testing::ContinuousTrack& track, const std::string& text) {
    std::vector<std::string> reference;
    for (const auto& word : track.words) reference.push_back(word.text);
    return testing::wordErrors(reference, testing::normalizedWords(text));
}

struct NearCuts {
    double nearRate = 0, elsewhereRate = 0;
    std::size_t nearWords = 0, elsewhereWords = 0;
};

NearCuts errorsNearCuts(const testing::ContinuousTrack& track, const std::string& text, const std::vector<double>& cuts) {
    const auto near = nearCuts(track, cuts);
    const auto wrong = wrongWords(track, text);
    NearCuts result;
    std::size_t nearErrors = 0, elsewhereErrors = 0;
    for (std::size_t i = 0; i < near.size(); ++i) {
        (near[i] ? result.nearWords : result.elsewhereWords) += 1;
        (near[i] ? nearErrors : elsewhereErrors) += wrong[i] ? 1 : 0;
    }
    if (result.nearWords) result.nearRate = static_cast<double>(nearErrors) / static_cast<double>(result.nearWords);
    if (result.elsewhereWords) result.elsewhereRate = static_cast<double>(elsewhereErrors) / static_cast<double>(result.elsewhereWords);
    return result;
}

// The words that only one of two texts got wrong, near cuts and elsewhere:
// with the same audio, what a cut costs shows as words near it that only the
// helper got wrong (the rates above also move with how hard the words near
// the cuts happen to be, which with a few dozen words is most of their spread).
void printWrongInOneOnly(const testing::ContinuousTrack& track, const std::string& helper, const std::string& other,
                         const char* otherName, const std::vector<double>& cuts) {
    const auto near = nearCuts(track, cuts);
    const auto helperWrong = wrongWords(track, helper);
    const auto otherWrong = wrongWords(track, other);
    std::size_t counts[2][2] = {};  // [near][helper only]
    for (std::size_t i = 0; i < near.size(); ++i) {
        if (helperWrong[i] != otherWrong[i]) counts[near[i] ? 1 : 0][helperWrong[i] ? 1 : 0] += 1;
    }
    std::printf("%-28s %10zu %10zu   (words near cuts wrong in one only: helper, %s)\n", "", counts[1][1], counts[1][0],
                otherName);
    std::printf("%-28s %10zu %10zu   (the same elsewhere)\n", "", counts[0][1], counts[0][0]);
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 6;
    bool withPhrases = false;
    bool detail = false;
    bool speaker48k = false;
    std::uint32_t seed = 11;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--detail") == 0) {
            detail = true;
        } else if (std::strcmp(argv[i], "--speaker48k") == 0) {
            speaker48k = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--phrases") == 0) {
            withPhrases = true;
        } else {
            minutes = std::atof(argv[i]);
        }
    }
    const std::vector<std::string> phrases = withPhrases ? testing::kTenVocabularyNames : std::vector<std::string>{};
    testing::TemporaryFolder folder;
    const auto track = testing::continuousTrack(minutes * 60, seed, {"rms", "slt"});
    const auto wav = (folder.path() / "track.wav").string();
    testing::writeWav16(wav, track.audio);
    std::printf("track: %.1f s of flite speech (rms and slt), %zu words, pauses 0.15 to 0.45 s%s\n", track.seconds(), track.words.size(),
                withPhrases ? "; vocabulary of ten names" : "");

    const Decoded batch = batchDecode(wav, (folder.path() / "batch.txt").string());
    PacedBatch pacedBatch(track.audio, folder.path());
    const auto heardWav = (folder.path() / "heard.wav").string();
    const HelperRun helper = helperDecode(wav, heardWav, phrases, pacedBatch, speaker48k);
    if (!helper.ok) return 1;
    // With --speaker48k the server resamples what plays (16 kHz to 48 kHz and
    // back): the batch decoder over a recording of it shows what that alone changes.
    const Decoded heard = batchDecode(heardWav, (folder.path() / "heard.txt").string());
    const auto heardSame = bench::containsSamples(testing::readWav16(heardWav), track.audio);
    std::printf("speaker: %s; the recording of its monitor %s the track's samples\n",
                speaker48k ? "48 kHz stereo (resampled)" : "16 kHz mono, the track's format",
                heardSame ? "holds all of" : "differs from");
    const Decoded paced = pacedBatch.finish();
    const auto delays = bench::firstTextDelays(helper.transcripts, bench::referenceWords(track.audio));
    const auto helperCuts = errorsNearCuts(track, helper.text, helper.cuts);
    const auto batchCuts = errorsNearCuts(track, batch.text, helper.cuts);
    std::printf("%-28s %10s %10s\n", "", "helper", "batch");
    std::printf("%-28s %9.1f%% %9.1f%%\n", "WER, whole track", 100 * testing::wordErrorRate(track.script, helper.text),
                100 * testing::wordErrorRate(track.script, batch.text));
    std::printf("%-28s %10.3f %10.3f   (%zu words within 1 s of a cut)\n", "errors per word near cuts", helperCuts.nearRate,
                batchCuts.nearRate, helperCuts.nearWords);
    std::printf("%-28s %10.3f %10.3f   (%zu words)\n", "errors per word elsewhere", helperCuts.elsewhereRate,
                batchCuts.elsewhereRate, helperCuts.elsewhereWords);
    printWrongInOneOnly(track, helper.text, batch.text, "batch", helper.cuts);
    std::printf("%-28s %10zu\n", "cuts (new requests)", helper.cuts.size());
    std::printf("%-28s %10.3f %10.3f\n", "CPU s per audio s", helper.cpuSeconds / track.seconds(), batch.cpuSeconds / track.seconds());
    std::printf("%-28s %10.3f %10.3f   (recogniser thread; batch fed in real time beside the helper)\n", "",
                helper.recognizerCpuSeconds / track.seconds(), paced.cpuSeconds / track.seconds());
    std::printf("%-28s %10.2f %10.2f   (whole helper, recogniser thread)\n", "CPU against paced batch",
                helper.cpuSeconds / paced.cpuSeconds, helper.recognizerCpuSeconds / paced.cpuSeconds);
    std::printf("%-28s %10s %9.1f%%\n", "WER of the paced batch", "", 100 * testing::wordErrorRate(track.script, paced.text));
    const auto heardCuts = errorsNearCuts(track, heard.text, helper.cuts);
    std::printf("%-28s %10s %9.1f%%   (batch over the audio the helper heard, recorded from the server)\n",
                "WER of the batch, as heard", "", 100 * testing::wordErrorRate(track.script, heard.text));
    std::printf("%-28s %10.3f %10.3f   (helper, batch as heard)\n", "errors per word near cuts", helperCuts.nearRate,
                heardCuts.nearRate);
    std::printf("%-28s %10.3f %10.3f\n", "errors per word elsewhere", helperCuts.elsewhereRate, heardCuts.elsewhereRate);
    if (withPhrases) {
        // The vocabulary's own cost, apart from cuts and pacing: the same
        // engine offline, without and with the ten names.
        const Decoded plainOffline = offlineDecode(track.audio, {});
        const Decoded vocabularyOffline = offlineDecode(track.audio, phrases);
        std::printf("%-28s %10s %9.1f%%   (the helper's decoder offline, no vocabulary)\n", "WER of the batch pass", "",
                    100 * testing::wordErrorRate(track.script, plainOffline.text));
        std::printf("%-28s %10s %9.1f%%   (the same with the ten names: the helper's reference)\n", "", "",
                    100 * testing::wordErrorRate(track.script, vocabularyOffline.text));
        const auto vocabularyCuts = errorsNearCuts(track, vocabularyOffline.text, helper.cuts);
        std::printf("%-28s %10.3f %10.3f   (helper, batch pass with the ten names)\n", "errors per word near cuts",
                    helperCuts.nearRate, vocabularyCuts.nearRate);
        printWrongInOneOnly(track, helper.text, vocabularyOffline.text, "pass", helper.cuts);
    }
    std::printf("%-28s %10.0f\n", "peak resident MB", helper.peakMegabytes);
    std::printf("delay from word end to first text: median %.2f s, 90th percentile %.2f s (%zu words)\n",
                bench::percentile(delays, 0.5), bench::percentile(delays, 0.9), delays.size());
    if (detail) {
        for (double cut : helper.cuts) {
            std::string reference;
            for (const auto& word : track.words) {
                if (std::abs(word.time - cut) <= 2.0) reference += word.text + " ";
            }
            std::string around;
            for (const auto& [when, text] : helper.finals) {
                if (std::abs(when - cut) <= 0.5) around += "[" + text + "] ";
            }
            std::printf("cut at %.1f s\n  said:  %s\n  final: %s\n", cut, reference.c_str(), around.c_str());
        }
        // Where the two differ: the reference words that only one of them got wrong.
        testing::printWordsWrongInOneOnly(track, helper.text, "helper", batch.text, "batch");
        std::printf("helper text: %s\nbatch text:  %s\n", helper.text.c_str(), batch.text.c_str());
    }
    return 0;
}
