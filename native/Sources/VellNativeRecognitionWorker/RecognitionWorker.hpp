#pragma once

#include "Models/PinnedModelFile.hpp"
#include "Models/SpeechDownloadConfiguration.hpp"
#include "VellNativeRecognitionWorker/PinnedWhisperRuntime.hpp"
#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"
#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"
#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vell {

class EventWriter;

// What the command loop runs on: the speech runtimes, the pinned catalogs, where the download
// goes, and how long the loop waits for commands. The program passes system(); the test peer
// passes scripted runtimes and generated catalogs.
struct RecognitionWorkerDependencies {
    std::shared_ptr<ParakeetRuntime> parakeetRuntime;
    WhisperRuntimeFactory whisperRuntimeFactory;
    std::shared_ptr<VoiceActivityRuntime> voiceActivityRuntime;
    std::filesystem::path speechDetectorDirectory;
    std::vector<PinnedModelFile> speechDetectorFiles;
    std::vector<PinnedModelFile> parakeetFiles;
    std::optional<std::string> parakeetBaseURL;
    WhisperPacks whisperPacks;
    SpeechDownloadConfiguration downloadConfiguration;
    // Seconds from the end of start-up to the one read deadline of every command.
    double readAllowance = 2'100;

    // The runtimes of this build, the pinned catalogs and the application's detector folder.
    static RecognitionWorkerDependencies system();
};

// The speech-recognition worker: one process serves one profile and one model directory, fixed
// by its first command, and answers each command line on its input with event lines through the
// event writer.
//
// Threads: the loop runs on the calling thread, one command at a time; the next line is read only
// once the previous command is answered. Live captions ("partial") come from the Parakeet
// recognizer's caption thread and download progress from the download's callbacks; both only send
// through the event writer, each with its own copy of the command it serves, and never touch the
// loop's state.
//
// Faults of the command (72) and of reading (75) are reported by status alone, with nothing
// written. A failed action is answered by one "failed" event, then 74. The event writer ends the
// process itself (70, 71) when a line cannot be written.
class RecognitionWorker {
  public:
    RecognitionWorker() = delete;

    static constexpr std::int64_t protocolVersion = 1;

    enum ExitStatus : int {
        // The parent went away; or "validate" or "install" was answered.
        finished = 0,
        protocolViolation = 72,
        actionFailed = 74,
        unreadableCommand = 75,
    };

    // The command loop over `input` (non-blocking, owned by the caller). The read deadline is the
    // current uptime plus `dependencies.readAllowance`, the same for every command. Returns the
    // status the process must end with.
    static int run(int input, EventWriter& events, const RecognitionWorkerDependencies& dependencies);

    // The program: start-up in order (event writer on a duplicate of descriptor 1, descriptor 1
    // pointed at standard error, both pipes non-blocking, the parent watchdog), then run(), then
    // _exit with its status.
    [[noreturn]] static void main(const RecognitionWorkerDependencies& dependencies);
};

} // namespace vell
