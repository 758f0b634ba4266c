#include "Session/UpdateInstallGate.hpp"

#include <utility>

namespace vell {

std::shared_ptr<UpdateInstallGate> UpdateInstallGate::create(Executor& mainExecutor) {
    return std::shared_ptr<UpdateInstallGate>(new UpdateInstallGate(mainExecutor));
}

UpdateInstallGate::UpdateInstallGate(Executor& mainExecutor)
    : executor_(mainExecutor), revision_(Uuid::random()) {}

bool UpdateInstallGate::isBusy(DictationSessionCoordinatorBase::Stage stage, bool transitioning,
                               bool cancelling) noexcept {
    return stage != DictationSessionCoordinatorBase::Stage::idle || transitioning || cancelling;
}

void UpdateInstallGate::changed() const {
    if (onChange_) onChange_();
}

bool UpdateInstallGate::postpone(bool isBusy, Action resume) {
    if (!isBusy) {
        installing_ = true;
        changed();
        return false;
    }
    revision_ = Uuid::random();
    pending_ = std::move(resume);
    deferred_ = true;
    changed();
    return true;
}

void UpdateInstallGate::activityChanged(BusyTest isBusy) {
    if (!deferred_) return;
    // Posted, not run here, so the change that triggered the call has settled first.
    executor_.post([weak = weak_from_this(), startedUnder = revision_, isBusy = std::move(isBusy)] {
        if (const std::shared_ptr<UpdateInstallGate> gate = weak.lock())
            gate->resumeIfStill(startedUnder, isBusy);
    });
}

void UpdateInstallGate::resumeIfStill(const Uuid& startedUnder, const BusyTest& isBusy) {
    // A newer postpone, reset or resume has happened since the check was scheduled.
    if (revision_ != startedUnder) return;
    // A missing test counts as busy: never relaunch on a guess.
    if (!isBusy || isBusy()) return;
    // The busy test may have changed the gate.
    if (revision_ != startedUnder || !pending_) return;
    Action resume = std::move(pending_);
    pending_ = nullptr;
    deferred_ = false;
    installing_ = true;
    revision_ = Uuid::random();
    // Installing is visible before the relaunch begins.
    changed();
    resume();
}

void UpdateInstallGate::reset() {
    revision_ = Uuid::random();
    pending_ = nullptr;
    deferred_ = false;
    installing_ = false;
    changed();
}

void UpdateInstallGate::installationWillBegin() {
    installing_ = true;
    changed();
}

} // namespace vell
