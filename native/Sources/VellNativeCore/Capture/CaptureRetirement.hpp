#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Speech/PCM16Audio.hpp"

#include <functional>
#include <optional>

namespace vell {

// Stops one capture once however many paths ask (shortcut, route recovery, safety stop, cancel)
// and hands its audio to the consumer at most once, and only while the asking dictation is still
// current. Confined to one executor (the main thread): no lock, state changes between awaits.
class CaptureRetirement {
  public:
    // Stops the recorder; yields its audio, or none (also on failure).
    using Stop = std::function<Task<std::optional<PCM16Audio>>()>;

    // The first call for an owner starts the stop in a task of its own; later calls for the same
    // owner wait for that same stop. A caller that is no longer current when the stop ends leaves
    // it recorded, so a later call for that owner gets the same audio without stopping again.
    Task<void> finish(Uuid owner, Stop stop, std::function<bool()> isCurrent,
                      std::function<void(PCM16Audio)> consume);

    // Forgets the pending stop: its waiting callers consume nothing; the stop itself runs on.
    void invalidate() noexcept { pending_.reset(); }

  private:
    struct Pending {
        Uuid id;
        Uuid owner;
        Task<std::optional<PCM16Audio>> task;
    };
    std::optional<Pending> pending_;
};

} // namespace vell
