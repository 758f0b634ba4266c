#pragma once

#include "Base/Uuid.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vell {

class ChildProcess;

// Keeps the speech model and the writing-cleanup model from being loaded at once. Speech wins: a
// recognition worker session claims the speech slot and gets the registered cleanup process
// back, to kill before its model loads; the cleanup client may start its model only while the
// slot is free, and registers its process so that a later claim finds it.
//
// Threads: any thread. One mutex is held for the whole of every operation, including the speech
// owner's finished test, which takes the session's own lock: the coordinator's lock always comes
// first. Nothing here kills or waits for a process.
class NativeModelMemoryCoordinator {
  public:
    using FinishedTest = std::function<bool()>;

    NativeModelMemoryCoordinator() = default;
    NativeModelMemoryCoordinator(const NativeModelMemoryCoordinator&) = delete;
    NativeModelMemoryCoordinator& operator=(const NativeModelMemoryCoordinator&) = delete;

    // The one coordinator of the application.
    static NativeModelMemoryCoordinator& shared();

    // True when no speech owner holds the slot (an owner whose worker is gone no longer does).
    bool allowsOptionalModel();

    // Takes the slot for `owner` (again, when it already holds it, with the new test) and returns
    // the registered cleanup process as it stands, running or not. Throws
    // RecognitionWorkerFailure::busy when another owner holds the slot.
    std::shared_ptr<ChildProcess> claimSpeech(const Uuid& owner, FinishedTest isFinished);

    // Frees the slot when `owner` holds it.
    void releaseSpeech(const Uuid& owner);

    // Registers the cleanup worker's process: refused while a speech owner holds the slot or while
    // another registered process still runs.
    bool registerOptional(std::shared_ptr<ChildProcess> process);

  private:
    // Under the mutex: forgets an owner whose test answers that its worker is gone.
    void dropFinishedOwner();

    std::mutex lock_;
    std::optional<Uuid> speechOwner_;
    std::shared_ptr<ChildProcess> optionalProcess_;
    FinishedTest speechFinished_;
};

} // namespace vell
