#include "VellPlatform/Updates/SoftwareUpdater.hpp"

#include "Base/CancellationError.hpp"

#include <exception>

namespace vell {

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::create(SoftwareUpdaterConfiguration configuration,
                                                         SoftwareUpdaterDelegate& delegate,
                                                         UpdateUserDriver& driver, Executor& executor,
                                                         TimerService& timers) {
    return std::shared_ptr<SoftwareUpdater>(
        new SoftwareUpdater(std::move(configuration), delegate, driver, executor, timers));
}

SoftwareUpdater::SoftwareUpdater(SoftwareUpdaterConfiguration configuration,
                                 SoftwareUpdaterDelegate& delegate, UpdateUserDriver& driver,
                                 Executor& executor, TimerService& timers)
    : configuration_(std::move(configuration)), delegate_(delegate), driver_(driver), executor_(executor),
      timers_(timers),
      installer_(configuration_.applicationFolder, configuration_.publicKey, configuration_.transfer) {}

SoftwareUpdater::~SoftwareUpdater() {
    if (automaticTimer_) timers_.cancel(*automaticTimer_);
    if (relaunchTimer_) timers_.cancel(*relaunchTimer_);
    // worker_ is asked to stop and joined by its own destructor.
}

void SoftwareUpdater::start() {
    if (started_) return;
    const auto address = UpdateTransfer::parseAddress(configuration_.feedURL);
    if (!address || address->scheme != "https")
        throw UpdateError(UpdateErrorCase::feedUnavailable, "the feed address is not an https address");
    if (configuration_.publicKey.size() != UpdateFeed::publicKeyBytes)
        throw UpdateError(UpdateErrorCase::feedNotTrusted, "the signing key is not an Ed25519 public key");
    installer_.removeLeftovers();
    started_ = true;
    if (automaticallyChecksForUpdates())
        scheduleAutomaticCheck(configuration_.firstAutomaticCheckDelaySeconds);
    canCheckChanged();
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
    return configuration_.defaults.optionalBool(automaticChecksKey).value_or(true);
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    configuration_.defaults.setBool(automaticChecksKey, enabled);
    if (automaticTimer_) timers_.cancel(*automaticTimer_);
    automaticTimer_.reset();
    if (enabled && started_) scheduleAutomaticCheck(configuration_.automaticCheckIntervalSeconds);
}

void SoftwareUpdater::scheduleAutomaticCheck(double seconds) {
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    Executor& executor = executor_;
    automaticTimer_ = timers_.schedule(seconds, [weak, &executor] {
        executor.post([weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->automaticTimer_.reset();
            if (self->automaticallyChecksForUpdates()) {
                if (!self->cycleRunning_) self->beginCycle(false);
                self->scheduleAutomaticCheck(self->configuration_.automaticCheckIntervalSeconds);
            }
        });
    });
}

void SoftwareUpdater::checkForUpdates() {
    if (!canCheckForUpdates()) {
        if (cycleRunning_ && sessionShown_) driver_.presentUpdateSession();
        return;
    }
    beginCycle(true);
}

void SoftwareUpdater::canCheckChanged() {
    if (onCanCheckChanged_) onCanCheckChanged_();
}

void SoftwareUpdater::runOnWorker(std::function<void(std::stop_token)> work) {
    if (worker_.joinable()) worker_.join(); // the previous step has posted its result already
    worker_ = std::jthread([work = std::move(work)](std::stop_token token) { work(token); });
}

void SoftwareUpdater::beginCycle(bool userStarted) {
    const std::uint64_t cycle = ++cycle_;
    cycleRunning_ = true;
    canCheckChanged();
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    Executor& executor = executor_;
    runOnWorker([weak, &executor, cycle, userStarted, url = configuration_.feedURL,
                 key = configuration_.publicKey, version = configuration_.currentVersion,
                 transfer = configuration_.transfer](std::stop_token token) {
        std::optional<UpdateItem> item;
        std::optional<UpdateError> error;
        try {
            const std::string envelope =
                UpdateTransfer::fetch(url, UpdateFeed::maximumEnvelopeBytes, transfer, token, true);
            item = UpdateFeed::newestAbove(UpdateFeed::verifiedItems(envelope, key), version);
        } catch (const UpdateError& failure) {
            error = failure;
        } catch (const CancellationError&) {
            return;
        } catch (const std::exception& failure) {
            error = UpdateError(UpdateErrorCase::feedUnavailable, failure.what());
        }
        executor.post([weak, cycle, userStarted, item = std::move(item), error = std::move(error)] {
            const auto self = weak.lock();
            if (!self || self->cycle_ != cycle) return;
            if (error)
                self->fail(cycle, *error, userStarted);
            else
                self->foundItems(cycle, userStarted, item);
        });
    });
}

void SoftwareUpdater::foundItems(std::uint64_t cycle, bool userStarted, std::optional<UpdateItem> item) {
    if (!item) {
        if (userStarted) driver_.showUpdateNotFound();
        finish(cycle, std::nullopt);
        return;
    }
    delegate_.didFindValidUpdate(*item);
    if (!userStarted && !delegate_.shouldHandleShowingScheduledUpdate(*item)) {
        finish(cycle, std::nullopt);
        return;
    }
    delegate_.willHandleShowingUpdate(*item);
    sessionShown_ = true;
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    auto answered = std::make_shared<bool>(false);
    driver_.showUpdateFound(*item, userStarted, [weak, cycle, item = *item, answered](bool install) {
        if (*answered) return; // one answer per offer
        *answered = true;
        const auto self = weak.lock();
        if (!self || self->cycle_ != cycle || !self->cycleRunning_) return;
        if (install)
            self->install(cycle, item);
        else
            self->finish(cycle, std::nullopt);
    });
}

void SoftwareUpdater::install(std::uint64_t cycle, const UpdateItem& item) {
    driver_.showInstalling(item);
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    Executor& executor = executor_;
    UpdateInstaller* installer = &installer_;
    runOnWorker([weak, &executor, cycle, item, installer](std::stop_token token) {
        std::optional<UpdateError> error;
        std::filesystem::path staging;
        try {
            staging = installer->prepare(item, token);
        } catch (const UpdateError& failure) {
            error = failure;
        } catch (const CancellationError&) {
            return;
        } catch (const std::exception& failure) {
            error = UpdateError(UpdateErrorCase::installFailed, failure.what());
        }
        executor.post([weak, cycle, item, staging, error = std::move(error)] {
            const auto self = weak.lock();
            if (!self || self->cycle_ != cycle) return; // a staging folder left here goes at the next start
            if (error)
                self->fail(cycle, *error, true);
            else
                self->installed(cycle, item, staging);
        });
    });
}

void SoftwareUpdater::installed(std::uint64_t cycle, const UpdateItem& item,
                                const std::filesystem::path& staging) {
    // Only now, with the new copy verified and unpacked, does installing begin (and dictation
    // wait): the download itself never holds the user up.
    delegate_.willInstallUpdate(item);
    try {
        installer_.exchange(staging);
    } catch (const UpdateError& failure) {
        fail(cycle, failure, true);
        return;
    }
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    auto used = std::make_shared<bool>(false);
    const auto relaunch = [weak, cycle, used] {
        if (*used) return;
        *used = true;
        const auto self = weak.lock();
        if (self && self->cycle_ == cycle && self->cycleRunning_) self->relaunchNow(cycle);
    };
    if (!delegate_.shouldPostponeRelaunch(item, relaunch)) relaunch();
}

void SoftwareUpdater::relaunchNow(std::uint64_t cycle) {
    // A relaunch that never ends this process would leave the owner installing for good: bound it.
    std::weak_ptr<SoftwareUpdater> weak = weak_from_this();
    Executor& executor = executor_;
    relaunchTimer_ = timers_.schedule(configuration_.relaunchBoundSeconds, [weak, &executor, cycle] {
        executor.post([weak, cycle] {
            const auto self = weak.lock();
            if (!self || self->cycle_ != cycle || !self->cycleRunning_) return;
            self->relaunchTimer_.reset();
            self->fail(cycle, UpdateError(UpdateErrorCase::relaunchTimedOut, ""), true);
        });
    });
    try {
        if (!configuration_.relaunch)
            throw UpdateError(UpdateErrorCase::relaunchFailed, "no relaunch is set");
        configuration_.relaunch();
    } catch (const UpdateError& failure) {
        fail(cycle, failure, true);
    } catch (const std::exception& failure) {
        fail(cycle, UpdateError(UpdateErrorCase::relaunchFailed, failure.what()), true);
    }
}

void SoftwareUpdater::fail(std::uint64_t cycle, const UpdateError& error, bool show) {
    if (!cycleRunning_ || cycle_ != cycle) return;
    delegate_.didAbortWithError(error);
    if (show) driver_.showUpdaterError(error.what());
    finish(cycle, error);
}

void SoftwareUpdater::finish(std::uint64_t cycle, const std::optional<UpdateError>& error) {
    if (!cycleRunning_ || cycle_ != cycle) return;
    if (relaunchTimer_) timers_.cancel(*relaunchTimer_);
    relaunchTimer_.reset();
    cycleRunning_ = false;
    if (sessionShown_) delegate_.willFinishUpdateSession();
    sessionShown_ = false;
    driver_.dismissUpdateSession();
    delegate_.didFinishUpdateCycle(error);
    canCheckChanged();
}

} // namespace vell
