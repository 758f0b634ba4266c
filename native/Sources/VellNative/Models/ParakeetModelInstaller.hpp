#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/VellError.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Models/VolumeCapacity.hpp"
#include "Speech/ParakeetRuntimeProfile.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vell {

class NativeRecognitionWorkerClient;

enum class InstallerErrorCase { catalogUnavailable, insufficientDiskSpace, invalidModel };

// Why an installation could not begin or finish; what() is the user's sentence.
class InstallerError : public CaseError<InstallerError, InstallerErrorCase> {
  public:
    explicit InstallerError(InstallerErrorCase c);
};

// Downloads, validates and installs the best-quality speech model into its one folder, and says
// whether it is installed, downloading, validating or failed.
//
// The files are fetched into a private staging folder beside the installed one (through the
// recognition client's install operation), checked there by a recognition worker, and only a
// validated copy takes the installed folder's place, in one rename. Whatever fails or is
// cancelled, the installed folder stays as it was and the staging folder goes.
//
// Threads: a main-thread object. Every operation, and the installation task, runs on the executor
// given at creation; progress fractions arrive on pool threads and are posted to it one job each.
// There is no cancel operation: the owner sets `cancellationRequested`, shows `cancelling` through
// setState() and cancels installTask(); the task then settles on ready or notInstalled.
class ParakeetModelInstaller : public std::enable_shared_from_this<ParakeetModelInstaller> {
    struct PrivateTag {};

  public:
    struct State {
        enum class Case { downloading, failed, checking, notInstalled, validating, cancelling, ready };
        Case kind = Case::checking;
        // downloading: none until the space check passed, then 0 to 0.99. failed: always none.
        std::optional<double> progress;
        std::string message; // failed only

        static State downloading(std::optional<double> progress) { return {Case::downloading, progress, {}}; }
        static State failed(std::string message) { return {Case::failed, std::nullopt, std::move(message)}; }
        static State checking() { return {Case::checking, std::nullopt, {}}; }
        static State notInstalled() { return {Case::notInstalled, std::nullopt, {}}; }
        static State validating() { return {Case::validating, std::nullopt, {}}; }
        static State cancelling() { return {Case::cancelling, std::nullopt, {}}; }
        static State ready() { return {Case::ready, std::nullopt, {}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    struct Collaborators {
        std::shared_ptr<NativeRecognitionWorkerClient> worker;
        ModelAssetAccess access;
        // The installed folder; its parent is the model root, where the staging folders go.
        std::filesystem::path bestQualityDirectory;
        VolumeCapacityQuery capacity;
        std::function<std::chrono::system_clock::time_point()> now;
        // One error line for the system log.
        std::function<void(const std::string&)> logError;

        // The shared recognition client, the shared lease registry, the user's model folder,
        // statvfs and the system log.
        static Collaborators defaults(Executor& mainExecutor);
    };

    static constexpr std::uint64_t expectedDownloadBytes = 550'000'000;
    // Staging folders this much older than now are left over from an ended run.
    static constexpr std::chrono::seconds staleStagingAge{86'400};

    static constexpr const char* noFailureSummary = "No installation failure recorded.";
    static constexpr const char* inProgressSummary = "Download in progress.";
    static constexpr const char* installedSummary = "Best Quality installed and validated.";
    static constexpr const char* cancelledSummary = "Download cancelled by the user.";
    static constexpr const char* removalFailedMessage =
        "Quendle could not remove that downloaded quality. Try again from Settings.";

    // Creates the installer and refreshes it once.
    static std::shared_ptr<ParakeetModelInstaller>
    create(Executor& mainExecutor, ParakeetRuntimeProfile profile, Collaborators collaborators);
    static std::shared_ptr<ParakeetModelInstaller> create(Executor& mainExecutor,
                                                          ParakeetRuntimeProfile profile);

    ParakeetModelInstaller(PrivateTag, Executor& mainExecutor, ParakeetRuntimeProfile profile,
                           Collaborators collaborators);
    ParakeetModelInstaller(const ParakeetModelInstaller&) = delete;
    ParakeetModelInstaller& operator=(const ParakeetModelInstaller&) = delete;

    const State& state() const noexcept { return state_; }
    // Publishes a new state; the owner uses it to show `cancelling`.
    void setState(State state);
    // Called after every state change, on the main thread.
    std::function<void()> onChange;

    const std::string& diagnosticSummary() const noexcept { return diagnosticSummary_; }
    ParakeetRuntimeProfile profile() const noexcept { return profile_; }
    const std::optional<Task<void>>& installTask() const noexcept { return installTask_; }
    // Set by the owner's cancel; makes progress and validation reports do nothing.
    bool cancellationRequested = false;

    // Nothing while an installation runs. Otherwise sweeps staging folders left by ended runs and
    // reads the folder: notInstalled when the validation-pending marker is there or an artifact
    // is missing, else ready.
    void refresh();
    // Nothing while an installation runs or when ready; otherwise begins a whole new installation.
    void start();
    // Nothing while an installation runs; otherwise deletes the installed folder under an
    // exclusive lease: notInstalled, or failed with the removal sentence.
    void removeInstalledModel();

    // The sentence the user sees for an installation failure.
    static std::string userMessage(const std::exception_ptr& error);

  private:
    static Task<void> run(std::weak_ptr<ParakeetModelInstaller> weak);
    static Task<void> announceValidation(std::weak_ptr<ParakeetModelInstaller> weak);
    Task<void> install();
    void requireSpace(std::uint64_t bytes, const std::filesystem::path& near) const;
    void applyProgress(double fraction);
    void finishAfterFailure(const std::exception_ptr& error, bool cancelled);
    // Removes ".<folder name>-install-<UUID>" folders older than a day from the model root, under
    // an exclusive lease on the installed folder; skipped when the lease is refused.
    void sweepStaleStagingFolders() const noexcept;

    Executor& executor_;
    const ParakeetRuntimeProfile profile_;
    const Collaborators collaborators_;
    State state_ = State::checking();
    std::string diagnosticSummary_ = noFailureSummary;
    std::optional<Task<void>> installTask_;
};

} // namespace vell
