/*
 * Builds the audio the tests use by running espeak-ng and sox as child processes, then loads their
 * raw output into vectors. Everything hangs on one function-local static: the first speechAudio()
 * call runs build(), later calls return the same object, and its destructor deletes the temporary
 * folder. A failing tool throws out of speechAudio() into the calling test. Each step in build()
 * reads files written by earlier steps, so their order matters.
 */
#include "SpeechAudioFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vell::testing {
namespace {

namespace fs = std::filesystem;

// Takes the arguments by value because posix_spawnp wants mutable char pointers, which point into
// these strings until the call returns. A non-zero exit or death by signal throws with the full
// command line.
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0] + " (run scripts/setup)");
    }
    int status = 0;
    // waitpid can return early with an error when a signal interrupts it, so the wait is repeated
    // until the child's status has been collected.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        throw std::runtime_error("failed: " + line);
    }
}

template <typename T> std::vector<T> readRaw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops trailing bytes that do not fill a whole T: 10 bytes read as float
    // give 2 samples. A file that cannot be opened gives an empty vector.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

std::string path(const fs::path& p) {
    return p.string();
}

SpeechAudio build() {
    SpeechAudio a;
    std::string tmpl = (fs::temp_directory_path() / "vell-capture-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real folder name only
    // after this call.
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    a.folder = tmpl;
    const auto f = [&](const char* name) { return a.folder / name; };

    const double lead = 0.3;      // digital silence
    const double noiseLead = 1.7; // noise before the sentence
    run({"espeak-ng", "-w", path(f("voice.wav")),
         "Please dictate this sentence, then stop the recording and paste the text into the document."});
    // The voice at 48 kHz, a little below full scale so the added noise cannot clip.
    run({"sox", path(f("voice.wav")), "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32",
         path(f("voice48.wav")), "vol", "0.7"});
    const auto voice = [&] {
        run({"sox", path(f("voice48.wav")), "-t", "raw", path(f("voice48.f32"))});
        return readRaw<float>(f("voice48.f32"));
    }();
    // The synthesizer may begin with near silence, so the onset is the first sample of at least
    // 0.01. With firstAudible at 2400, onsetSeconds is 0.3 + 1.7 + 0.05 = 2.05.
    std::size_t firstAudible = 0;
    while (firstAudible < voice.size() && std::fabs(voice[firstAudible]) < 0.01f) {
        ++firstAudible;
    }
    if (firstAudible == voice.size()) {
        throw std::runtime_error("espeak-ng produced no audible speech");
    }
    a.onsetSeconds = lead + noiseLead + static_cast<double>(firstAudible) / 48000.0;

    run({"sox", path(f("voice48.wav")), path(f("padded.wav")), "pad", std::to_string(noiseLead), "1.0"});
    // The noise must cover the voice and both pads: a 5 s voice needs 5 + 1.7 + 1.0 = 7.7 s. The
    // -R option makes sox generate the same noise on every run.
    const std::string seconds = std::to_string(static_cast<double>(voice.size()) / 48000.0 + noiseLead + 1.0);
    run({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32",
         path(f("noise.wav")), "synth", seconds, "whitenoise", "vol", "0.003"});
    // Explicit -v 1 factors stop sox from scaling each input by one half, its default when mixing
    // two files.
    run({"sox", "-m", "-v", "1", path(f("padded.wav")), "-v", "1", path(f("noise.wav")),
         path(f("noisy.wav"))});
    a.speech48Wav = f("speech48.wav");
    // The silent lead is added after mixing so that no noise reaches it; its 0.3 s is 14400
    // samples of exact zero.
    run({"sox", path(f("noisy.wav")), path(a.speech48Wav), "pad", std::to_string(lead), "0"});

    run({"sox", path(a.speech48Wav), "-t", "raw", path(f("speech48.f32"))});
    a.speech48 = readRaw<float>(f("speech48.f32"));
    run({"sox", path(a.speech48Wav), "-r", "44100", "-t", "raw", path(f("speech44.f32"))});
    a.speech44 = readRaw<float>(f("speech44.f32"));
    // No dither, so the comparison measures the conversion only.
    run({"sox", "-D", path(a.speech48Wav), "-r", "16000", "-e", "signed-integer", "-b", "16", "-t", "raw",
         path(f("sox16.s16"))});
    a.soxSpeech16 = readRaw<std::int16_t>(f("sox16.s16"));

    // The null input -n never ends by itself, so trim sets the length: 10 s, or 480000 samples.
    run({"sox", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
         path(f("zeros.f32")), "trim", "0", "10"});
    a.zeros48 = readRaw<float>(f("zeros.f32"));
    return a;
}

struct Holder {
    SpeechAudio audio = build();
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~Holder() {
        std::error_code ignored;
        fs::remove_all(audio.folder, ignored);
    }
};

} // namespace

const SpeechAudio& speechAudio() {
    // If build() throws, the static stays uninitialized and the next call tries again.
    static Holder holder;
    return holder.audio;
}

} // namespace vell::testing
