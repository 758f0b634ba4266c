/*
 * Takes one writing model from absent to installed and publishes the steps as states. start() runs
 * the gate, records a fresh attempt ID and a task, then spawns the task on the main executor; the
 * task hands the blocking install to offload and settles the final state when it returns. Reports
 * from the install come back as posted jobs carrying the attempt ID, and are dropped once that ID
 * is no longer the current one. Task and attempt ID are set and cleared together, so a present
 * task means an installation is running.
 */
#include "Models/GrammarModelInstaller.hpp"

#include "Base/Async/Offload.hpp"
#include "Base/CancellationError.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/NativeModelLocation.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace vell {

GrammarModelInstaller::InstallOperation
GrammarModelInstaller::downloadOperation(std::optional<std::filesystem::path> root,
                                         GrammarDownloadConfiguration configuration) {
    // The closure owns its root and configuration because it is called later, on a pool thread,
    // when the arguments of this function are gone.
    return [root = std::move(root), configuration = std::move(configuration)](
               const NativeGrammarModel& model, const ProgressCallback& onProgress,
               const RetryCallback& onRetry, std::stop_token token) {
        GrammarModelDownload::install(model, root, {}, onProgress, onRetry, std::move(token), configuration);
    };
}

GrammarModelInstaller::PrepareDownload
GrammarModelInstaller::cleanupAgreementGate(VellLegalStore store, std::filesystem::path folder) {
    return [store = std::move(store), folder = std::move(folder)] {
        // Checked before the copy, so a refusal leaves the folder untouched. Whichever call
        // throws, start() catches it and shows its text as a failed state.
        if (!store.cleanupAccepted()) throw CleanupConsentError();
        store.deliverCleanupDocuments(folder);
    };
}

GrammarModelInstaller::InstallationCheck GrammarModelInstaller::receiptCheck(NativeGrammarModel model) {
    return [model = std::move(model)] { return GrammarModelDownload::hasInstallationReceipt(model); };
}

std::shared_ptr<GrammarModelInstaller>
GrammarModelInstaller::create(NativeGrammarModel model, Executor& mainExecutor, Operations operations) {
    if (!operations.install) operations.install = downloadOperation();
    if (!operations.prepareDownload)
        // The paths are taken when the gate runs, like every other use of the bundled store.
        operations.prepareDownload = [] {
            cleanupAgreementGate(VellLegalStore::bundled(), NativeModelLocation::grammarDirectory())();
        };
    // Has to come before the return below moves model away, since receiptCheck takes its own copy
    // here.
    if (!operations.installationCheck) operations.installationCheck = receiptCheck(model);
    return std::make_shared<GrammarModelInstaller>(Passkey{}, std::move(model), mainExecutor,
                                                   std::move(operations));
}

GrammarModelInstaller::GrammarModelInstaller(Passkey, NativeGrammarModel model, Executor& mainExecutor,
                                             Operations operations)
    : model_(std::move(model)), executor_(mainExecutor), operations_(std::move(operations)) {
    // Assigned directly rather than through setState(): nobody can have attached onChange during
    // construction. The check is read from operations_ because the parameter has already been
    // moved from.
    state_ = operations_.installationCheck() ? State::ready() : State::notInstalled();
}

GrammarModelInstaller::~GrammarModelInstaller() {
    if (task_) task_->cancel();
}

void GrammarModelInstaller::setState(State state) {
    // Repeated values end here: two reports that both clamp to the ceiling cause one onChange, not
    // two. The new state is stored before the call, so an observer reads the current value.
    if (state == state_) return;
    state_ = std::move(state);
    if (onChange) onChange();
}

