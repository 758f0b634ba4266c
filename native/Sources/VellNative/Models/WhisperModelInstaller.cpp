/*
 * Carries one Whisper profile from download to a receipt-named generation and publishes the state
 * on the way. start() stores and spawns run(), which copies what the work needs out of the
 * installer, awaits install() and hands the result to finish() if the installer still exists.
 * After a refresh or a cancellation the receipt on disk decides between ready and notInstalled. A
 * filled task_ keeps refresh(), start() and removeInstalledModel() from overlapping an
 * installation. Cancellation has two signals, the flag and the task's stop token, and finish()
 * honours either.
 */
#include "Models/WhisperModelInstaller.hpp"

#include "Base/Async/Offload.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Base/FileError.hpp"
#include "Base/JsonEncodingError.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Uuid.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/ModelInstallationTransaction.hpp"
#include "Models/ModelPath.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Models/OwnedModelGenerations.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/SpeechModelInstallSteps.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"
#include "Speech/SpeechEngineError.hpp"
#include "Support/VellSupportLog.hpp"

#include <algorithm>
#include <charconv>
#include <sys/stat.h>
#include <system_error>

namespace vell {

namespace fs = std::filesystem;

namespace {

// A receipt is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t maximumReceiptBytes = 64 * 1024;

// Asks for strictly more than one and a half times the download: 550,000,000 expected bytes need
// 825,000,000, and a volume with exactly that much is refused. A volume that reports nothing
// passes. The expected size must not be negative, since it is converted to unsigned.
void requireSpace(std::int64_t expected, const fs::path& near, const VolumeCapacityQuery& capacity) {
    const std::optional<std::uint64_t> available = capacity(near);
    const auto needed = static_cast<std::uint64_t>(expected) + static_cast<std::uint64_t>(expected / 2);
    if (available && needed >= *available) throw WhisperInstallerError();
}

} // namespace

std::string_view rawValue(WhisperRuntimeProfile profile) noexcept {
    return profile == WhisperRuntimeProfile::largeV3Turbo ? "whisper-large-v3-turbo" : "whisper-small";
}

std::optional<WhisperRuntimeProfile> whisperRuntimeProfileFromRawValue(std::string_view raw) noexcept {
    // Compares through rawValue(), so the two directions cannot drift apart.
    for (const auto profile : {WhisperRuntimeProfile::largeV3Turbo, WhisperRuntimeProfile::small})
        if (raw == rawValue(profile)) return profile;
    return std::nullopt;
}

std::string WhisperModelInstaller::description(const State& state) {
    switch (state.kind) {
    case State::Case::downloading: {
        char buffer[64];
        // The shortest form of a double takes far less than 64 characters, so the conversion
        // cannot run out of room. The search below also looks for e, n and i so that 1e-07, nan
        // and inf get no ".0" appended.
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, state.progress);
        std::string number(buffer, written.ptr);
        // A whole number still reads as a fraction: 0.0, 1.0.
        if (number.find_first_of(".eni") == std::string::npos) number += ".0";
        return "downloading(progress: " + number + ")";
    }
    case State::Case::failed:
        return "failed(\"" + state.message + "\")";
    case State::Case::checking:
        return "checking";
    case State::Case::notInstalled:
        return "notInstalled";
    case State::Case::validating:
        return "validating";
    case State::Case::cancelling:
        return "cancelling";
    case State::Case::ready:
        return "ready";
    }
    return "";
}

std::string WhisperModelInstaller::Receipt::encoded() const {
    return writeJson(nlohmann::ordered_json{{"modelDirectory", modelDirectory}});
}

std::optional<WhisperModelInstaller::Receipt> WhisperModelInstaller::Receipt::decode(std::string_view text) {
    try {
        const nlohmann::json object = parseJsonObject(text);
        const auto found = object.find("modelDirectory");
        if (found == object.end()) return std::nullopt;
        return Receipt{JsonRead::string(*found, "modelDirectory")};
    } catch (...) {
        // A damaged receipt reads as no receipt, whatever the parser threw.
        return std::nullopt;
    }
}

WhisperModelInstaller::Collaborators WhisperModelInstaller::Collaborators::defaults(Executor& mainExecutor) {
    return Collaborators{NativeRecognitionWorkerClient::shared(mainExecutor), ModelAssetAccess::shared(),
                         VolumeCapacity::availableForImportantUsage,
                         [] { return std::chrono::system_clock::now(); }, VellSupportLog::shared()};
}

