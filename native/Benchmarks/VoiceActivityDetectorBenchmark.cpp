// The worst case of a final pass: 30 minutes of audio that holds no speech (7,032 chunks, every one
// run) through the speech detector, on one thread, over a generated detector program of the pinned
// detector's size (about 0.9 MB of weights; the real one cannot exist here). Target: under 15 s.

#include "BriefRun.hpp"
#include "VellNativeRecognitionWorker/LocalSpeechDetector.hpp"

#include "Base/Sha256.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "VellPlatform/SpeechRuntime/GeneratedDetectorProgram.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#include <stdlib.h>

extern "C" void openblas_set_num_threads(int threads);

namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ThirtyMinutesWithoutSpeech(benchmark::State& state) {
    openblas_set_num_threads(1);
    std::string pattern = (fs::temp_directory_path() / "vell-vad-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    const fs::path root = pattern;

    // Front end: 256 filters of 256 samples every 128; 128 features; LSTM of 128.
    vell::test::GeneratedDetectorProgram program;
    program.filters = 256;
    program.kernel = 256;
    program.stride = 128;
    program.features = 128;
    program.randomize(17);
    program.headBias = {-100.0f}; // never speech, so every chunk runs
    const std::string model(vell::PinnedSpeechDetector::modelName);
    program.write(root / model);
    std::vector<vell::PinnedModelFile> files;
    std::size_t weightBytes = 0;
    for (const char* name : {"metadata.json", "model.mil", "weights/weight.bin"}) {
        const std::string bytes = readBytes(root / model / name);
        if (std::string_view(name) == "weights/weight.bin") weightBytes = bytes.size();
        files.push_back({model + "/" + name, static_cast<std::int64_t>(bytes.size()),
                         vell::Sha256::hex(bytes), std::nullopt});
    }

    // A brief run: five seconds.
    std::vector<float> samples(
        vell::bench::sized<std::size_t>(vell::LocalSpeechDetector::maximumSamples, 16'000 * 5));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    for (float& sample : samples)
        sample = noise(random);

    vell::LocalSpeechDetector detector(root, vell::VoiceActivityRuntime::system(), files);
    detector.prepare();
    for (auto _ : state) {
        try {
            detector.requireSpeech(samples);
            state.SkipWithError("the generated detector found speech");
        } catch (const vell::SpeechEngineError& error) {
            if (error.errorCase() != vell::SpeechEngineErrorCase::noSpeech) state.SkipWithError(error.what());
        }
    }
    state.counters["chunks"] = static_cast<double>((samples.size() + 4'095) / 4'096);
    state.counters["weightMB"] = static_cast<double>(weightBytes) / 1e6;
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(ThirtyMinutesWithoutSpeech)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
