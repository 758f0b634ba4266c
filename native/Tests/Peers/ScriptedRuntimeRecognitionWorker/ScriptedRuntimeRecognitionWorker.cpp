// The recognition worker's own program on scripted speech runtimes: the real start-up and command
// loop, with the Parakeet, Whisper and voice-activity runtimes replaced by the tests' scripted
// doubles and the pinned catalogs by generated ones. Started like the worker, without arguments;
// the script is the JSON file named by VELL_SCRIPTED_RECOGNITION_RUNTIME (all keys optional):
//
//   readAllowanceSeconds       the loop's read deadline from start (default 2,100)
//   standardError              a file that receives the worker's standard error (appended)
//   startLog                   a file that gets this process's pid appended, one line per start
//   detectorDirectory          the speech detector's folder; detectorFiles its pinned list
//   parakeetFiles              pinned list of the Parakeet folder; parakeetBaseURL its base address
//   whisperPacks               profile -> pinned list
//   parakeetText               what every Parakeet decode answers (default "")
//   parakeetDecodeDelaySeconds a sleep inside every Parakeet decode of at least
//                              parakeetDelayedDecodeSeconds of audio (default 0)
//   decodeLog                  a file that gets a line "<pid> <seconds of audio>" appended as each
//                              decode begins
//   holdParakeetLoads          Parakeet model-set loads never return
//   failParakeetLoads          Parakeet model-set loads fail
//   whisperText                what every Whisper transcription answers
//   whisperLanguageCount       the Whisper runtime's language table: the first N codes (default 99)
//   whisperLogitsWidth, whisperEmbeddingWidth   what the loaded Whisper models report
//   speechThreshold            voice-activity probability follows chunk energy (default); "never"
//                              makes every chunk silence
//   download                   {"resolve": [...], "certificateAuthority": path, "temporaryFolder": path}
//
// A pinned list is an array of {"path", "size", "sha256", "downloadURL"?}.

#include "VellNativeRecognitionWorker/RecognitionWorker.hpp"
#include "VellNativeRecognitionWorker/ScriptedParakeetRuntime.hpp"
#include "VellNativeRecognitionWorker/ScriptedVoiceActivityModel.hpp"
#include "VellNativeRecognitionWorker/ScriptedWhisperRuntime.hpp"
#include "VellPlatform/Tokenizer/TokenizerFixtures.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vell;

namespace {

std::vector<PinnedModelFile> pinnedList(const nlohmann::json& list) {
    std::vector<PinnedModelFile> files;
    for (const auto& entry : list) {
        std::optional<std::string> url;
        if (entry.contains("downloadURL")) url = entry.at("downloadURL").get<std::string>();
        files.push_back({entry.at("path").get<std::string>(), entry.at("size").get<std::int64_t>(),
                         entry.at("sha256").get<std::string>(), url});
    }
    return files;
}

[[noreturn]] void refuse() {
    // Not a status of the worker's table, so a test sees a broken script at once.
    ::_exit(2);
}

} // namespace

int main() {
    const char* scriptPath = std::getenv("VELL_SCRIPTED_RECOGNITION_RUNTIME");
    nlohmann::json script = nlohmann::json::object();
    if (scriptPath) {
        std::ifstream in(scriptPath);
        script = nlohmann::json::parse(in, nullptr, false);
        if (!script.is_object()) refuse();
    }
    const auto value = [&script](const char* key, auto fallback) {
        return script.contains(key) ? script.at(key).get<decltype(fallback)>() : fallback;
    };

    if (script.contains("standardError")) {
        const int file = ::open(script.at("standardError").get<std::string>().c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) refuse();
        ::close(file);
    }
    if (script.contains("startLog")) {
        std::ofstream log(script.at("startLog").get<std::string>(), std::ios::app);
        log << ::getpid() << '\n';
    }

    RecognitionWorkerDependencies dependencies;
    dependencies.readAllowance = value("readAllowanceSeconds", 2'100.0);

    auto parakeet = std::make_shared<test::ScriptedParakeetRuntime>();
    parakeet->setFallback({value("parakeetText", std::string()), 0.9f, std::nullopt});
    parakeet->holdModelSetLoads(value("holdParakeetLoads", false));
    parakeet->failModelSetLoads(value("failParakeetLoads", false));
    const double delay = value("parakeetDecodeDelaySeconds", 0.0);
    const double delayedFrom = value("parakeetDelayedDecodeSeconds", 0.0);
    const std::string decodeLog = value("decodeLog", std::string());
    if (delay > 0 || !decodeLog.empty()) {
        parakeet->onDecode([delay, delayedFrom, decodeLog](const test::ScriptedParakeetRuntime::DecodeCall& call) {
            const double seconds = call.sampleRate > 0 ? double(call.samples.size()) / call.sampleRate : 0;
            if (!decodeLog.empty()) {
                std::ofstream log(decodeLog, std::ios::app);
                log << ::getpid() << ' ' << seconds << std::endl;
            }
            if (delay > 0 && seconds >= delayedFrom)
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        });
    }
    dependencies.parakeetRuntime = parakeet;

    auto whisper = std::make_shared<test::ScriptedWhisperScript>();
    const auto languages = value("whisperLanguageCount", std::size_t{99});
    for (std::size_t index = 0; index < languages && index < TokenizerFixtures::kLanguageCodes.size();
         ++index)
        whisper->languageCodes.emplace_back(TokenizerFixtures::kLanguageCodes[index]);
    if (script.contains("whisperText")) whisper->results = {{script.at("whisperText").get<std::string>()}};
    if (script.contains("whisperLogitsWidth"))
        whisper->logitsWidth = script.at("whisperLogitsWidth").get<int>();
    if (script.contains("whisperEmbeddingWidth"))
        whisper->embeddingWidth = script.at("whisperEmbeddingWidth").get<int>();
    dependencies.whisperRuntimeFactory = whisper->factory();

    auto voiceActivity = std::make_shared<test::ScriptedVoiceActivityRuntime>();
    if (value("speechThreshold", std::string("energy")) == "never")
        voiceActivity->model->probability = [](std::span<const float>, std::size_t) { return 0.0f; };
    dependencies.voiceActivityRuntime = voiceActivity;

    dependencies.speechDetectorDirectory = value("detectorDirectory", std::string());
    if (script.contains("detectorFiles"))
        dependencies.speechDetectorFiles = pinnedList(script.at("detectorFiles"));
    if (script.contains("parakeetFiles")) dependencies.parakeetFiles = pinnedList(script.at("parakeetFiles"));
    if (script.contains("parakeetBaseURL"))
        dependencies.parakeetBaseURL = script.at("parakeetBaseURL").get<std::string>();
    if (script.contains("whisperPacks")) {
        for (const auto& [profile, list] : script.at("whisperPacks").items())
            dependencies.whisperPacks[profile] = pinnedList(list);
    }
    if (script.contains("download")) {
        const auto& download = script.at("download");
        if (download.contains("resolve"))
            dependencies.downloadConfiguration.resolveEntries =
                download.at("resolve").get<std::vector<std::string>>();
        if (download.contains("certificateAuthority"))
            dependencies.downloadConfiguration.certificateAuthorityFile =
                download.at("certificateAuthority").get<std::string>();
        if (download.contains("temporaryFolder"))
            dependencies.downloadConfiguration.temporaryFolder =
                download.at("temporaryFolder").get<std::string>();
    }

    RecognitionWorker::main(dependencies);
}
