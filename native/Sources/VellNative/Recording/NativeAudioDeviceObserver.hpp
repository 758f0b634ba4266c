#pragma once

#include "Base/ChildProcess.hpp"
#include "Recording/AudioDeviceSnapshotCache.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vell {

class VellSupportLog;

// Runs the audio worker's device watch ("--watch-devices") for as long as it lives, feeds its
// snapshots into the cache and calls onChange when the device list changes. A watcher that fails
// is logged once, killed, followed by a one-shot refresh (reporting a difference) and a pause,
// then replaced. The pause starts at 1 s and doubles after every watcher that ended without a
// snapshot, up to 60 s; a watcher that delivered one resets it. A missing worker ends the
// observer for good.
//
// The loop runs on a thread of its own and calls onChange there. The running watcher process
// sits in State, shared with the destructor: a watcher started after the stop is refused by
// attach(), and cancel() kills the one that runs, so the stop never waits out a read.
class NativeAudioDeviceObserver {
  public:
    static constexpr double readSeconds = 12.0;
    static constexpr double firstPauseSeconds = 1.0;
    static constexpr double maximumPauseSeconds = 60.0;

    class State {
      public:
        // Stores the process unless cancelled; false when refused.
        bool attach(std::shared_ptr<ChildProcess> process);
        // Marks the state cancelled and kills the stored process if it runs.
        void cancel();
        bool isCancelled() const;

      private:
        mutable std::mutex lock_;
        std::shared_ptr<ChildProcess> process_;
        bool cancelled_ = false;
    };

    // The pause after a watcher ended: `previous` is the pause before (0 for none).
    static double nextPause(double previous, bool deliveredSnapshot) noexcept;

    NativeAudioDeviceObserver(AudioDeviceSnapshotCache& cache, std::function<void()> onChange,
                              std::shared_ptr<VellSupportLog> supportLog = {},
                              AudioDeviceSnapshotCache::WorkerLookup worker = {});
    ~NativeAudioDeviceObserver();
    NativeAudioDeviceObserver(const NativeAudioDeviceObserver&) = delete;
    NativeAudioDeviceObserver& operator=(const NativeAudioDeviceObserver&) = delete;

    // Ends the watching; returns once the loop has ended. Idempotent.
    void stop();

  private:
    void watch(std::stop_token token);
    // Waits `seconds` on the continuous clock; false when stopped meanwhile.
    bool pause(std::stop_token token, double seconds);

    AudioDeviceSnapshotCache& cache_;
    std::function<void()> onChange_;
    std::shared_ptr<VellSupportLog> supportLog_;
    AudioDeviceSnapshotCache::WorkerLookup worker_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex pauseLock_;
    std::condition_variable_any pauseChanged_;
    std::jthread thread_; // last: started once everything above exists
};

} // namespace vell
