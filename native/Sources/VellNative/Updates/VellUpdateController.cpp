/*
 * Decides from the application information whether updates are possible, builds the updater if so,
 * and passes state between it, the install gate and the owner. create() runs configure() once;
 * with an unusable feed address or key it leaves updater_ null, and the public calls branch on
 * that. The updater reports back through the delegate callbacks, which keep availableVersion and
 * installationRequested and drive the gate. changed() then tells the owner to read payload()
 * again. checkForUpdates() and setAutomaticChecks() start the updater first, so neither needs an
 * earlier startIfConfigured().
 */
#include "Updates/VellUpdateController.hpp"

#include "Base/Async/SystemTimerService.hpp"
#include "Base/Base64.hpp"
#include "Updates/NativeUpdateUserDriver.hpp"
#include "VellPlatform/Updates/UpdateRelaunch.hpp"

#include <glib.h>

#include <exception>
#include <string_view>
#include <utility>

namespace vell {

namespace {

const char* describe(VellUpdateError::Code code) {
    switch (code) {
    case VellUpdateError::Code::notConfigured:
        return "Updates are not configured in this build of Quendle.";
    case VellUpdateError::Code::busy:
        return "An update check is already in progress.";
    }
    // Reached only for a value outside the enumerators; std::runtime_error needs a real string,
    // not null.
    return "";
}

// RFC 3986 parsing, which the transfer library is not: it reads "https:///feed.json" as the
// host "feed.json".
bool hasHttpsSchemeAndHost(const std::string& url) {
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed); // always lower case
    const char* host = g_uri_get_host(parsed);
    // The host is tested for null and for empty, so a URL with nothing between the slashes fails.
    // Both strings belong to parsed and must be read before the unref.
    const bool good =
        scheme != nullptr && std::string_view(scheme) == "https" && host != nullptr && *host != '\0';
    g_uri_unref(parsed);
    return good;
}

} // namespace

VellUpdateError::VellUpdateError(Code code) : std::runtime_error(describe(code)), code_(code) {}

std::shared_ptr<VellUpdateController> VellUpdateController::create(Executor& mainExecutor) {
    return create(mainExecutor, mainEnvironment());
}

std::shared_ptr<VellUpdateController> VellUpdateController::create(Executor& mainExecutor,
                                                                   Environment environment) {
    // Two steps, because weak_from_this() is still empty inside a constructor: configure() needs
    // the shared_ptr to exist before it makes its weak callbacks.
    auto controller = std::make_shared<VellUpdateController>(Passkey{}, mainExecutor);
    controller->configure(std::move(environment));
    return controller;
}

VellUpdateController::Environment VellUpdateController::mainEnvironment() {
    Environment environment;
    try {
        environment.applicationFolder = ApplicationInfo::mainApplicationFolder();
        // A read that yields no value gives an empty ApplicationInfo, which ends as unconfigured
        // just as an exception does.
        environment.info = ApplicationInfo::read(environment.applicationFolder).value_or(ApplicationInfo{});
    } catch (const std::exception&) {
        // Without its own folder this copy cannot be replaced: it stays unconfigured.
        environment.info = ApplicationInfo{};
    }
    return environment;
}

VellUpdateController::VellUpdateController(Passkey, Executor& mainExecutor)
    : installGate(UpdateInstallGate::create(mainExecutor)), executor_(mainExecutor) {}

VellUpdateController::~VellUpdateController() {
    // The updater refers to this object as its delegate: it goes first.
    updater_.reset();
}

bool VellUpdateController::isConfigured(const ApplicationInfo& info) {
    if (!info.updateFeedURL || !hasHttpsSchemeAndHost(*info.updateFeedURL)) return false;
    if (!info.updatePublicKey) return false;
    const auto key = Base64::decode(*info.updatePublicKey);
    // Compares the decoded size, since the text length cannot tell: 31, 32 and 33 bytes all become
    // 44 characters of padded Base64.
    return key && key->size() == UpdateFeed::publicKeyBytes;
}

std::string VellUpdateController::currentVersion(const ApplicationInfo& info) {
    return info.version.value_or("");
}

void VellUpdateController::configure(Environment environment) {
    // Set before the configuration test, so payload() can name the running version even when
    // updates are unconfigured.
    currentVersion_ = currentVersion(environment.info);
    std::weak_ptr<VellUpdateController> weak = weak_from_this();
    installGate->setOnChange([weak] {
        if (const auto self = weak.lock()) self->changed();
    });
    if (!isConfigured(environment.info)) return;

    SoftwareUpdaterConfiguration configuration;
    configuration.feedURL = *environment.info.updateFeedURL;
    // Both dereferences rely on isConfigured() having just decoded this same key and found the
    // feed address present.
    configuration.publicKey = *Base64::decode(*environment.info.updatePublicKey);
    configuration.currentVersion = currentVersion_;
    configuration.applicationFolder = environment.applicationFolder;
    configuration.defaults = std::move(environment.defaults);
    configuration.transfer = std::move(environment.transfer);
    configuration.relaunch = std::move(environment.relaunch);
    if (!configuration.relaunch) {
        // The folder is captured by copy because environment ends with configure(), while the
        // relaunch comes much later. For the same reason it is copied, not moved, into the
        // configuration above.
        configuration.relaunch = [folder = environment.applicationFolder] {
            UpdateRelaunch::execute(folder, UpdateRelaunch::currentArguments());
        };
    }
    // Must be set before the updater is made, which receives a plain reference to the driver.
    userDriver_ = environment.userDriver ? std::move(environment.userDriver)
                                         : std::make_shared<NativeUpdateUserDriver>(currentVersion_);
    if (environment.makeUpdater) {
        updater_ = environment.makeUpdater(std::move(configuration), *this, *userDriver_);
    } else {
        TimerService& timers =
            environment.timers != nullptr ? *environment.timers : SystemTimerService::uptime();
        updater_ = SoftwareUpdater::create(std::move(configuration), *this, *userDriver_, executor_, timers);
    }
    // New values only: the updater reports changes, never its first value.
    Executor& executor = executor_;
    // The change is posted rather than handled in place, so onChange does not run inside the
    // updater's own call. The lambda captures the executor itself, not the local name, so it stays
    // valid after configure() returns, and the weak pointer is locked only when the posted task
    // runs.
    updater_->setOnCanCheckChanged([weak, &executor] {
        executor.post([weak] {
            if (const auto self = weak.lock()) self->changed();
        });
    });
}

