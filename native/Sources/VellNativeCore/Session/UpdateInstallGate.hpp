#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Uuid.hpp"
#include "Session/DictationSessionCoordinator.hpp"

#include <functional>
#include <memory>

namespace vell {

// Keeps an update's relaunch from cutting a dictation short: while the application is busy the
// update's resume action is held, and it runs once the application is idle again. Used on the
// main thread only; the deferred check captures the gate weakly, so the gate lives in a shared_ptr.
class UpdateInstallGate : public std::enable_shared_from_this<UpdateInstallGate> {
  public:
    using Action = std::function<void()>;
    using BusyTest = std::function<bool()>;

    // `mainExecutor` is where the deferred checks run; it must outlive them. The actions given to
    // the gate run as main-loop jobs and must not throw.
    static std::shared_ptr<UpdateInstallGate> create(Executor& mainExecutor);

    UpdateInstallGate(const UpdateInstallGate&) = delete;
    UpdateInstallGate& operator=(const UpdateInstallGate&) = delete;

    // Busy while a dictation is active, a start or stop is in progress, or a cancellation runs.
    static bool isBusy(DictationSessionCoordinatorBase::Stage stage, bool transitioning,
                       bool cancelling) noexcept;

    bool deferred() const noexcept { return deferred_; }
    // New recordings are refused while this is true.
    bool installing() const noexcept { return installing_; }
    bool hasPending() const noexcept { return static_cast<bool>(pending_); }
    const Uuid& revision() const noexcept { return revision_; }

    // Called after every change of the gate's state (to refresh the update status shown).
    void setOnChange(Action onChange) { onChange_ = std::move(onChange); }

    // The update is about to relaunch. Idle: marks installing and answers false (the updater
    // relaunches by itself; `resume` is dropped). Busy: holds `resume` in place of any earlier
    // one and answers true.
    bool postpone(bool isBusy, Action resume);

    // The dictation's activity changed. While deferred, schedules a check at the end of the main
    // executor's queue (never inline) that resumes the held action if, by then, nothing newer
    // happened to the gate and `isBusy` answers false.
    void activityChanged(BusyTest isBusy);

    // The update cycle ended or failed: drops the held action without running it.
    void reset();
    void installationWillBegin();

  private:
    explicit UpdateInstallGate(Executor& mainExecutor);
    void resumeIfStill(const Uuid& startedUnder, const BusyTest& isBusy);
    void changed() const;

    Executor& executor_;
    bool deferred_ = false;
    bool installing_ = false;
    Action pending_;
    Uuid revision_;
    Action onChange_;
};

} // namespace vell