std::shared_ptr<WhisperModelInstaller>
WhisperModelInstaller::create(Executor& mainExecutor, std::string profileID, std::string variant,
                              std::int64_t expectedDownloadBytes, fs::path root,
                              Collaborators collaborators) {
    // Shared ownership is required: start() uses weak_from_this(), which would be empty for an
    // installer held any other way.
    auto installer = std::make_shared<WhisperModelInstaller>(PrivateTag{}, mainExecutor, std::move(profileID),
                                                             std::move(variant), expectedDownloadBytes,
                                                             std::move(root), std::move(collaborators));
    // onChange is still empty here, so this first result is announced to nobody; the caller reads
    // it from state().
    installer->refresh();
    return installer;
}

std::shared_ptr<WhisperModelInstaller>
WhisperModelInstaller::create(Executor& mainExecutor, std::string profileID, std::string variant,
                              std::int64_t expectedDownloadBytes, fs::path root) {
    return create(mainExecutor, std::move(profileID), std::move(variant), expectedDownloadBytes,
                  std::move(root), Collaborators::defaults(mainExecutor));
}

std::shared_ptr<WhisperModelInstaller> WhisperModelInstaller::makeBalanced(Executor& mainExecutor) {
    return create(mainExecutor, "whisper-large-v3-turbo", "large-v3-v20240930_turbo", 1'700'000'000,
                  NativeModelLocation::whisperDirectory());
}

// Shares its root with makeBalanced(). The profile ID at the front of each receipt and generation
// name keeps the two apart.
std::shared_ptr<WhisperModelInstaller> WhisperModelInstaller::makeFast(Executor& mainExecutor) {
    return create(mainExecutor, "whisper-small", "small", 550'000'000,
                  NativeModelLocation::whisperDirectory());
}

WhisperModelInstaller::WhisperModelInstaller(PrivateTag, Executor& mainExecutor, std::string profileID,
                                             std::string variant, std::int64_t expectedDownloadBytes,
                                             fs::path root, Collaborators collaborators)
    : profileID(std::move(profileID)), variant(std::move(variant)),
      expectedDownloadBytes(expectedDownloadBytes), root(std::move(root)), executor_(mainExecutor),
      collaborators_(std::move(collaborators)) {}

void WhisperModelInstaller::setState(State state) {
    // Stored before the callback, so a handler that reads state() sees the new value. Setting an
    // equal state still calls the handler.
    state_ = std::move(state);
    if (onChange) onChange();
}

fs::path WhisperModelInstaller::receiptURL() const {
    return root / (profileID + ".json");
}

// Reads the disk on each call and caches nothing, so the answer follows the receipt as soon as it
// is replaced or removed.
std::optional<fs::path> WhisperModelInstaller::installedDirectory() const {
    std::optional<Receipt> receipt;
    try {
        receipt = Receipt::decode(AtomicFile::read(receiptURL(), maximumReceiptBytes));
    } catch (...) {
        return std::nullopt;
    }
    if (!receipt) return std::nullopt;
    // The receipt is a file anyone with the user's rights can edit: it may only name one of
    // this profile's generations, so it cannot point the worker or the collection elsewhere.
    const fs::path written(receipt->modelDirectory);
    if (!written.is_absolute()) return std::nullopt;
    const fs::path directory = ModelPath::standardized(written);
    // The parent must equal the root itself, so a folder nested deeper is refused as well as one
    // outside.
    if (directory.parent_path() != ModelPath::standardized(root)) return std::nullopt;
    const std::string name = directory.filename().native();
    const std::string prefix = profileID + "-";
    // For whisper-small, "whisper-small-" followed by a UUID passes and "whisper-small-old" does
    // not. The prefix test comes first because substr() throws when its start lies past the end of
    // the name.
    if (!name.starts_with(prefix) || !Uuid::parse(std::string_view(name).substr(prefix.size())))
        return std::nullopt;
    struct stat item {};
    // lstat does not follow links, so a link to a folder fails the directory test.
    if (::lstat(directory.c_str(), &item) != 0 || !S_ISDIR(item.st_mode)) return std::nullopt;
    return directory;
}

void WhisperModelInstaller::collect() const noexcept {
    try {
        // The installed generation is handed over as the one to keep. The system clock steps in
        // when no clock was supplied.
        OwnedModelGenerations::collect(root, profileID, installedDirectory(), collaborators_.access,
                                       collaborators_.now ? collaborators_.now()
                                                          : std::chrono::system_clock::now());
    } catch (...) {
        // A folder that could not go is tried again at the next collection.
    }
}

