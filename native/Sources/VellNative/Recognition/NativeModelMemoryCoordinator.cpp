/*
 * Decides under one mutex whether the speech model or the cleanup model may be loaded. Claims,
 * registrations and the free-slot question first ask the current owner's test whether its worker
 * is gone, so an owner that never released the slot does not block it for good. A claim hands back
 * the cleanup process, and stopping it is left to the claimer.
 */
#include "Recognition/NativeModelMemoryCoordinator.hpp"

#include "Base/ChildProcess.hpp"
#include "Recognition/RecognitionWorkerFailure.hpp"

namespace vell {

NativeModelMemoryCoordinator& NativeModelMemoryCoordinator::shared() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static auto* coordinator = new NativeModelMemoryCoordinator();
    return *coordinator;
}

void NativeModelMemoryCoordinator::dropFinishedOwner() {
    if (speechFinished_ && speechFinished_()) {
        speechOwner_.reset();
        speechFinished_ = nullptr;
    }
}

bool NativeModelMemoryCoordinator::allowsOptionalModel() {
    std::lock_guard guard(lock_);
    dropFinishedOwner();
    return !speechOwner_;
}

std::shared_ptr<ChildProcess> NativeModelMemoryCoordinator::claimSpeech(const Uuid& owner,
                                                                        FinishedTest isFinished) {
    std::lock_guard guard(lock_);
    dropFinishedOwner();
    if (speechOwner_ && *speechOwner_ != owner)
        throw RecognitionWorkerFailure(RecognitionWorkerFailure::Case::busy);
    speechOwner_ = owner;
    speechFinished_ = std::move(isFinished);
    return optionalProcess_;
}

void NativeModelMemoryCoordinator::releaseSpeech(const Uuid& owner) {
    std::lock_guard guard(lock_);
    // A late release by an earlier owner changes nothing, because the ids differ.
    if (speechOwner_ == owner) {
        speechOwner_.reset();
        speechFinished_ = nullptr;
    }
}

bool NativeModelMemoryCoordinator::registerOptional(std::shared_ptr<ChildProcess> process) {
    std::lock_guard guard(lock_);
    dropFinishedOwner();
    if (speechOwner_) return false;
    // The same process may register again while it runs, and a stopped one gives way to the
    // newcomer.
    if (!optionalProcess_ || optionalProcess_ == process || !optionalProcess_->isRunning()) {
        optionalProcess_ = std::move(process);
        return true;
    }
    return false;
}

} // namespace vell
