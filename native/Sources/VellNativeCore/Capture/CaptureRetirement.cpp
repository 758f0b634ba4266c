#include "Capture/CaptureRetirement.hpp"

namespace vell {
namespace {

// Waiters share this task; a failing stop counts as a stop without audio.
Task<std::optional<PCM16Audio>> runStop(CaptureRetirement::Stop stop) {
    try {
        std::optional<PCM16Audio> audio = co_await stop();
        co_return audio;
    } catch (...) {
    }
    co_return std::nullopt;
}

} // namespace

Task<void> CaptureRetirement::finish(Uuid owner, Stop stop, std::function<bool()> isCurrent,
                                     std::function<void(PCM16Audio)> consume) {
    Uuid identity;
    Task<std::optional<PCM16Audio>> task;
    if (pending_ && pending_->owner == owner) {
        identity = pending_->id;
        task = pending_->task;
    } else {
        // An earlier owner's stop is forgotten here; it runs on but nobody consumes it.
        identity = Uuid::random();
        task = runStop(std::move(stop));
        Executor& executor = co_await currentExecutor();
        spawn(executor, task);
        pending_ = Pending{identity, owner, task};
    }

    // Awaiting a task started elsewhere: cancelling this caller never stops the recorder.
    std::optional<PCM16Audio> audio = co_await task;

    if (!isCurrent()) {
        co_return;
    }
    if (!pending_ || pending_->id != identity) {
        co_return; // consumed by another caller, invalidated, or replaced by a newer owner
    }
    pending_.reset();
    if (audio) {
        consume(std::move(*audio));
    }
}

} // namespace vell
