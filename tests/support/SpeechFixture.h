// Synthesised speech for recogniser tests and benchmarks: flite's "rms" voice,
// 16 kHz 16-bit mono, plus the word error rate of a transcript.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace brisvale::testing {

using Samples = std::vector<std::int16_t>;
// Samples per second; silence and quietNoise turn seconds into sample counts with it, and
// synthesize rejects any other rate.
inline constexpr int kSpeechRate = 16000;

// The samples of a 16-bit PCM WAV file (any channel count: the first channel).
inline Samples readWav16(const std::string& path, int* rate = nullptr) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WAV file: " + path);
    // Chunks start after the 12-byte RIFF header. Each has a 4-byte id and a 4-byte size before
    // its body, so a body begins at at + 8.
    std::size_t at = 12;
    int channels = 1;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id(bytes.data() + at, 4);
        if (id == "fmt ") {
            std::uint16_t count;
            std::uint32_t sampleRate;
            std::memcpy(&count, bytes.data() + at + 10, 2);
            std::memcpy(&sampleRate, bytes.data() + at + 12, 4);
            channels = count;
            if (rate) *rate = static_cast<int>(sampleRate);
        } else if (id == "data") {
            // A data chunk that claims more bytes than the file holds is cut to what is there.
            const std::size_t end = std::min(bytes.size(), at + 8 + size);
            Samples samples;
            // Steps by whole frames and drops an incomplete last one: 10 bytes of stereo give two
            // samples, from offsets 0 and 4, and the last 2 bytes are left out.
            for (std::size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
                std::int16_t value;
                std::memcpy(&value, bytes.data() + i, 2);
                samples.push_back(value);
            }
            return samples;
        }
        // Chunks are padded to an even length that their size does not count: a chunk of size 5
        // takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no audio in " + path);
}

// Writes 16-bit mono samples (at 16 kHz unless told) as a WAV file.
inline void writeWav16(const std::string& path, const Samples& samples, int rate = kSpeechRate) {
    std::ofstream file(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    file.write("RIFF", 4);
    // The size of all that follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8 for
    // the data chunk's header, then the samples. 100 samples take 200 bytes, so 236 is written.
    u32(36 + bytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    file.write("data", 4);
    u32(bytes);
    file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A private folder that is removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brisvale-speech-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and the pattern holds
        // the real name only afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Writes the text as speech to a WAV file at flite's own rate (16 kHz for rms).
inline void synthesizeToFile(const std::string& text, const std::string& path, const std::string& voice = "rms") {
    const std::string command = "flite -voice " + voice + " -t " + shellQuoted(text) + " -o " + shellQuoted(path) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("flite failed for: " + text);
}

inline Samples synthesize(const std::string& text, const std::string& voice = "rms") {
    // Must outlive the reading below; the samples are held in memory, so the folder can go when
    // the function returns.
    TemporaryFolder folder;
    const auto path = (folder.path() / "speech.wav").string();
    synthesizeToFile(text, path, voice);
    int rate = 0;
    Samples samples = readWav16(path, &rate);
    if (rate != kSpeechRate) throw std::runtime_error("flite voice is not 16 kHz");
    return samples;
}

inline Samples silence(double seconds) { return Samples(static_cast<std::size_t>(seconds * kSpeechRate), 0); }

// Faint noise (about -70 dBFS), as a real input has between words; digital
// silence is not what a microphone delivers.
inline Samples quietNoise(double seconds, std::uint32_t seed = 1) {
    Samples samples(static_cast<std::size_t>(seconds * kSpeechRate));
    for (auto& sample : samples) {
        // The unsigned arithmetic wraps by design, and the same seed gives the same noise in every
        // run. The top four bits, 0 to 15, become samples from -8 to 7.
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(static_cast<int>(seed >> 28) - 8);
    }
    return samples;
}

inline Samples joined(std::initializer_list<Samples> parts) {
    Samples all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Lower-case words without punctuation (apostrophes and letters beyond ASCII kept).
inline std::vector<std::string> normalizedWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // Unsigned, because isalnum and tolower are undefined for negative values other than EOF, and
    // a signed char would never reach 0x80. Other characters end a word, so "Well-known, don't"
    // gives well, known and don't.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '\'' || c >= 0x80) {
            word += static_cast<char>(std::tolower(c));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// True when the text has the word (compared as normalizedWords gives it).
inline bool hasWord(const std::string& text, const std::string& word) {
    const auto words = normalizedWords(text);
    const auto wanted = normalizedWords(word);
    // Whole words are compared, so "art" is not found in "start". A wanted text without words,
    // such as "?", counts as not found.
    return !wanted.empty() && std::find(words.begin(), words.end(), wanted.front()) != words.end();
}

// Word-level edit distance over the reference's length.
inline double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
    const auto ref = normalizedWords(reference);
    const auto hyp = normalizedWords(hypothesis);
    // Avoids dividing by zero: any words heard where none were spoken count as an error rate of 1.
    if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
    std::vector<std::size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
    // Row j holds the edits from no reference words to the first j heard words, which are j
    // insertions. Only two rows of the table are kept.
    for (std::size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            // The cheapest of a missed word, an extra word, and a match or substitution. "turn the
            // light on" heard as "turn light off" misses one word and substitutes one: 2 / 4 =
            // 0.5. Extra words can take the rate above 1.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        // The finished row becomes previous, which is why the result is read from there after the
        // loop; the old row is overwritten next.
        std::swap(previous, current);
    }
    return static_cast<double>(previous[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace brisvale::testing
