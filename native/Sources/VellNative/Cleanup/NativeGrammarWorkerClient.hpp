#pragma once

#include "Base/Async/SerialQueue.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Cleanup/NativeGrammarModel.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vell {

class GrammarOperationCancellation;
class GrammarProcessSession;
class NativeModelMemoryCoordinator;
class NativeRecognitionWorkerClient;

// The application's side of the writing-cleanup worker. Only prepare starts a worker (which loads
// the model); correct uses the prepared one and never starts a process, so the dictation's
// cleanup step costs at most its time-out plus a bounded retire. Any trouble kills the worker and
// forgets it. Nothing is thrown and nothing is logged: every refusal or failure is an answer
// whose outcome names it and whose text is the caller's, so a dictation goes on with its text.
//
// Threads: the operations are tasks callers await on any executor. Their blocking part runs on
// the client's own queue thread, which is the operation lock: one prepare or correct at a time,
// and a correct waits behind a prepare. The status mutex guards the current session, the
// prepared path, `ready` and the invalid path; it is held briefly, never across a wait or a kill,
// and taken after the queue when both are involved. Outsiders (the caller's cancellation, the
// memory monitor, shutdown, the speech side through the coordinator) stop a worker only by
// marking its session stopped and killing it; the operation in flight notices at its next check
// or when its read ends.
//
// Lifetime: keep the client until every task it handed out has finished. Destruction kills the
// current worker and lets the queue finish what was already queued.
class NativeGrammarWorkerClient {
  public:
    using Command = NativeEnhancementRequest::Command;
    using ModelLocation = std::function<std::filesystem::path(const NativeGrammarModel&)>;
    // Whether a valid install receipt stands beside the model file at the given path.
    using ReceiptCheck = std::function<bool(const NativeGrammarModel&, const std::filesystem::path&)>;
    // A task that ends a parked speech worker and frees its memory; it never fails.
    using ReleaseSpeechIdle = std::function<Task<void>()>;

    static constexpr double prepareTimeout = 30;
    static constexpr double correctTimeout = 4;
    static constexpr std::size_t maximumVocabularyEntries = 100;
    static constexpr double retireAllowance = 2;
    static constexpr double shutdownAllowance = 2;

    struct Configuration {
        // None: the enhancement worker beside the running executable, when it is executable.
        std::optional<std::filesystem::path> workerURL;
        std::vector<std::string> arguments;
        // Replaces the time-out of every request.
        std::optional<double> timeoutOverride;
        // None: a quarter of physical memory below 12 GiB of it, else 3 GiB.
        std::optional<std::uint64_t> footprintLimit;
        // Demand a valid receipt and a verified model file before a worker starts.
        bool requireInstallation = true;
        // None: NativeModelLocation::grammarModelURL.
        ModelLocation modelLocation;
        // None: GrammarModelDownload::hasInstallationReceipt.
        ReceiptCheck hasInstallationReceipt;
    };

    // What the client works with; the application's shared objects unless a test hands in its own.
    struct Environment {
        NativeModelMemoryCoordinator* coordinator = nullptr; // none: the shared one
        const ModelAssetAccess* assets = nullptr;            // none: the shared registry
        MemoryPressureSource* pressure = nullptr;            // none: the system's
        TimerService* timers = nullptr;                      // none: the uptime timers
        // Awaited first by every prepare; none: nothing to release.
        ReleaseSpeechIdle releaseSpeechIdle;
    };

    // The application's client: the defaults of both.
    NativeGrammarWorkerClient();
    NativeGrammarWorkerClient(Configuration configuration, Environment environment);
    ~NativeGrammarWorkerClient();
    NativeGrammarWorkerClient(const NativeGrammarWorkerClient&) = delete;
    NativeGrammarWorkerClient& operator=(const NativeGrammarWorkerClient&) = delete;

