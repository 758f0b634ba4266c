/*
 * Runs one thread per source that wakes at each interval, reads the memory pressure level and
 * calls the subscribed handlers: level subscribers first, then critical ones. Subscribers and call
 * progress sit in a State shared by source and thread, guarded by one mutex that is released while
 * the level is read and while a handler runs. A Subscription refers to the State weakly by id;
 * ending it removes the entry and then waits for a call of that handler still in progress on the
 * source's thread.
 */
#include "Base/MemoryPressureSource.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vell {

struct MemoryPressureSource::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // Ids start at 1, leaving 0 for an empty Subscription, for no call in progress and for the
    // start of each walk over the maps.
    std::uint64_t nextId = 1;
    // The subscription whose handler is being called (0: none), on the source's thread: an ending
    // subscription waits for that call, since its handler may use what the subscriber owns.
    std::uint64_t calling = 0;
    // Written under the mutex before the first handler can run; reset() compares it to recognise a
    // call from inside a handler.
    std::thread::id thread;
    std::condition_variable callEnded;
    // Both kinds share one id space, so one Subscription type ends either.
    std::map<std::uint64_t, std::shared_ptr<Handler>> handlers;
    struct LevelSubscriber {
        std::shared_ptr<LevelHandler> handler;
        // Empty until the first reading, so that reading differs from it and is reported.
        std::optional<MemoryPressureLevel> last;
    };
    std::map<std::uint64_t, LevelSubscriber> levelHandlers;
};

MemoryPressureSource::MemoryPressureSource(std::string pressurePath, std::string meminfoPath,
                                           std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
    // The lambda holds its own share of the State and the paths, and never touches `this`.
    thread_ = std::thread([state = state_, pressurePath = std::move(pressurePath),
                           meminfoPath = std::move(meminfoPath), interval] {
        std::unique_lock lock(state->mutex);
        state->thread = std::this_thread::get_id();
        for (;;) {
            // Returns true as soon as stopping is set, without waiting out the interval. A timeout
            // gives false and leads to a reading, so the first one comes one interval after
            // construction.
            if (state->changed.wait_for(lock, interval, [&] { return state->stopping; })) return;
            if (state->handlers.empty() && state->levelHandlers.empty()) continue;
            // The lock is not held while the files are read, so subscribing and unsubscribing need
            // not wait for them.
            lock.unlock();
            const auto level = SystemMemoryPressure::read(pressurePath, meminfoPath);
            lock.lock();
            if (!level) continue;
            // Walks by id, not by iterator, because the map can change while the lock is released.
            // With ids 1 and 3, the search after 1 finds 3 even if 1 has been erased meanwhile.
            for (std::uint64_t id = 0;;) {
                auto next = state->levelHandlers.upper_bound(id);
                if (next == state->levelHandlers.end() || state->stopping) break;
                id = next->first;
                if (next->second.last == level) continue;
                // Stored before unlocking: once the handler runs, its entry may be gone and `next`
                // invalid.
                next->second.last = level;
                // This share keeps the function alive while it runs, even if the handler ends its
                // own subscription.
                auto handler = next->second.handler;
                // Set before the lock is released, so an unsubscriber that gets the lock during
                // the call sees it and waits.
                state->calling = id;
                lock.unlock();
                (*handler)(*level);
                // Released while unlocked, since destroying what the handler captured may take the
                // mutex, and before the call is marked as ended, so a waiting unsubscriber returns
                // only after this share is gone.
                handler.reset();
                lock.lock();
                state->calling = 0;
                // Wakes all waiters, as each checks for its own id.
                state->callEnded.notify_all();
            }
            if (level != MemoryPressureLevel::critical) continue;
            for (std::uint64_t id = 0;;) {
                // One handler at a time, looked up again each time, so that an unsubscribed
                // handler is never started.
                auto next = state->handlers.upper_bound(id);
                // Stopping is checked between handlers, so destruction waits for at most the one
                // now running.
                if (next == state->handlers.end() || state->stopping) break;
                id = next->first;
                auto handler = next->second;
                // The same order as for level handlers: mark, unlock, call, release, lock, clear,
                // notify.
                state->calling = id;
                lock.unlock();
                (*handler)();
                handler.reset();
                lock.lock();
                state->calling = 0;
                state->callEnded.notify_all();
            }
        }
    });
}

MemoryPressureSource::~MemoryPressureSource() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex so that the change cannot fall between the thread's check of the
        // flag and its going to sleep, which would delay the join by up to an interval.
        state_->stopping = true;
    }
    state_->changed.notify_all();
    thread_.join();
}

MemoryPressureSource& MemoryPressureSource::system() {
    static auto* source = new MemoryPressureSource(
        SystemMemoryPressure::kPressurePath, SystemMemoryPressure::kMeminfoPath, std::chrono::seconds(1));
    return *source;
}

MemoryPressureSource::Subscription MemoryPressureSource::onCritical(Handler handler) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextId++;
    // Held by shared_ptr so the thread can keep the function after the entry is erased.
    state_->handlers.emplace(id, std::make_shared<Handler>(std::move(handler)));
    return Subscription(state_, id);
}

MemoryPressureSource::Subscription MemoryPressureSource::onLevelChange(LevelHandler handler) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->nextId++;
    state_->levelHandlers.emplace(
        id, State::LevelSubscriber{std::make_shared<LevelHandler>(std::move(handler)), std::nullopt});
    return Subscription(state_, id);
}

// The moved-from subscription keeps id 0 and no State, so its destructor ends nothing.
MemoryPressureSource::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

MemoryPressureSource::Subscription&
MemoryPressureSource::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription held so far is ended first, which may wait for its running handler.
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

MemoryPressureSource::Subscription::~Subscription() {
    reset();
}

void MemoryPressureSource::Subscription::reset() noexcept {
    // Fails for an empty subscription, or once the source and its thread have released the State;
    // there is then nothing to remove.
    if (auto state = state_.lock()) {
        std::shared_ptr<Handler> removed;
        std::shared_ptr<LevelHandler> removedLevel;
        {
            std::unique_lock lock(state->mutex);
            auto found = state->handlers.find(id_);
            if (found != state->handlers.end()) {
                removed = std::move(found->second);
                // Erased before the wait below, so no new call of this handler can start while the
                // wait releases the lock.
                state->handlers.erase(found);
            }
            auto foundLevel = state->levelHandlers.find(id_);
            if (foundLevel != state->levelHandlers.end()) {
                removedLevel = std::move(foundLevel->second.handler);
                state->levelHandlers.erase(foundLevel);
            }
            // Ended from its own handler (the source's thread): that call is this caller.
            if (std::this_thread::get_id() != state->thread)
                state->callEnded.wait(lock, [&] { return state->calling != id_; });
        }
        // `removed` is released outside the lock: the handler may own things whose destruction
        // subscribes or unsubscribes.
    }
    state_.reset();
    id_ = 0;
}

} // namespace vell
