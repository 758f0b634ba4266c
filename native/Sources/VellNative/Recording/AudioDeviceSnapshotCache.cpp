/*
 * Keeps one device list that two sources write: one-shot worker listings through accept() and a
 * watcher's snapshots through acceptWatched(). Both stamp the list's age and raise one shared
 * revision under lock_, so a listing that noted the revision when it began loses to whatever
 * changed the cache meanwhile. refresh() is a coroutine that starts a listing thread, or joins one
 * already running, and polls for its outcome. bestInputDevice() works on a copy and starts
 * nothing.
 */
#include "Recording/AudioDeviceSnapshotCache.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Capture/MicrophoneRoute.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"

#include <algorithm>

namespace vell {

AudioDeviceSnapshotCache::AudioDeviceSnapshotCache(Now now, WorkerLookup worker)
    : now_(now ? std::move(now) : Now(&uptimeNow)),
      worker_(worker ? std::move(worker) : WorkerLookup(&NativeMicrophoneRecorder::executableURL)) {}

AudioDeviceSnapshotCache::~AudioDeviceSnapshotCache() {
    {
        // The lock must be released before the join: the listing thread needs it to see closing_
        // between read slices and to record its end.
        std::lock_guard lock(lock_);
        closing_ = true;
    }
    if (lister_.joinable()) lister_.join();
}

std::vector<AudioInputDevice> AudioDeviceSnapshotCache::snapshot() const {
    std::lock_guard lock(lock_);
    return snapshot_;
}

bool AudioDeviceSnapshotCache::isFreshLocked() const {
    if (!updatedAt_) return false;
    // now_ runs with lock_ held, so a clock passed in must not call back into the cache.
    const double age = now_() - *updatedAt_;
    // A list stamped at 100 is fresh at 111 and stale at 112. A negative age, from a clock that
    // went back, counts as stale.
    return age >= 0 && age < freshSeconds;
}

bool AudioDeviceSnapshotCache::isFresh() const {
    std::lock_guard lock(lock_);
    return isFreshLocked();
}

std::uint64_t AudioDeviceSnapshotCache::revision() const {
    std::lock_guard lock(lock_);
    return revision_;
}

bool AudioDeviceSnapshotCache::accept(std::vector<AudioInputDevice> devices,
                                      std::optional<std::uint64_t> replacing) {
    std::lock_guard lock(lock_);
    // A listing that noted revision 4 is refused once invalidate() or another list has made it 5.
    if (replacing && *replacing != revision_) return false;
    snapshot_ = std::move(devices);
    updatedAt_ = now_();
    ++revision_;
    return true;
}

bool AudioDeviceSnapshotCache::acceptWatched(const AudioDeviceSnapshot& snapshot, Uuid epoch) {
    std::lock_guard lock(lock_);
    // Revisions compare only within one epoch; another epoch's snapshot is taken whatever its
    // number. With 7 held, 8 replaces the list, while 7 with the same devices only renews the age,
    // even after invalidate(), and leaves revision_ alone.
    if (watcherEpoch_ == epoch && watcherRevision_ && snapshot.revision <= *watcherRevision_) {
        if (snapshot.revision == *watcherRevision_ && snapshot.devices == snapshot_) updatedAt_ = now_();
        return false;
    }
    watcherEpoch_ = epoch;
    watcherRevision_ = snapshot.revision;
    snapshot_ = snapshot.devices;
    updatedAt_ = now_();
    ++revision_;
    return true;
}

void AudioDeviceSnapshotCache::invalidate() {
    std::lock_guard lock(lock_);
    // The devices stay, so snapshot() still returns the old list; only its freshness is lost.
    updatedAt_.reset();
    ++revision_;
}

std::optional<std::vector<AudioInputDevice>> AudioDeviceSnapshotCache::list(double deadline,
                                                                            std::uint64_t noted) const {
    // Reads in slices this long, so that a listing nobody can use any more ends soon.
    constexpr double sliceSeconds = 0.1;
    const std::optional<std::filesystem::path> worker = worker_();
    if (!worker) return std::nullopt;
    std::optional<ChildProcess> lister;
    try {
        lister.emplace(ChildProcess::Options{worker->string(), {"--devices"}, std::nullopt, false, true, {}});
        WorkerPipeIO::configure(lister->standardOutput());
        WorkerLineReader reader(lister->standardOutput());
        std::string line;
        for (;;) {
            bool usable = false;
            {
                std::lock_guard lock(lock_);
                usable = !closing_ && revision_ == noted;
            }
            if (!usable) {
                WorkerPipeIO::terminate(*lister);
                return std::nullopt;
            }
            try {
                // The slice never passes the deadline: with 0.05 s left, the read gets 0.05 s
                // instead of 0.1 s.
                line = reader.readLine(std::min(uptimeNow() + sliceSeconds, deadline),
                                       static_cast<std::int64_t>(maximumLineBytes));
                break;
            } catch (const WorkerPipeIO::Failure& failure) {
                // A slice that merely ran out goes round to the usability check again; other
                // failures, or the deadline, leave through the outer catch, which ends the worker.
                if (failure.errorCase() != WorkerPipeIO::FailureCase::timedOut || uptimeNow() >= deadline)
                    throw;
            }
        }
        auto devices = AudioInputDevice::decodeList(line);
        WorkerPipeIO::terminate(*lister);
        return devices;
    } catch (const std::exception&) {
        if (lister) WorkerPipeIO::terminate(*lister);
        return std::nullopt;
    }
}

Task<bool> AudioDeviceSnapshotCache::refresh(double timeout, bool force) {
    if (!force && isFresh()) co_return true;
    // A time-out of 5 becomes 2 and a negative one 0. Even with 0 a listing is started, for later
    // callers to use.
    const double deadline = uptimeNow() + std::clamp(timeout, 0.0, maximumRefreshSeconds);
    std::shared_ptr<Listing> mine;
    {
        std::lock_guard lock(lock_);
        if (!refreshing_) {
            // The last listing's thread cleared `refreshing_` in its last step under this lock.
            if (lister_.joinable()) lister_.join();
            try {
                auto listing = std::make_shared<Listing>();
                // The revision is noted under the same lock that admits the listing. A 2 s refresh
                // gives the thread up to 8 s in total.
                lister_ =
                    std::thread([this, listing, noted = revision_, until = deadline + heldListingSeconds] {
                        std::optional<std::vector<AudioInputDevice>> devices = list(until, noted);
                        // accept() takes lock_ itself, so it has to return before the lock below
                        // is taken; the mutex is not recursive.
                        const bool accepted = devices && accept(std::move(*devices), noted);
                        std::lock_guard ending(lock_);
                        listing->done = true;
                        listing->accepted = accepted;
                        refreshing_ = false;
                    });
                mine = std::move(listing);
                // The thread clears this flag under lock_, which is still held here, so even a
                // listing that fails at once cannot clear it before it is set.
                refreshing_ = true;
            } catch (const std::exception&) {
                // No thread for a listing: as a failed one.
                mine = std::make_shared<Listing>();
                mine->done = true;
            }
        }
    }
    // Wait for this call's listing, or for another one running, on the continuous clock so a sleep
    // does not stretch it. At the deadline this call's listing goes on for later refreshes.
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (mine && mine->done) co_return mine->accepted;
            // A caller that only joined another's listing has no result of its own: unforced it
            // answers by freshness, forced it answers false.
            if (!mine && !refreshing_) co_return force ? false : isFreshLocked();
        }
        if (uptimeNow() >= deadline) co_return false;
        try {
            co_await sleep(SystemTimerService::continuous(), pollSeconds);
        } catch (...) {
            // An interrupted wait counts as a failed refresh; the listing thread carries on.
            co_return false;
        }
    }
}

namespace application::NativeAudioDeviceCatalog {

AudioDeviceSnapshotCache& cache() {
    // Never deleting the object keeps its destructor, which joins a thread, out of program exit.
    static auto* shared = new AudioDeviceSnapshotCache();
    return *shared;
}

std::optional<AudioInputDevice> bestInputDevice(const AudioDeviceSnapshotCache& cache,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& uid,
                                                const std::set<std::uint32_t>& excluding) {
    // One copy serves both the choice and the lookup below, so the chosen identifier is matched
    // against the list it came from, even if the cache changes meanwhile.
    const std::vector<AudioInputDevice> devices = cache.snapshot();
    std::vector<MicrophoneRoute> routes;
    for (const AudioInputDevice& device : devices)
        routes.push_back(device.route());
    const auto chosen = MicrophoneRoute::select(routes, name, uid, excluding);
    if (!chosen) return std::nullopt;
    for (const AudioInputDevice& device : devices)
        if (device.audioDeviceID == chosen->id) return device;
    return std::nullopt;
}

} // namespace application::NativeAudioDeviceCatalog

} // namespace vell
