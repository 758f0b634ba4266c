/*
 * Supervises a child process that streams device lists. A thread starts the process, reads one
 * snapshot per line, hands each to the cache and calls onChange_ for news. When a read fails it
 * kills the process, lets the cache refresh itself, pauses and starts over. stop() has to break
 * into a blocked pipe read, through State, and into a pause, through the condition variable,
 * before it can join.
 */
#include "Recording/NativeAudioDeviceObserver.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Clock.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Support/VellSupportLog.hpp"

#include <algorithm>
#include <chrono>

namespace vell {

bool NativeAudioDeviceObserver::State::attach(std::shared_ptr<ChildProcess> process) {
    std::lock_guard lock(lock_);
    // Test and store share one lock, so a process is either refused here or visible to cancel();
    // none slips between.
    if (cancelled_) return false;
    process_ = std::move(process);
    return true;
}

void NativeAudioDeviceObserver::State::cancel() {
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(lock_);
        cancelled_ = true;
        process = std::move(process_);
        process_.reset();
    }
    // Killed outside the lock; the local pointer keeps the object alive meanwhile.
    if (process) WorkerPipeIO::terminate(*process);
}

bool NativeAudioDeviceObserver::State::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

double NativeAudioDeviceObserver::nextPause(double previous, bool deliveredSnapshot) noexcept {
    if (deliveredSnapshot || previous <= 0) return firstPauseSeconds;
    // Failures in a row give 1, 2, 4, 8, 16, 32 and then 60, since 64 is capped.
    return std::min(previous * 2, maximumPauseSeconds);
}

// The cache is held by reference and must outlive the observer. The thread starts within the
// initializers, so onChange may run before the constructor returns.
NativeAudioDeviceObserver::NativeAudioDeviceObserver(AudioDeviceSnapshotCache& cache,
                                                     std::function<void()> onChange,
                                                     std::shared_ptr<VellSupportLog> supportLog,
                                                     AudioDeviceSnapshotCache::WorkerLookup worker)
    : cache_(cache), onChange_(std::move(onChange)), supportLog_(std::move(supportLog)),
      worker_(worker ? std::move(worker)
                     : AudioDeviceSnapshotCache::WorkerLookup(&NativeMicrophoneRecorder::executableURL)),
      thread_([this](std::stop_token token) { watch(std::move(token)); }) {}

// The jthread's own destructor would request the stop and join, but not kill the process, leaving
// a blocked read to run out its time.
NativeAudioDeviceObserver::~NativeAudioDeviceObserver() {
    stop();
}

void NativeAudioDeviceObserver::stop() {
    // Requested before the kill, so that when the read fails the loop already sees the stop and
    // neither logs nor pauses.
    thread_.request_stop();
    state_->cancel();
    { std::lock_guard lock(pauseLock_); }
    pauseChanged_.notify_all();
    // Must not be reached from onChange, which runs on the very thread joined here.
    if (thread_.joinable()) thread_.join();
}

bool NativeAudioDeviceObserver::pause(std::stop_token token, double seconds) {
    const double until = continuousNow() + seconds;
    std::unique_lock lock(pauseLock_);
    while (!token.stop_requested()) {
        // Measured anew for each slice: 2.5 s is waited as 1, 1 and 0.5, and a long system sleep
        // during a slice ends the pause at the next check.
        const double left = until - continuousNow();
        if (left <= 0) return true;
        // Short slices: the wait itself runs on the uptime clock, which stops during sleep.
        pauseChanged_.wait_for(lock, token, std::chrono::duration<double>(std::min(left, 1.0)),
                               [] { return false; });
    }
    return false;
}

void NativeAudioDeviceObserver::watch(std::stop_token token) {
    std::vector<AudioInputDevice> lastReported;
    double pauseSeconds = 0;
    while (!token.stop_requested()) {
        const std::optional<std::filesystem::path> worker = worker_();
        if (!worker) return;
        bool failed = false, delivered = false;
        std::shared_ptr<ChildProcess> watcher;
        try {
            watcher = std::make_shared<ChildProcess>(
                ChildProcess::Options{worker->string(), {"--watch-devices"}, std::nullopt, false, true, {}});
        } catch (const std::exception&) {
            failed = true;
        }
        if (watcher) {
            if (!state_->attach(watcher)) {
                // The stop came first and cancel() never saw this process, so it is ended here.
                WorkerPipeIO::terminate(*watcher);
                return;
            }
            WorkerPipeIO::configure(watcher->standardOutput());
            WorkerLineReader reader(watcher->standardOutput());
            // A new epoch for each process lets its first snapshot replace the cached list even if
            // its revisions start lower than its predecessor's.
            const Uuid epoch = Uuid::random();
            std::optional<std::uint64_t> previousRevision;
            while (!token.stop_requested()) {
                std::optional<AudioDeviceSnapshot> snapshot;
                try {
                    // Silence for 12 s counts as a failure, so a watcher has to repeat its
                    // snapshot even when nothing changes; the repeats also keep the cache fresh.
                    snapshot = AudioDeviceSnapshot::decode(reader.readLine(
                        uptimeNow() + readSeconds,
                        static_cast<std::int64_t>(AudioDeviceSnapshotCache::maximumLineBytes)));
                    if (snapshot->protocolVersion != AudioDeviceSnapshot::version)
                        throw NativeMicrophoneRecorder::RecorderError(
                            NativeMicrophoneRecorder::RecorderErrorCase::invalidWorkerResponse);
                } catch (const std::exception&) {
                    failed = true;
                    break;
                }
                cache_.acceptWatched(*snapshot, epoch);
                // The first snapshot of each watcher is reported even if the devices are the same,
                // because previousRevision starts empty.
                const bool unchanged = previousRevision && *previousRevision == snapshot->revision &&
                                       snapshot->devices == lastReported;
                if (!unchanged) {
                    lastReported = snapshot->devices;
                    if (onChange_) onChange_();
                }
                previousRevision = snapshot->revision;
                delivered = true;
            }
        }
        if (failed && !token.stop_requested() && supportLog_)
            supportLog_->record("device_watch_failed", "notice", {{"reason", "discovery_unavailable"}});
        if (watcher) WorkerPipeIO::terminate(*watcher);
        if (token.stop_requested()) return;

        // A one-shot listing covers the gap until the next watcher's first snapshot.
        ManualExecutor executor;
        // The coroutine's steps run on this thread through the local executor, with 2 ms naps
        // while none is ready. Unforced, it starts no listing if the list is still fresh.
        Task<bool> refresh = cache_.refresh(2, false);
        refresh.start(executor);
        while (!refresh.isDone())
            if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        executor.runUntilIdle();
        // Compared whatever the refresh answered, so a list that reached the cache another way is
        // reported too.
        if (const auto devices = cache_.snapshot(); devices != lastReported) {
            lastReported = devices;
            if (onChange_) onChange_();
        }
        pauseSeconds = nextPause(pauseSeconds, delivered);
        if (!pause(token, pauseSeconds)) return;
    }
}

} // namespace vell
