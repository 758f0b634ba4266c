#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Uuid.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Models/PinnedModelFile.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Recognition/RecognitionProcessSession.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/RuntimeMemoryPressure.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

class NativeModelMemoryCoordinator;
class VellSupportLog;

// The one client of the recognition worker: decides who gets the single worker process and when
// (a dictation over a warm-up over a validation), lets a dictation join a warm-up of its model,
// keeps a prepared worker parked for a short while, runs each command through the session and
// turns worker failures into the errors callers see.
//
// Threads: an executor-confined actor. Every operation runs on the executor given at creation
// (the main one in the application); state is re-read after every suspension. Pipe I/O happens on
// the session's queue, process-exit polls on pool threads.
class NativeRecognitionWorkerClient : public std::enable_shared_from_this<NativeRecognitionWorkerClient> {
    struct PrivateTag {};

  public:
    using Session = RecognitionProcessSession;
    using Action = RecognitionWorkerCommand::Action;

    // In priority order.
    enum class Purpose { foreground, warmup, installation };
    static std::string_view name(Purpose purpose) noexcept;

    struct Configuration {
        std::string workerURL;
        std::vector<std::string> arguments;
        std::optional<double> timeoutOverride;
        std::optional<double> preparationTimeoutOverride;
        double admissionTimeout = 30;
        std::uint64_t footprintLimit = 3'221'225'472;
        std::function<RuntimeMemoryPressure()> currentPressure;
        double idleTimeout = 300;
        double reuseAgeLimit = 180;
        // Fetches pinned model files for install(), blocking, on a pool thread; answers the
        // destination. Empty: PinnedSpeechDownload::install with the default transport.
        using DownloadFiles = std::function<std::filesystem::path(
            const std::vector<PinnedModelFile>& files, const std::optional<std::string>& baseURL,
            const std::filesystem::path& destination, const std::function<void(double)>& progress,
            const std::function<void(const std::string&)>& recordDestination, std::stop_token token)>;
        DownloadFiles downloadFiles;
    };

    // What the client runs on; tests hand in manual time and private registries.
    struct Environment {
        Executor& executor;
        Clock& clock;
        TimerService& timers;
        std::shared_ptr<VellSupportLog> log;
        NativeModelMemoryCoordinator& coordinator;
        const ModelAssetAccess& assets;
        MemoryPressureSource& pressure;
    };

    static std::shared_ptr<NativeRecognitionWorkerClient> make(Configuration configuration,
                                                               Environment environment);
    // The application's client, on `mainExecutor` the first time it is asked for. Making it also
    // removes recording folders that crashed runs left behind, on a pool thread.
    static const std::shared_ptr<NativeRecognitionWorkerClient>& shared(Executor& mainExecutor);

    NativeRecognitionWorkerClient(PrivateTag, Configuration configuration, Environment environment);

    const Configuration& configuration() const noexcept { return configuration_; }

    // "preparing", "ready", "failed" or "unloaded", without suspending.
    std::string runtimeState(const std::string& profile) const;

    // Stops the parked worker, if any, and waits for it; never fails.
    Task<void> releaseIdle();

    // Hands back the session that became active for the caller. Fails with
    // RecognitionWorkerFailure (busy, criticalMemory), BoundedAsyncOperation::Timeout,
    // CancellationError or the model lease's error.
    Task<std::shared_ptr<Session>> reserve(std::string profile, std::filesystem::path directory,
                                           Session::PartialHandler onPartial,
                                           Session::ProgressHandler onProgress, Purpose purpose,
                                           std::optional<double> admissionBudget = std::nullopt);

    // Runs one command on the caller's active session and answers its terminal event. A failure
    // has retired the worker.
    Task<RecognitionWorkerEvent> exchange(std::shared_ptr<Session> session, Action action,
                                          std::optional<std::vector<std::uint8_t>> samples,
                                          std::optional<std::string> audioPath, double timeout);

    // Keeps the caller's active session as the parked worker; nothing for any other session.
    void park(const std::shared_ptr<Session>& session);

    // Stops a session and, when it was the active one, waits for its process.
    Task<void> retire(std::shared_ptr<Session> session);

    // Waits up to 2 s for the retired worker to be gone; fails with busy, keeping it retired.
    Task<void> waitForRetiredProcess();