void VellUpdateController::changed() const {
    if (onChange) onChange();
}

void VellUpdateController::startIfConfigured() {
    if (!updater_ || hasStarted_) return;
    updater_->start();
    // Set after start() returns: an exception skips this line and leaves the flag false.
    hasStarted_ = true;
}

void VellUpdateController::checkForUpdates() {
    startIfConfigured();
    if (!updater_) throw VellUpdateError(VellUpdateError::Code::notConfigured);
    // Tested before the offer below, because availableVersion can still be set while an
    // installation runs or waits; without this order such a call would reach the updater.
    if (installGate->installing() || installGate->deferred())
        throw VellUpdateError(VellUpdateError::Code::busy);
    // An update on offer is shown again even while its cycle keeps the updater from checking.
    if (updater_->canCheckForUpdates() || availableVersion) {
        updater_->checkForUpdates();
        return;
    }
    throw VellUpdateError(VellUpdateError::Code::busy);
}

nlohmann::json VellUpdateController::setAutomaticChecks(bool enabled) {
    startIfConfigured();
    if (!updater_) throw VellUpdateError(VellUpdateError::Code::notConfigured);
    updater_->setAutomaticallyChecksForUpdates(enabled);
    // Announced before the return, so the owner's callback and the caller both see the new
    // setting.
    changed();
    return payload();
}

// Both branches carry the same six keys, so a reader need not test for a missing one; no version
// on offer is an explicit JSON null.
nlohmann::json VellUpdateController::payload() const {
    if (!updater_) {
        return {{"configured", false},          {"automatic_checks", false}, {"can_check", false},
                {"available_version", nullptr}, {"install_deferred", false}, {"current", currentVersion_}};
    }
    return {
        {"configured", true},
        {"automatic_checks", updater_->automaticallyChecksForUpdates()},
        {"can_check", updater_->canCheckForUpdates()},
        {"available_version", availableVersion ? nlohmann::json(*availableVersion) : nlohmann::json(nullptr)},
        {"install_deferred", installGate->deferred()},
        {"current", currentVersion_}};
}

void VellUpdateController::activityChanged() {
    // A controller that is gone counts as busy: never relaunch on a guess.
    installGate->activityChanged([weak = weak_from_this()] {
        // Evaluated whenever the gate asks, so an isBusy replaced later is used. A missing
        // controller or an empty isBusy answers true, which holds the relaunch back.
        const auto self = weak.lock();
        return !self || !self->isBusy || self->isBusy();
    });
}

void VellUpdateController::didFindValidUpdate(const UpdateItem& item) {
    availableVersion = item.displayVersion;
    changed();
}

void VellUpdateController::willHandleShowingUpdate(const UpdateItem& item) {
    availableVersion = item.displayVersion;
    changed();
}

void VellUpdateController::willFinishUpdateSession() {
    // Ends only the offer. The gate and installationRequested stay as they are, so a postponed
    // relaunch outlives the session's dialogs.
    availableVersion.reset();
    changed();
}

void VellUpdateController::willInstallUpdate(const UpdateItem&) {
    // Remembered for didFinishUpdateCycle(), which would otherwise reset the gate at the end of
    // the cycle.
    installationRequested = true;
    installGate->installationWillBegin();
}

bool VellUpdateController::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> relaunch) {
    installationRequested = true;
    // Sampled once for this decision; an empty isBusy counts as busy. The gate takes over the
    // relaunch callback and its answer goes back to the updater, while later changes in activity
    // reach it through activityChanged().
    const bool busy = isBusy ? isBusy() : true;
    return installGate->postpone(busy, std::move(relaunch));
}

void VellUpdateController::didAbortWithError(const UpdateError&) {
    // With the flag cleared, a didFinishUpdateCycle() that follows takes its reset branch too,
    // even if it carries no error.
    installationRequested = false;
    availableVersion.reset();
    installGate->reset();
}

void VellUpdateController::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
    // Only a cycle that ends without error after an installation was requested keeps its state, as
    // its relaunch may still be waiting in the gate. A check that found nothing, or an offer put
    // off, has no request and is cleared; an error clears everything even after a request.
    if (error || !installationRequested) {
        installationRequested = false;
        availableVersion.reset();
        installGate->reset();
    }
    changed();
}

} // namespace vell
