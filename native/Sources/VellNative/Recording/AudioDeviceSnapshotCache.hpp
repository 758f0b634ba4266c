#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Capture/AudioDeviceSnapshot.hpp"
#include "Capture/AudioInputDevice.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vell {

// The application's picture of the input devices: the last known list with its age and a
// revision counter. Filled by one-shot listings ("--devices" of the audio worker, run by
// refresh()) and by the device watcher's snapshots (acceptWatched()). Fresh while a list was
// confirmed less than 12 s ago on `now`.
//
// Any thread may call it; one lock guards the fields and is never held while a listing runs.
// Only one listing runs at a time: other refreshes wait for it by polling every 10 ms. A listing
// outlives the refresh that began it by up to `heldListingSeconds`: on a busy machine a freshly
// started worker can take longer to list than one refresh waits, and the next refresh then waits
// for that worker instead of starting another that pays the same start-up. A listing whose list
// could no longer be accepted (an invalidation, a watcher's snapshot) ends at once.
class AudioDeviceSnapshotCache {
  public:
    static constexpr double freshSeconds = 12.0;
    static constexpr double maximumRefreshSeconds = 2.0;
    static constexpr double heldListingSeconds = 6.0;
    static constexpr double pollSeconds = 0.01;
    static constexpr std::size_t maximumLineBytes = 262'144;

    using Now = std::function<double()>;
    using WorkerLookup = std::function<std::optional<std::filesystem::path>()>;

    // `now` is the clock of the list's age (uptime); `worker` finds the audio worker (default: the
    // recorder's lookup).
    explicit AudioDeviceSnapshotCache(Now now = {}, WorkerLookup worker = {});
    // Ends a listing still running and waits for its thread.
    ~AudioDeviceSnapshotCache();
    AudioDeviceSnapshotCache(const AudioDeviceSnapshotCache&) = delete;
    AudioDeviceSnapshotCache& operator=(const AudioDeviceSnapshotCache&) = delete;

    std::vector<AudioInputDevice> snapshot() const;
    // Stores the devices when `replacing` is none or still the revision; true when stored.
    bool accept(std::vector<AudioInputDevice> devices, std::optional<std::uint64_t> replacing);
    // A watcher's snapshot: a new watcher or a newer revision replaces the list (true); the same
    // revision with the same devices only renews the freshness.
    bool acceptWatched(const AudioDeviceSnapshot& snapshot, Uuid epoch);
    // Makes the cache current: true when it is fresh (unforced) or a new list was accepted. The
    // time-out is clamped to 0...2 s; a listing still running then goes on for later refreshes.
    // Never throws.
    Task<bool> refresh(double timeout, bool force);
    // Stale at once; a listing already running is not accepted.
    void invalidate();

    bool isFresh() const;
    std::uint64_t revision() const;

  private:
    // What the refresh that began a listing waits for.
    struct Listing {
        bool done = false;
        bool accepted = false;
    };

    bool isFreshLocked() const;
    // The blocking listing, read until `deadline` while its list could still replace `noted`:
    // the devices, or none on any failure.
    std::optional<std::vector<AudioInputDevice>> list(double deadline, std::uint64_t noted) const;

    Now now_;
    WorkerLookup worker_;
    mutable std::mutex lock_;
    std::vector<AudioInputDevice> snapshot_;
    bool refreshing_ = false;
    bool closing_ = false;
    // The running or last listing; only the refresh that set `refreshing_` and the destructor touch it.
    std::thread lister_;
    std::optional<double> updatedAt_;
    std::uint64_t revision_ = 0;
    std::optional<Uuid> watcherEpoch_;
    std::optional<std::uint64_t> watcherRevision_;
};

// The application's side of the input devices. (The audio worker has a catalog of the same name;
// this one lives in its own namespace so both can be linked into one program.)
namespace application::NativeAudioDeviceCatalog {

// The one cache of the application, on the uptime clock; made on first use, never destroyed.
AudioDeviceSnapshotCache& cache();

// The cached device MicrophoneRoute::select chooses with the user's preferred input and the
// identifiers that failed during this dictation; never refreshes.
std::optional<AudioInputDevice> bestInputDevice(const AudioDeviceSnapshotCache& cache,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& uid,
                                                const std::set<std::uint32_t>& excluding);

} // namespace application::NativeAudioDeviceCatalog

} // namespace vell
