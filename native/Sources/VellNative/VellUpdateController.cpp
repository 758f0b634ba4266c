/*
 * Implements the controller without an updater, so it behaves as permanently unconfigured.
 * Starting does nothing, a check or a change of automatic checks throws notConfigured, and
 * payload() gives fixed values. Only the install gate is live: it is created with the controller
 * and receives the busy test.
 */
#include "VellUpdateController.hpp"

namespace vell {

namespace {

const char* describe(VellUpdateError::Code code) {
    switch (code) {
    case VellUpdateError::Code::notConfigured:
        return "Updates are not configured in this build of Quendle.";
    case VellUpdateError::Code::busy:
        return "An update check is already in progress.";
    }
    return "";
}

} // namespace

VellUpdateError::VellUpdateError(Code code) : std::runtime_error(describe(code)), code_(code) {}

std::shared_ptr<VellUpdateController> VellUpdateController::create(Executor& mainExecutor) {
    return std::make_shared<VellUpdateController>(Passkey{}, mainExecutor);
}

VellUpdateController::VellUpdateController(Passkey, Executor& mainExecutor)
    : installGate(UpdateInstallGate::create(mainExecutor)), executor_(mainExecutor) {}

VellUpdateController::~VellUpdateController() = default;

void VellUpdateController::startIfConfigured() {}

void VellUpdateController::checkForUpdates() { throw VellUpdateError(VellUpdateError::Code::notConfigured); }

nlohmann::json VellUpdateController::setAutomaticChecks(bool) {
    throw VellUpdateError(VellUpdateError::Code::notConfigured);
}

nlohmann::json VellUpdateController::payload() const {
    // Keeps all the keys, with null for the version, so the page can read them without testing for
    // presence.
    return {{"configured", false},     {"automatic_checks", false},
            {"can_check", false},      {"available_version", nullptr},
            {"install_deferred", false}, {"current", ""}};
}

void VellUpdateController::activityChanged() {
    // A copy, so the test given to the gate does not refer to this object. An isBusy replaced
    // later is picked up at the next call; an empty one counts as not busy.
    auto busy = isBusy;
    installGate->activityChanged([busy] { return busy ? busy() : false; });
}

} // namespace vell
