#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Base/VellError.hpp"
#include "Cleanup/NativeGrammarModel.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Models/GrammarModelDownload.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vell {

// The gate's refusal when the cleanup agreement has not been accepted.
class CleanupConsentError : public VellError {
  public:
    static constexpr std::string_view domain = "VellCleanup";
    static constexpr int code = 1;
    CleanupConsentError()
        : VellError("Review and accept the Light Cleanup agreement before downloading this model.") {}
};

// The observable state of one writing-cleanup model and the owner of its installation: a gate
// (the cleanup agreement, and its documents copied into the grammar folder) before anything is
// downloaded, one installation at a time as a cancellable task, and a state for the page that
// keeps progress within 0...0.99 until the model is ready.
//
// Main-thread object: every operation, every change of state and the task's own steps run on
// the main executor given at creation. Only the install operation runs on a pool thread; its
// progress and retry callbacks may come from any thread and each posts its own main-executor
// job, which applies the report only while it belongs to the current attempt. Owned through a
// shared_ptr: the task holds the installer weakly until its body begins, then strongly until it
// ends, so the installer is never destroyed while it installs. Writes nothing to the support log.
class GrammarModelInstaller : public std::enable_shared_from_this<GrammarModelInstaller> {
  public:
    class State {
      public:
        enum class Case { downloading, retrying, failed, checking, notInstalled, cancelling, ready };

        static State downloading(double progress) { return State(Case::downloading, progress, 0, {}); }
        static State retrying(int attempt) { return State(Case::retrying, std::nullopt, attempt, {}); }
        static State failed(std::string message, std::optional<double> progress) {
            return State(Case::failed, progress, 0, std::move(message));
        }
        static State checking() { return State(Case::checking, std::nullopt, 0, {}); }
        static State notInstalled() { return State(Case::notInstalled, std::nullopt, 0, {}); }
        static State cancelling() { return State(Case::cancelling, std::nullopt, 0, {}); }
        static State ready() { return State(Case::ready, std::nullopt, 0, {}); }

        Case kind() const noexcept { return kind_; }
        // downloading: always present; failed: the partial share, absent before any download.
        std::optional<double> progress() const noexcept { return progress_; }
        // retrying: the attempt about to start (2 or 3).
        int attempt() const noexcept { return attempt_; }
        // failed: the error's sentence.
        const std::string& message() const noexcept { return message_; }

        // Same case and equal payloads; an absent progress equals only an absent one.
        friend bool operator==(const State&, const State&) = default;

      private:
        State(Case kind, std::optional<double> progress, int attempt, std::string message)
            : kind_(kind), progress_(progress), attempt_(attempt), message_(std::move(message)) {}
        Case kind_;
        std::optional<double> progress_;
        int attempt_;
        std::string message_;
    };

    using ProgressCallback = std::function<void(double)>;
    using RetryCallback = std::function<void(int)>;
    // Blocking: installs the model, reporting the downloaded share and the number of the next
    // attempt; stops with CancellationError at its next cancellation point once `token` stops.
    using InstallOperation = std::function<void(const NativeGrammarModel&, const ProgressCallback&,
                                                const RetryCallback&, std::stop_token)>;
    // Runs on the main thread before a download; throws to refuse it.
    using PrepareDownload = std::function<void()>;
    // Runs on the main thread: whether the model is installed.
    using InstallationCheck = std::function<bool()>;

    struct Operations {
        InstallOperation install;            // default: downloadOperation()
        PrepareDownload prepareDownload;     // default: cleanupAgreementGate() over the bundled store
        InstallationCheck installationCheck; // default: receiptCheck(model)
    };

    // GrammarModelDownload::install into `root` (the grammar folder when absent).
    static InstallOperation downloadOperation(std::optional<std::filesystem::path> root = std::nullopt,
                                              GrammarDownloadConfiguration configuration = {});
    // With the cleanup agreement accepted in `store`, copies its documents into `grammarDirectory`
    // (their errors thrown); otherwise throws CleanupConsentError.
    static PrepareDownload cleanupAgreementGate(VellLegalStore store, std::filesystem::path grammarDirectory);
    // A valid install receipt beside the installed file, whose size matches; no hashing.
    static InstallationCheck receiptCheck(NativeGrammarModel model);

    // The sentence of a model file that the cleanup worker refused.
    static constexpr std::string_view rejectedFileMessage =
        "The writing model did not pass verification. Download it again in Settings. Dictation remains "
        "available without cleanup.";

    // Runs the installation check once, so `checking` is never seen from outside. Missing
    // operations take their defaults.
    static std::shared_ptr<GrammarModelInstaller> create(NativeGrammarModel model, Executor& mainExecutor,
                                                         Operations operations = {});
    // Cancels a task that has not begun (a running one keeps the installer alive).
    ~GrammarModelInstaller();
    GrammarModelInstaller(const GrammarModelInstaller&) = delete;
    GrammarModelInstaller& operator=(const GrammarModelInstaller&) = delete;

    const NativeGrammarModel& model() const noexcept { return model_; }
    const State& state() const noexcept { return state_; }
    // The running installation, if any.
    const std::optional<Task<void>>& task() const noexcept { return task_; }
    const std::optional<Uuid>& attemptID() const noexcept { return attemptID_; }

    // Called after every change of state.
    std::function<void()> onChange;

    // Begins an installation unless one runs or the model is ready.
    void start();
    // The download-cancel request's steps: with a task, shows cancelling and cancels the task,
    // which then settles on ready or notInstalled; without one, nothing.
    void cancel();
    // The cleanup worker refused the installed file: failed with rejectedFileMessage and no
    // progress, unless an installation runs.
    void rejectInstalledFile();
    // Publishes a new state (and tells onChange when it differs).
    void setState(State state);

  private:
    struct Passkey {};

  public:
    GrammarModelInstaller(Passkey, NativeGrammarModel model, Executor& mainExecutor, Operations operations);

  private:
    static Task<void> run(std::weak_ptr<GrammarModelInstaller> installer, Uuid attempt);
    void receiveProgress(double progress, Uuid attempt);
    void receiveRetry(int attempt, Uuid forAttempt);

    NativeGrammarModel model_;
    Executor& executor_;
    Operations operations_;
    State state_ = State::checking();
    std::optional<Task<void>> task_;
    std::optional<Uuid> attemptID_;
};

} // namespace vell
