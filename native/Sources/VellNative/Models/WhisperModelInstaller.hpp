#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/VellError.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Models/VolumeCapacity.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

class NativeRecognitionWorkerClient;
class VellSupportLog;

// The two Whisper speech profiles.
enum class WhisperRuntimeProfile { largeV3Turbo, small };
// "whisper-large-v3-turbo", "whisper-small".
std::string_view rawValue(WhisperRuntimeProfile profile) noexcept;
// Exactly one of the two raw values; anything else is none.
std::optional<WhisperRuntimeProfile> whisperRuntimeProfileFromRawValue(std::string_view raw) noexcept;

enum class WhisperInstallerErrorCase { insufficientDiskSpace };

class WhisperInstallerError : public CaseError<WhisperInstallerError, WhisperInstallerErrorCase> {
  public:
    WhisperInstallerError()
        : CaseError(WhisperInstallerErrorCase::insufficientDiskSpace,
                    "Quendle needs more free space before it can download this speech quality.") {}
};

// Downloads, validates and installs the model of one Whisper profile P, keeping each installation
// in a generation folder of its own (root/P-<UUID>) named by a receipt (root/P.json). A new
// generation is built in a private staging folder, checked by a recognition worker, committed,
// and only then does the receipt move to it; older generations are collected once no lease holds
// them. Every failure leaves the previous receipt, and so the previous installation, in force.
//
// Threads: a main-thread object; its operations and the installation's callbacks run on the
// executor given at creation, the installation's file work on pool threads. The installation task
// holds the installer weakly. There is no cancel operation: the owner sets
// `cancellationRequested`, shows `cancelling` through setState() and cancels task().
class WhisperModelInstaller : public std::enable_shared_from_this<WhisperModelInstaller> {
    struct PrivateTag {};

  public:
    struct State {
        enum class Case { downloading, failed, checking, notInstalled, validating, cancelling, ready };
        Case kind = Case::checking;
        double progress = 0; // downloading only
        std::string message; // failed only

        static State downloading(double progress) { return {Case::downloading, progress, {}}; }
        static State failed(std::string message) { return {Case::failed, 0, std::move(message)}; }
        static State checking() { return {Case::checking, 0, {}}; }
        static State notInstalled() { return {Case::notInstalled, 0, {}}; }
        static State validating() { return {Case::validating, 0, {}}; }
        static State cancelling() { return {Case::cancelling, 0, {}}; }
        static State ready() { return {Case::ready, 0, {}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    // The state as the diagnostic report prints it: "ready", "downloading(progress: 0.5)",
    // "failed(\"<message>\")".
    static std::string description(const State& state);

    // The install receipt: {"modelDirectory": "<absolute path of the generation>"}.
    struct Receipt {
        std::string modelDirectory;
        // Compact, "/" written "\/".
        std::string encoded() const;
        // None for text that is not a JSON object with a string "modelDirectory".
        static std::optional<Receipt> decode(std::string_view text);
    };

    struct Collaborators {
        std::shared_ptr<NativeRecognitionWorkerClient> worker;
        ModelAssetAccess access;
        VolumeCapacityQuery capacity;
        std::function<std::chrono::system_clock::time_point()> now;
        std::shared_ptr<VellSupportLog> log;

        // The shared recognition client, the shared lease registry, statvfs, the system clock and
        // the shared support log.
        static Collaborators defaults(Executor& mainExecutor);
    };

    static constexpr const char* removalFailedMessage =
        "Quendle could not remove this quality. Finish dictating and try again.";
    static constexpr const char* preservedMessage =
        "Quendle could not install this speech quality. The previous installation was preserved. Try again.";

    // Creates the installer and refreshes it once.
    static std::shared_ptr<WhisperModelInstaller>
    create(Executor& mainExecutor, std::string profileID, std::string variant,
           std::int64_t expectedDownloadBytes, std::filesystem::path root, Collaborators collaborators);
    static std::shared_ptr<WhisperModelInstaller> create(Executor& mainExecutor, std::string profileID,
                                                         std::string variant,
                                                         std::int64_t expectedDownloadBytes,
                                                         std::filesystem::path root);
    // The controller's two: "whisper-large-v3-turbo" and "whisper-small" over the Whisper folder.
    static std::shared_ptr<WhisperModelInstaller> makeBalanced(Executor& mainExecutor);
    static std::shared_ptr<WhisperModelInstaller> makeFast(Executor& mainExecutor);

    WhisperModelInstaller(PrivateTag, Executor& mainExecutor, std::string profileID, std::string variant,
                          std::int64_t expectedDownloadBytes, std::filesystem::path root,
                          Collaborators collaborators);
    WhisperModelInstaller(const WhisperModelInstaller&) = delete;
    WhisperModelInstaller& operator=(const WhisperModelInstaller&) = delete;

    const std::string profileID;
    const std::string variant;
    const std::int64_t expectedDownloadBytes;
    const std::filesystem::path root;

    const State& state() const noexcept { return state_; }
    // Publishes a new state; the owner uses it to show `cancelling`.
    void setState(State state);
    // Called after every state change, on the main thread.
    std::function<void()> onChange;
    const std::optional<Task<void>>& task() const noexcept { return task_; }
    // Set by the owner's cancel; makes progress and validation reports do nothing.
    bool cancellationRequested = false;

    // root/P.json.
    std::filesystem::path receiptURL() const;
    // The generation the receipt names, when it is one of ours: a real folder (not a link) directly
    // in root named P-<UUID>. Anything else, and a missing or unreadable receipt, is none.
    std::optional<std::filesystem::path> installedDirectory() const;

    // Nothing while an installation runs. Otherwise collects stale generations (keeping the
    // installed one; errors ignored), then ready or notInstalled.
    void refresh();
    // Nothing while an installation runs or when ready; otherwise installs a new generation.
    void start();
    // Nothing while an installation runs; otherwise removes the receipt, every generation and
    // staging folder of P: notInstalled, or failed with the removal sentence.
    void removeInstalledModel();

    // The sentence for an installation failure (not a cancellation).
    static std::string userMessage(const std::exception_ptr& error);
    // The plain name of the error's type, as the support log records it.
    static std::string errorKind(const std::exception_ptr& error);

  private:
    struct DownloadResult {
        enum class Kind { installSucceeded, installCancelled, installFailed };
        Kind kind = Kind::installFailed;
        std::string sentence;
    };
    struct Installation {
        std::shared_ptr<NativeRecognitionWorkerClient> worker;
        ModelAssetAccess access;
        VolumeCapacityQuery capacity;
        std::shared_ptr<VellSupportLog> log;
        std::string profileID;
        std::int64_t expectedDownloadBytes;
        std::filesystem::path destination;
        std::filesystem::path receiptURL;
    };

    static Task<void> run(std::weak_ptr<WhisperModelInstaller> weak);
    static Task<DownloadResult> install(Installation installation, std::function<void(double)> onProgress,
                                        std::function<Task<void>()> onValidation);
    static Task<void> announceValidation(std::weak_ptr<WhisperModelInstaller> weak);
    void applyProgress(double fraction);
    void finish(const DownloadResult& result);
    void collect() const noexcept;

    Executor& executor_;
    const Collaborators collaborators_;
    State state_ = State::checking();
    std::optional<Task<void>> task_;
};

} // namespace vell