void WhisperModelInstaller::refresh() {
    if (task_) return;
    collect();
    setState(installedDirectory() ? State::ready() : State::notInstalled());
}

void WhisperModelInstaller::start() {
    if (task_ || state_.kind == State::Case::ready) return;
    // A flag left set while idle would silence the new run's progress and make finish() treat it
    // as cancelled.
    cancellationRequested = false;
    // task_ is filled before the state is published, so an onChange handler that calls start() or
    // refresh() finds an installation running and returns.
    task_ = run(weak_from_this());
    setState(State::downloading(0));
    spawn(executor_, *task_);
}

void WhisperModelInstaller::removeInstalledModel() {
    if (task_) return;
    try {
        OwnedModelGenerations::remove(root, profileID, receiptURL(), collaborators_.access);
    } catch (...) {
        // A failed state does not block start(), so the user can still install again from here.
        setState(State::failed(removalFailedMessage));
        return;
    }
    setState(State::notInstalled());
}

Task<void> WhisperModelInstaller::run(std::weak_ptr<WhisperModelInstaller> weak) {
    Installation installation;
    Executor* executor = nullptr;
    {
        // The strong reference lives only inside this block. Held across the download, it would
        // keep the installer alive until the download ended.
        std::shared_ptr<WhisperModelInstaller> self = weak.lock();
        if (!self) co_return;
        installation = Installation{self->collaborators_.worker,
                                    self->collaborators_.access,
                                    self->collaborators_.capacity,
                                    self->collaborators_.log,
                                    self->profileID,
                                    self->expectedDownloadBytes,
                                    self->root,
                                    self->receiptURL()};
        // Kept as a plain pointer because progress can arrive after the installer is gone; the
        // executor must therefore outlive the installation.
        executor = &self->executor_;
    }
    std::function<void(double)> onProgress = [weak, executor](double fraction) {
        // Progress does not arrive on the executor, so the state change is posted there. The job
        // locks again because the installer may have gone while it waited.
        executor->post([weak, fraction] {
            if (auto self = weak.lock()) self->applyProgress(fraction);
        });
    };
    // The lambda is not itself a coroutine: it passes weak by value, so the coroutine frame owns
    // its copy and does not depend on the lambda's lifetime.
    std::function<Task<void>()> onValidation = [weak] { return announceValidation(weak); };
    const DownloadResult result =
        co_await install(std::move(installation), std::move(onProgress), std::move(onValidation));
    if (std::shared_ptr<WhisperModelInstaller> self = weak.lock()) self->finish(result);
}

Task<void> WhisperModelInstaller::announceValidation(std::weak_ptr<WhisperModelInstaller> weak) {
    std::shared_ptr<WhisperModelInstaller> self = weak.lock();
    // A late validation report must not replace the cancelling state the owner has already shown.
    if (self && !self->cancellationRequested) self->setState(State::validating());
    co_return;
}

