#pragma once

#include "Base/Async/SerialQueue.hpp"
#include "Base/Async/TimerService.hpp"
#include "Capture/AudioInputDevice.hpp"
#include "VellNativeAudioWorker/NativeAudioDeviceCatalog.hpp"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"
#include "VellPlatform/PulseAudio/PulseSourceFormat.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The "--watch-devices" mode: writes the input-device list as one snapshot line at start, 300 ms
// after the last of a burst of device changes, and at a 5 s heartbeat, until a line cannot be
// written.
//
// Every change the server reports is filtered down to what matters to a device list: a source
// added or removed, the default source renamed, a known source's rate, channel count or layout
// changed, a Bluetooth card gaining or losing its input. Each counted change raises the revision
// at once and re-arms the debounced publish; a publish that is not forced raises it only when the
// list differs from the last one written.
//
// All state lives on `queue`. The server's events (its own thread) and the timers only post
// there. Writing fails: `exit(0)` is called on the queue (the worker passes _exit, so the queue
// is never destroyed on its own thread). Destroying the watch stops everything it scheduled.
class DeviceWatch {
  public:
    static constexpr double debounceSeconds = 0.3;
    static constexpr double heartbeatSeconds = 5.0;
    static constexpr double writeSeconds = 1.0;

    using Exit = std::function<void(int status)>;

    // `now` is the clock of `timers` (uptime in the worker). Everything passed must outlive the
    // watch.
    DeviceWatch(NativeAudioDeviceCatalog& catalog, PulseConnection& connection, int output,
                TimerService& timers, std::function<double()> now, Exit exit);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Subscribes, writes the first line and starts the heartbeat; returns once the first line is
    // written (or skipped). Call once.
    void start();

    // The revision, read on the queue after everything posted before this call.
    std::uint64_t revision();

  private:
    struct Gate;

    void post(std::function<void()> job);
    void onEvent(PulseConnection::Event event);
    void schedule();
    void publish(bool force);
    void remember(const PulseDeviceState& records);
    void armHeartbeat();

    NativeAudioDeviceCatalog& catalog_;
    PulseConnection& connection_;
    int output_;
    TimerService& timers_;
    std::function<double()> now_;
    Exit exit_;
    std::shared_ptr<Gate> gate_;

    // On the queue only.
    std::optional<std::vector<AudioInputDevice>> previous_;
    std::uint64_t revision_ = 0;
    std::optional<TimerService::TimerId> pending_;
    std::uint64_t pendingGeneration_ = 0;
    std::optional<TimerService::TimerId> heartbeat_;
    double nextHeartbeat_ = 0;
    std::map<std::uint32_t, PulseSourceFormat> knownSources_;
    std::optional<std::string> knownDefault_;
    // Bluetooth cards that have an input in some profile: whether the active one has it.
    std::map<std::uint32_t, bool> knownCards_;

    // Last, so it is destroyed first: jobs still queued run while everything above exists.
    SerialQueue queue_;
};

} // namespace vell