void GrammarModelInstaller::start() {
    // A cancelled installation keeps its task until run() has settled, so a start() made while
    // cancelling is ignored, not queued.
    if (task_) return;
    if (state_.kind() == State::Case::ready) return;
    try {
        operations_.prepareDownload();
    } catch (const std::exception& error) {
        // No task or attempt exists yet at this point, so the next start() runs the gate afresh.
        setState(State::failed(error.what(), std::nullopt));
        return;
    }
    const Uuid attempt = Uuid::random();
    // Task and attempt are in place before anyone hears of the new state, so an observer that
    // calls start() again finds the installation running.
    attemptID_ = attempt;
    task_ = run(weak_from_this(), attempt);
    setState(State::downloading(GrammarModelDownload::partialProgress(model_)));
    spawn(executor_, *task_);
}

void GrammarModelInstaller::cancel() {
    if (!task_) return;
    // Shown before the stop request goes out. From here receiveProgress() and receiveRetry()
    // ignore late reports, because they act only while downloading or retrying.
    setState(State::cancelling());
    task_->cancel();
}

void GrammarModelInstaller::rejectInstalledFile() {
    if (task_) return;
    setState(State::failed(std::string(rejectedFileMessage), std::nullopt));
}

Task<void> GrammarModelInstaller::run(std::weak_ptr<GrammarModelInstaller> installer, Uuid attempt) {
    std::shared_ptr<GrammarModelInstaller> self = installer.lock();
    if (!self) co_return;

    Executor* executor = &self->executor_;
    ProgressCallback onProgress = [installer, attempt, executor](double value) {
        executor->post([installer, attempt, value] {
            if (auto target = installer.lock()) target->receiveProgress(value, attempt);
        });
    };
    RetryCallback onRetry = [installer, attempt, executor](int next) {
        executor->post([installer, attempt, next] {
            if (auto target = installer.lock()) target->receiveRetry(next, attempt);
        });
    };
    // Copies the operation and the model, so the pool thread touches no member that the main
    // thread may be changing.
    auto job = [operation = self->operations_.install, model = self->model_, onProgress,
                onRetry](std::stop_token token) { operation(model, onProgress, onRetry, std::move(token)); };

    std::stop_token token = co_await currentStopToken();
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
        co_await offload(std::move(job));
        cancelled = token.stop_requested(); // a success after a cancel counts as cancelled
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const DownloadTransportError& error) {
        // libcurl returns this code when a callback asks it to stop the transfer. Other transport
        // errors that follow a stop request count as cancelled too, so a user who cancelled is not
        // shown a failure.
        if (error.code() == CURLE_ABORTED_BY_CALLBACK || token.stop_requested())
            cancelled = true;
        else
            failure = error.what();
    } catch (const std::exception& error) {
        if (token.stop_requested())
            cancelled = true;
        else
            failure = error.what();
    }

    if (self->attemptID_ != attempt) co_return;
    // The disk decides after a cancel: if the install had finished before the stop took effect the
    // model is ready, otherwise it is not installed.
    if (cancelled)
        self->setState(self->operations_.installationCheck() ? State::ready() : State::notInstalled());
    else if (failure)
        self->setState(State::failed(*failure, GrammarModelDownload::partialProgress(self->model_)));
    else
        self->setState(State::ready());
    // The task is still set while the final state is announced above, so a start() made inside
    // onChange returns at once; a retry has to come after this block.
    if (self->attemptID_ == attempt) {
        self->attemptID_.reset();
        self->task_.reset();
    }
}

void GrammarModelInstaller::receiveProgress(double progress, Uuid attempt) {
    if (attemptID_ != attempt) return;
    // std::clamp would let NaN through, because NaN compares false with both bounds. Finite values
    // are pulled into range below: -0.2 becomes 0.0 and 1.0 becomes the ceiling.
    if (!std::isfinite(progress)) return;
    if (state_.kind() != State::Case::downloading && state_.kind() != State::Case::retrying) return;
    setState(State::downloading(std::clamp(progress, 0.0, GrammarModelDownload::progressCeiling)));
}

void GrammarModelInstaller::receiveRetry(int attempt, Uuid forAttempt) {
    if (attemptID_ != forAttempt) return;
    if (state_.kind() != State::Case::downloading && state_.kind() != State::Case::retrying) return;
    setState(State::retrying(attempt));
}

} // namespace vell