// Works on its own copy of the installer's values and never touches the installer. Errors from the
// steps in the try block come back as a DownloadResult rather than an exception.
Task<WhisperModelInstaller::DownloadResult>
WhisperModelInstaller::install(Installation installation, std::function<void(double)> onProgress,
                               std::function<Task<void>()> onValidation) {
    const std::stop_token token = co_await currentStopToken();
    std::shared_ptr<ModelInstallationTransaction> transaction;
    // Kept for later because co_await is not allowed inside a catch handler, and the cleanup below
    // has to await.
    std::exception_ptr error;
    try {
        auto open = [&installation] {
            // The folder must exist before its volume can be queried. The space check precedes the
            // transaction, so a refusal comes before any staging begins.
            fs::create_directories(installation.destination);
            requireSpace(installation.expectedDownloadBytes, installation.destination, installation.capacity);
            // A fresh UUID gives the new generation its own name, so it never replaces the folder
            // the current receipt names.
            const fs::path generation =
                installation.destination / (installation.profileID + "-" + Uuid::random().string());
            return std::make_shared<ModelInstallationTransaction>(generation, installation.access);
        };
        transaction = co_await offload(std::move(open));
        const fs::path staging = transaction->staging();
        const fs::path validated = co_await installation.worker->install(
            installation.profileID, staging, std::move(onProgress), std::move(onValidation));
        // Catches a cancel that came during the worker's install, before anything is committed.
        co_await checkCancellation();
        auto commit = [&installation, &transaction, &validated] {
            transaction->commit(validated);
            const fs::path generation = transaction->destination();
            try {
                const Receipt receipt{generation.native()};
                // Writing the receipt is the switch to the new generation, so it comes after the
                // commit. The file is readable and writable by its owner only.
                AtomicFile::write(installation.receiptURL, receipt.encoded(), 0600);
            } catch (...) {
                std::error_code ignored;
                // No receipt names this generation, so it is deleted. A deletion error is dropped
                // so that the caller gets the one that stopped the write.
                fs::remove_all(generation, ignored);
                throw;
            }
        };
        co_await offload(std::move(commit));
    } catch (...) {
        error = std::current_exception();
    }
    // Ending the transaction removes the staging folder: file work, so off the main thread.
    auto end = [&transaction] { transaction.reset(); };
    co_await offload(std::move(end));

    // Success is decided before the stop token is looked at: a cancel that arrives after the
    // commit undoes nothing, and finish() then finds the new receipt and shows ready.
    if (!error) co_return DownloadResult{DownloadResult::Kind::installSucceeded, {}};
    // The token is checked too, because a stopped step may fail with some other error. A
    // cancellation is neither logged nor given a sentence.
    if (token.stop_requested() || isCancellation(error))
        co_return DownloadResult{DownloadResult::Kind::installCancelled, {}};
    if (installation.log)
        installation.log->record("speech_model_install_failed", "notice",
                                 {{"model", installation.profileID}, {"error_kind", errorKind(error)}});
    co_return DownloadResult{DownloadResult::Kind::installFailed, userMessage(error)};
}

void WhisperModelInstaller::applyProgress(double fraction) {
    // Posted reports can run late; without the state test one could turn validating or cancelling
    // back into downloading.
    if (cancellationRequested || state_.kind != State::Case::downloading) return;
    setState(State::downloading(speechModelDownloadProgress(fraction)));
}

void WhisperModelInstaller::finish(const DownloadResult& result) {
    // Cleared before any state is published, so an onChange handler may call start() or refresh()
    // at once.
    task_.reset();
    // Worked out before the flag is reset on the next line, which would otherwise lose the owner's
    // cancel.
    const bool cancelled = cancellationRequested || result.kind == DownloadResult::Kind::installCancelled;
    cancellationRequested = false;
    if (cancelled) {
        // Cancelling an update leaves the earlier receipt in place, so this shows ready again when
        // there was an installation.
        setState(installedDirectory() ? State::ready() : State::notInstalled());
    } else if (result.kind == DownloadResult::Kind::installSucceeded) {
        setState(State::ready());
        // The receipt now names the new generation, so the earlier ones have become candidates for
        // collection.
        collect();
    } else {
        // Shown even when an earlier installation is still usable; a later refresh() reads the
        // receipt and returns to ready.
        setState(State::failed(result.sentence));
    }
}

std::string WhisperModelInstaller::userMessage(const std::exception_ptr& error) {
    // The shared sentences come first, then the disk-space one. Anything else gets the general
    // sentence, which can promise the old installation because the receipt moves last.
    if (std::optional<std::string> shared = speechModelInstallFailureMessage(error)) return *shared;
    try {
        std::rethrow_exception(error);
    } catch (const WhisperInstallerError& failure) {
        return failure.what();
    } catch (...) {
        return preservedMessage;
    }
}

// Handlers are tried in order, so a type derived from another listed here must stand before its
// base. Only this name reaches the log, not the error's text.
std::string WhisperModelInstaller::errorKind(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WhisperInstallerError&) {
        return "WhisperInstallerError";
    } catch (const RecognitionWorkerFailure&) {
        return "RecognitionWorkerFailure";
    } catch (const SpeechEngineError&) {
        return "SpeechEngineError";
    } catch (const PinnedModelError&) {
        return "PinnedModelError";
    } catch (const DownloadTransportError&) {
        return "DownloadTransportError";
    } catch (const ModelAssetAccess::Failure&) {
        return "ModelAssetAccessFailure";
    } catch (const JsonEncodingError&) {
        return "JsonEncodingError";
    } catch (const FileError&) {
        return "FileError";
    } catch (const fs::filesystem_error&) {
        return "FileError";
    } catch (const CancellationError&) {
        return "CancellationError";
    } catch (...) {
        return "Error";
    }
}

} // namespace vell