    // --- operations for dictations, warm-ups, live captions and installers ---
    // The identifier these take and answer is the active worker's current operation: it changes
    // each time a parked worker is reused, so an old one matches nothing.

    // Reserves the worker for a dictation and prepares its model unless it already is; the worker
    // stays active for the caller, who follows with transcribeOnce or cancel.
    Task<Uuid> prepare(std::string profile, std::filesystem::path directory);
    // Loads the model in the background and parks the worker; nothing when a parked worker of
    // this profile and directory is ready.
    Task<void> prewarm(std::string profile, std::filesystem::path directory);
    // Streams one chunk to the live worker, in slices of at most 16,384 bytes.
    Task<void> append(PCM16Audio audio, Uuid session);
    // The final pass over a whole recording: on the worker of `session`, or on one reserved here.
    // Parks the worker on success and retires it on any failure.
    Task<RecognitionResult> transcribeOnce(std::optional<PCM16Audio> audio, std::string profile,
                                           std::filesystem::path directory, std::optional<Uuid> session);
    // Asks a worker admitted for installation to check and load a downloaded model; starts again
    // when a dictation or a warm-up took the worker meanwhile.
    Task<void> validate(std::string profile, std::filesystem::path directory);
    // Downloads the profile's pinned files into `directory` (here, never in the worker), awaits
    // `onValidation`, validates, and answers the directory.
    Task<std::filesystem::path> install(std::string profile, std::filesystem::path directory,
                                        std::function<void(double)> onProgress,
                                        std::function<Task<void>()> onValidation);
    // Retires the active worker when `session` is its current operation; otherwise nothing.
    Task<void> cancel(std::optional<Uuid> session);

    static constexpr double appendTimeout = 10;
    static constexpr std::string_view noAudioMessage =
        "Quendle didn\u2019t receive enough audio to transcribe.";
    static constexpr std::string_view emptyTextMessage =
        "Quendle didn\u2019t hear a clear phrase. Try recording again.";

    // --- read by tests ---
    std::shared_ptr<Session> active() const { return active_; }
    std::shared_ptr<Session> idle() const { return idle_; }
    std::shared_ptr<Session> retired() const { return retired_; }
    bool busy() const noexcept { return busy_; }

    // How long a dying worker or cleanup process is given, and how often it is looked at.
    static constexpr double exitAllowance = 2;
    static constexpr double exitPollInterval = 0.010;
    static constexpr double admissionPollInterval = 0.025;

  private:
    class WaiterCount;

    Task<std::shared_ptr<Session>> claim(std::string profile, std::filesystem::path directory,
                                         Session::PartialHandler onPartial,
                                         Session::ProgressHandler onProgress, Purpose purpose);
    Task<std::shared_ptr<Session>> startWorker(std::string profile, std::filesystem::path directory,
                                               Session::PartialHandler onPartial,
                                               Session::ProgressHandler onProgress, Purpose purpose);
    void cancelExpiry();
    void record(std::string event, std::map<std::string, std::string> fields) const;
    static Task<void> expire(std::weak_ptr<NativeRecognitionWorkerClient> weak, Uuid revision, double delay,
                             TimerService& timers);
    // Polls `gone` every 10 ms for up to 2 s on a pool thread; throws CancellationError when
    // `token` is stopped meanwhile.
    static bool waitUntilGone(const std::function<bool()>& gone, std::stop_token token);
    static std::string errorKind(const std::exception_ptr& error);
    // The active session whose current operation is `session`, or none.
    std::shared_ptr<Session> activeFor(const Uuid& session) const;
    Task<RecognitionResult> finalPass(std::shared_ptr<Session> session, PCM16Audio audio);

    const Configuration configuration_;
    Executor& executor_;
    Clock& clock_;
    TimerService& timers_;
    const std::shared_ptr<VellSupportLog> log_;
    NativeModelMemoryCoordinator& coordinator_;
    const ModelAssetAccess& assets_;
    MemoryPressureSource& pressure_;

    std::shared_ptr<Session> idle_;
    std::optional<Task<void>> idleExpiry_;
    Uuid idleRevision_ = Uuid::random();
    std::shared_ptr<Session> active_;
    std::shared_ptr<Session> retired_;
    bool busy_ = false;
    std::optional<Purpose> purpose_;
    int foregroundWaiters_ = 0;
    int warmupWaiters_ = 0;
    std::optional<std::string> preparationFailureProfile_;
};

} // namespace vell
