#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Speech/LocalSpeechEngine.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/ParakeetRuntimeProfile.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineAvailability.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace vell {

class VellSupportLog;

// The live engine of the best-quality profile, whose model runs in the recognition worker: a live
// session bound to an owner, chunks appended as they are captured, a finish that also gets the
// whole recording, and a one-shot final pass beside it. It holds no process: every request goes
// through the shared recognition client.
//
// Threads: an actor confined to the client's executor; its state changes only between
// suspensions, and every operation re-reads it after each one. `revision` fences a begin that lost
// its owner while it waited for the worker. Partial captions arrive on the worker session's queue
// and go straight to the caller's handler, which must hop to its own thread.
//
// The ordered feeder drives a blocking LocalSpeechEngine from the blocking pool: blocking() gives
// one that runs each operation here and waits for it, on any thread but the executor's.
class ParakeetLiveSpeechEngine : public std::enable_shared_from_this<ParakeetLiveSpeechEngine> {
    struct PrivateTag {};

  public:
    using PartialHandler = RecognitionProcessSession::PartialHandler;

    static constexpr double beginTimeout = 90;
    static constexpr std::string_view notInstalledMessage =
        "Download Best Quality before you start dictating.";
    static constexpr std::string_view notReadyMessage = "The live transcription session is not ready.";

    // `executor` must be the one `worker` runs on.
    static std::shared_ptr<ParakeetLiveSpeechEngine>
    make(std::shared_ptr<NativeRecognitionWorkerClient> worker, Executor& executor,
         std::shared_ptr<VellSupportLog> log);
    ParakeetLiveSpeechEngine(PrivateTag, std::shared_ptr<NativeRecognitionWorkerClient> worker,
                             Executor& executor, std::shared_ptr<VellSupportLog> log);

    // Ready when every model artifact is present and no validation is pending; never downloading.
    // Reads only the disk, so any thread may ask.
    SpeechEngineAvailability availability() const;

    // Opens a live session for `owner`. Fails with busy while one exists; with CancellationError
    // when a cancel or a newer begin replaced the owner while the worker was starting.
    Task<void> beginLiveSession(Uuid owner, PartialHandler onPartial);
    Task<void> appendLiveAudio(PCM16Audio audio);
    // The final pass on the live session's worker, with the whole recording when given.
    Task<RecognitionResult> finishLiveSession(std::optional<PCM16Audio> finalAudio);
    // A final pass on a worker of its own; a live session beside it is left alone.
    Task<RecognitionResult> transcribeFinalAudio(std::optional<PCM16Audio> audio);
    // Abandons the live session, if any, and withdraws a begin in progress. Never fails.
    Task<void> cancelLiveSession();

    // The blocking form for the ordered feeder. Its calls must not come from the executor's
    // thread (they would wait for themselves).
    std::shared_ptr<LocalSpeechEngine> blocking();

    // --- read by tests ---
    std::optional<Uuid> session() const { return session_; }
    // The owner of the live session or begin in progress; a fresh value once it is cancelled.
    const Uuid& revision() const noexcept { return revision_; }

  private:
    class Blocking;

    Task<RecognitionResult> retryEmpty(std::optional<PCM16Audio> audio);
    void noteExecutorThread() noexcept { executorThread_.store(std::this_thread::get_id()); }

    const ParakeetRuntimeProfile profile_ = ParakeetRuntimeProfile::bestQuality;
    const std::shared_ptr<NativeRecognitionWorkerClient> worker_;
    Executor& executor_;
    const std::shared_ptr<VellSupportLog> log_;
    std::optional<Uuid> session_;
    Uuid revision_ = Uuid::random();
    // The thread the executor last ran an operation on, so the blocking form can refuse it.
    std::atomic<std::thread::id> executorThread_{};
};

} // namespace vell
