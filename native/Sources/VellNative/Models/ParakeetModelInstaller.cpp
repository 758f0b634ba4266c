/*
 * Installs, checks and removes the best-quality speech model. start() spawns run(), and install()
 * then checks the free space, lets the recognition worker download into a transaction's staging
 * folder, commits the result, ends the transaction and only then publishes the outcome. While
 * installTask_ is set, start(), refresh() and removeInstalledModel() return without doing
 * anything. The sweep and the removal each take a lease on the model folder first, from the same
 * access object that the transaction receives.
 */
#include "Models/ParakeetModelInstaller.hpp"

#include "Base/Async/Offload.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Uuid.hpp"
#include "Models/ModelInstallationTransaction.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Models/SpeechModelInstallSteps.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"

#include <glib.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace vell {

namespace fs = std::filesystem;

namespace {

const char* installerErrorText(InstallerErrorCase c) {
    switch (c) {
    case InstallerErrorCase::catalogUnavailable:
        return "Quendle's download service is temporarily busy. Wait a moment, then try again.";
    case InstallerErrorCase::insufficientDiskSpace:
        return "Quendle needs more free space before it can download this quality. Free up space, then try "
               "again.";
    case InstallerErrorCase::invalidModel:
        return "The download did not pass Quendle\u2019s verification. It was removed; please try again.";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers with
    // switch warnings enabled can report an enumerator that has no sentence.
    return "";
}

void systemLogError(const std::string& line) {
    // The line goes in as an argument of "%s", so a percent sign in an error text or path is
    // logged as it stands and not read as a format.
    g_log_structured("com.vell.app", G_LOG_LEVEL_CRITICAL, "CATEGORY", "model-install", "MESSAGE", "%s",
                     line.c_str());
}

// An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, as
// std::rethrow_exception has no defined behaviour for that.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

InstallerError::InstallerError(InstallerErrorCase c) : CaseError(c, installerErrorText(c)) {}

ParakeetModelInstaller::Collaborators
ParakeetModelInstaller::Collaborators::defaults(Executor& mainExecutor) {
    // The values are positional, so their order has to match the member order of Collaborators.
    return Collaborators{
        NativeRecognitionWorkerClient::shared(mainExecutor), ModelAssetAccess::shared(),
        NativeModelLocation::bestQualityDirectory(),         VolumeCapacity::availableForImportantUsage,
        [] { return std::chrono::system_clock::now(); },     systemLogError};
}

std::shared_ptr<ParakeetModelInstaller> ParakeetModelInstaller::create(Executor& mainExecutor,
                                                                       ParakeetRuntimeProfile profile,
                                                                       Collaborators collaborators) {
    auto installer = std::make_shared<ParakeetModelInstaller>(PrivateTag{}, mainExecutor, profile,
                                                              std::move(collaborators));
    // Run before the installer is handed out, so the caller receives a state that already reflects
    // the disk.
    installer->refresh();
    return installer;
}

std::shared_ptr<ParakeetModelInstaller> ParakeetModelInstaller::create(Executor& mainExecutor,
                                                                       ParakeetRuntimeProfile profile) {
    return create(mainExecutor, profile, Collaborators::defaults(mainExecutor));
}

ParakeetModelInstaller::ParakeetModelInstaller(PrivateTag, Executor& mainExecutor,
                                               ParakeetRuntimeProfile profile, Collaborators collaborators)
    : executor_(mainExecutor), profile_(profile), collaborators_(std::move(collaborators)) {}

// Tells onChange on every call, even when the new state equals the old one.
void ParakeetModelInstaller::setState(State state) {
    state_ = std::move(state);
    if (onChange) onChange();
}

void ParakeetModelInstaller::refresh() {
    if (installTask_) return;
    sweepStaleStagingFolders();
    const fs::path& folder = collaborators_.bestQualityDirectory;
    std::error_code error;
    // Anything but not_found counts as pending, including a dangling link or a lookup that failed,
    // so doubt leads to notInstalled.
    const bool pending =
        fs::symlink_status(folder / NativeModelLocation::validationPendingMarker, error).type() !=
        fs::file_type::not_found;
    setState(pending || !artifactsPresent(folder) ? State::notInstalled() : State::ready());
}

void ParakeetModelInstaller::start() {
    if (installTask_ || state_.kind == State::Case::ready) return;
    cancellationRequested = false;
    diagnosticSummary_ = inProgressSummary;
    // Stored before the state is announced, so an observer that calls start() again returns at the
    // check above. The task does not begin until spawn().
    installTask_ = run(weak_from_this());
    setState(State::downloading(std::nullopt));
    spawn(executor_, *installTask_);
}

void ParakeetModelInstaller::removeInstalledModel() {
    if (installTask_) return;
    std::shared_ptr<ModelAssetAccess::Lease> lease;
    try {
        lease = collaborators_.access.acquire(collaborators_.bestQualityDirectory, true);
        std::error_code error;
        // The link itself is examined, not its target, so a dangling link at this path is still
        // removed. An absent folder is not an error and also ends in notInstalled.
        const auto status = fs::symlink_status(collaborators_.bestQualityDirectory, error);
        if (status.type() != fs::file_type::not_found) fs::remove_all(collaborators_.bestQualityDirectory);
        lease->release();
    } catch (...) {
        // The lease is null when acquire() itself threw.
        if (lease) lease->release();
        setState(State::failed(removalFailedMessage));
        return;
    }
    // Announced after the release, so an observer that reacts by starting an installation does not
    // meet this method's own lease.
    setState(State::notInstalled());
}

// The task is stored in the installer, so a strong pointer from the outset would be a cycle. Once
// the body begins, the strong reference keeps the members that install() uses alive across its
// suspensions.
Task<void> ParakeetModelInstaller::run(std::weak_ptr<ParakeetModelInstaller> weak) {
    std::shared_ptr<ParakeetModelInstaller> self = weak.lock();
    if (!self) co_return;
    co_await self->install();
}

Task<void> ParakeetModelInstaller::announceValidation(std::weak_ptr<ParakeetModelInstaller> weak) {
    std::shared_ptr<ParakeetModelInstaller> self = weak.lock();
    // A cancel that has been requested must not be covered by "validating". Once this state is
    // set, applyProgress() drops any progress jobs still in the queue.
    if (self && !self->cancellationRequested) self->setState(State::validating());
    co_return;
}

Task<void> ParakeetModelInstaller::install() {
    const std::stop_token token = co_await currentStopToken();
    const fs::path folder = collaborators_.bestQualityDirectory;
    // Declared outside the try block so that it outlives a failure and is ended at one place for
    // both outcomes.
    std::shared_ptr<ModelInstallationTransaction> transaction;
    std::exception_ptr error;
    try {
        co_await checkCancellation();
        // Comes before the space check, so room held by abandoned staging folders is counted as
        // free.
        sweepStaleStagingFolders();
        requireSpace(expectedDownloadBytes, folder);
        setState(State::downloading(0.0));

        transaction = std::make_shared<ModelInstallationTransaction>(folder, collaborators_.access);
        const fs::path target = transaction->staging() / std::string(rawValue(profile_));
        std::weak_ptr<ParakeetModelInstaller> weak = weak_from_this();
        Executor* executor = &executor_;
        std::function<void(double)> onProgress = [weak, executor](double fraction) {
            executor->post([weak, fraction] {
                if (auto self = weak.lock()) self->applyProgress(fraction);
            });
        };
        std::function<Task<void>()> onValidation = [weak] { return announceValidation(weak); };
        std::string profileID(rawValue(profile_));
        const fs::path downloaded = co_await collaborators_.worker->install(
            profileID, target, std::move(onProgress), std::move(onValidation));
        // The last point where a stop request prevents the commit; a download that finished after
        // a cancel is discarded with the staging folder.
        co_await checkCancellation();
        transaction->commit(downloaded);
    } catch (...) {
        // Only stored here, because a coroutine may not co_await inside a catch handler and the
        // clean-up below has to be awaited.
        error = std::current_exception();
    }
    // Ending the transaction deletes the staging folder (the swapped-out model after a commit)
    // and releases the lease before anyone hears "ready"; the deletion runs off the main thread.
    auto end = [&transaction] { transaction.reset(); };
    // The lambda refers to the local transaction, which stays valid because the coroutine frame
    // lives on while this await is suspended.
    co_await offload(std::move(end));

    // Cleared before the final state is published, so an observer may call start(), refresh() or
    // removeInstalledModel() straight from onChange.
    installTask_.reset();
    // Read before the flag is reset. The value matters only together with an error: once the
    // commit has succeeded the result is ready, even if a cancel arrived meanwhile.
    const bool cancelled = cancellationRequested || token.stop_requested();
    cancellationRequested = false;
    if (error) {
        finishAfterFailure(error, cancelled);
        co_return;
    }
    diagnosticSummary_ = installedSummary;
    setState(State::ready());
}

void ParakeetModelInstaller::finishAfterFailure(const std::exception_ptr& error, bool cancelled) {
    if (cancelled || isCancellation(error)) {
        diagnosticSummary_ = cancelledSummary;
        // A model from an earlier installation may still be in place, so a cancel does not
        // necessarily mean notInstalled.
        setState(artifactsPresent(collaborators_.bestQualityDirectory) ? State::ready()
                                                                       : State::notInstalled());
        return;
    }
    const std::string description = describe(error);
    // The raw error text goes to the diagnostics and the log, while the page gets the sentence
    // chosen by userMessage().
    diagnosticSummary_ = description;
    if (collaborators_.logError)
        collaborators_.logError("Speech quality installation failed: " + description);
    setState(State::failed(userMessage(error)));
}

void ParakeetModelInstaller::requireSpace(std::uint64_t bytes, const fs::path& near) const {
    const fs::path root = near.parent_path();
    // The parent is measured because the model folder may not exist before the first installation.
    // It is created first so there is a directory to query; a failure throws into install()'s
    // catch.
    fs::create_directories(root);
    const std::optional<std::uint64_t> capacity = collaborators_.capacity(root);
    // Demands more than one and a half times the download: for 1000 bytes a capacity of 1500 is
    // refused and 1501 passes. An unknown capacity does not block the installation.
    if (capacity && bytes + bytes / 2 >= *capacity)
        throw InstallerError(InstallerErrorCase::insufficientDiskSpace);
}

void ParakeetModelInstaller::applyProgress(double fraction) {
    // Progress arrives as posted jobs, so one may run after the state has moved on; it must not
    // turn validating or a final state back into downloading.
    if (cancellationRequested || state_.kind != State::Case::downloading) return;
    setState(State::downloading(speechModelDownloadProgress(fraction)));
}

std::string ParakeetModelInstaller::userMessage(const std::exception_ptr& error) {
    // The shared speech-model messages take precedence, then this installer's own errors; whatever
    // remains gets the general sentence.
    if (std::optional<std::string> shared = speechModelInstallFailureMessage(error)) return *shared;
    try {
        std::rethrow_exception(error);
    } catch (const InstallerError& failure) {
        return failure.what();
    } catch (...) {
        return "Quendle could not install this quality. The previous installation was preserved. Try again.";
    }
}

void ParakeetModelInstaller::sweepStaleStagingFolders() const noexcept {
    const fs::path& folder = collaborators_.bestQualityDirectory;
    std::shared_ptr<ModelAssetAccess::Lease> lease;
    try {
        // Held until the deletions are done. An installation under way holds the folder too, which
        // makes this call throw, so its staging folder is not swept from under it.
        lease = collaborators_.access.acquire(folder, true);
    } catch (...) {
        return; // in use: a dictation, a worker or an installation; try again next time
    }
    const fs::path root = folder.parent_path();
    // For a folder named "whisper" this gives ".whisper-install-". The rest of an entry's name
    // must parse as a UUID, so ".whisper-install-old" is left alone.
    const std::string prefix = "." + folder.filename().native() + "-install-";
    DIR* directory = ::opendir(root.c_str());
    if (directory == nullptr) return;
    const auto now = collaborators_.now ? collaborators_.now() : std::chrono::system_clock::now();
    // Names are gathered first and deleted after closedir(), because POSIX leaves open what
    // readdir() returns for entries removed during the scan.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix) || !Uuid::parse(std::string_view(name).substr(prefix.size()))) continue;
        struct stat item {};
        // Only real folders: a link of that name is someone else's and stays.
        if (::fstatat(::dirfd(directory), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(item.st_mode))
            continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(item.st_mtim.tv_sec) + std::chrono::nanoseconds(item.st_mtim.tv_nsec)));
        // Strictly older: a folder exactly staleStagingAge old stays until a later sweep.
        if (modified < now - staleStagingAge) stale.push_back(name);
    }
    ::closedir(directory);
    for (const auto& name : stale) {
        std::error_code ignored;
        // A folder that cannot be deleted does not stop the others; it is still stale and is tried
        // again at the next sweep.
        fs::remove_all(root / name, ignored);
    }
    lease->release();
}

} // namespace vell