    // Starts (or keeps) a worker with `model` loaded: `unchanged` once it is ready.
    Task<NativeEnhancementResponse> prepare(NativeGrammarModel model);
    // Cleans up `text` with the prepared worker. The text is trimmed of white space and line
    // breaks first; `off`, `tooShort` and `tooLong` are answered without the worker, and only the
    // first 100 vocabulary entries are sent.
    Task<NativeEnhancementResponse> correct(std::string text, NativeGrammarModel model,
                                            std::vector<std::string> vocabulary, bool enabled);
    // Kills the current worker at once, then retires it behind the operation in flight; returns
    // within 2 s.
    Task<void> shutdown();

    // A prepared worker that still runs and has not been stopped.
    bool isReady() const;
    // As isReady, and prepared for this model's file.
    bool isReady(const NativeGrammarModel& model) const;
    // The model file that last failed its receipt or file check; cleared when a check passes.
    std::optional<std::string> invalidModelPath() const;
    // Whether the recorded invalid path is this model's file, read in one hold of the status lock.
    bool isInvalidModel(const NativeGrammarModel& model) const;

    const std::optional<std::filesystem::path>& workerURL() const noexcept { return workerURL_; }
    std::uint64_t footprintLimit() const noexcept { return footprintLimit_; }
    // The current worker's process id, for observers; none without a launched worker.
    std::optional<int> workerProcessID() const;

    // The sibling "VellNativeEnhancementWorker" of the running executable when it is an executable
    // file, else none.
    static std::optional<std::filesystem::path> defaultWorkerURL();
    // A quarter of `physicalMemory` below 12 GiB, else 3 GiB; 3 GiB when it is unknown.
    static std::uint64_t defaultFootprintLimit(std::optional<std::uint64_t> physicalMemory);
    // The application's first step of every prepare: the recognition client's parked worker ends
    // and frees its memory. Prepare must then be awaited on the recognition client's executor.
    static ReleaseSpeechIdle releasingIdleWorker(std::shared_ptr<NativeRecognitionWorkerClient> recognition);
    // The answer the client makes up itself: no ids, version 2.
    static NativeEnhancementResponse synthesized(std::string text, GrammarCorrectionOutcome outcome);

  private:
    Task<NativeEnhancementResponse> perform(std::string text, NativeGrammarModel model,
                                            std::vector<std::string> vocabulary, Command command,
                                            double timeout);
    // On the queue.
    NativeEnhancementResponse body(const std::string& text, const NativeGrammarModel& model,
                                   const std::vector<std::string>& vocabulary, Command command,
                                   double timeout, GrammarOperationCancellation& cancellation);
    NativeEnhancementResponse exchangeSteps(const std::string& text, const NativeGrammarModel& model,
                                            const std::filesystem::path& modelURL,
                                            const std::vector<std::string>& vocabulary, Command command,
                                            double timeout, GrammarOperationCancellation& cancellation);
    void retireLocked();
    Task<void> retireBehindOperations(std::shared_ptr<GrammarProcessSession> taken);
    bool isReadyLocked(const std::optional<std::string>& path) const;
    bool isReadyFor(const std::string& path) const;
    std::shared_ptr<GrammarProcessSession> currentSession() const;

    const std::optional<std::filesystem::path> workerURL_;
    const std::vector<std::string> arguments_;
    const std::optional<double> timeoutOverride_;
    const std::uint64_t footprintLimit_;
    const bool requireInstallation_;
    const ModelLocation modelLocation_;
    const ReceiptCheck hasInstallationReceipt_;
    NativeModelMemoryCoordinator& coordinator_;
    const ModelAssetAccess& assets_;
    MemoryPressureSource& pressure_;
    TimerService& timers_;
    const ReleaseSpeechIdle releaseSpeechIdle_;

    mutable std::mutex statusLock_;
    std::shared_ptr<GrammarProcessSession> session_;
    std::optional<std::string> preparedPath_;
    bool ready_ = false;
    std::optional<std::string> invalidModelPath_;

    // Last: destroyed first, so queued operations finish while everything they use still exists.
    SerialQueue queue_{"com.vell.grammar"};
};

} // namespace vell
