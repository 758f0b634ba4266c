#include "VellNativeAudioWorker/DeviceWatch.hpp"

#include "Base/Clock.hpp"
#include "Capture/AudioDeviceSnapshot.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <mutex>

namespace vell {

// What the server's thread and the timers reach the watch through; emptied when the watch goes.
struct DeviceWatch::Gate {
    std::mutex mutex;
    DeviceWatch* watch = nullptr;

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex);
        if (watch) watch->queue_.dispatch(std::move(job));
    }
};

namespace {

// A Bluetooth card that may carry an input: whether its active profile has one now.
std::optional<bool> bluetoothInput(const PulseCard& card) {
    if (!card.bus || *card.bus != "bluetooth" || !card.anyProfileHasSource) return std::nullopt;
    return card.activeProfileHasSource;
}

} // namespace

DeviceWatch::DeviceWatch(NativeAudioDeviceCatalog& catalog, PulseConnection& connection, int output,
                         TimerService& timers, std::function<double()> now, Exit exit)
    : catalog_(catalog), connection_(connection), output_(output), timers_(timers), now_(std::move(now)),
      exit_(std::move(exit)), gate_(std::make_shared<Gate>()), queue_("com.vell.audio.device-watch") {
    gate_->watch = this;
}

DeviceWatch::~DeviceWatch() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->watch = nullptr;
    }
    queue_
        .submit([this] {
            if (pending_) timers_.cancel(*pending_);
            if (heartbeat_) timers_.cancel(*heartbeat_);
            pending_.reset();
            heartbeat_.reset();
        })
        .wait();
}

void DeviceWatch::post(std::function<void()> job) {
    gate_->post(std::move(job));
}

void DeviceWatch::start() {
    std::weak_ptr<Gate> gate = gate_;
    connection_.setSubscriber([gate](PulseConnection::Event event) {
        if (auto strong = gate.lock()) {
            std::lock_guard lock(strong->mutex);
            if (strong->watch) {
                DeviceWatch* watch = strong->watch;
                watch->queue_.dispatch([watch, event] { watch->onEvent(event); });
            }
        }
    });
    queue_
        .submit([this] {
            nextHeartbeat_ = now_() + heartbeatSeconds;
            publish(false);
            armHeartbeat();
        })
        .wait();
}

std::uint64_t DeviceWatch::revision() {
    return queue_.submit([this] { return revision_; }).get();
}

void DeviceWatch::armHeartbeat() {
    // Absolute times, so a late or slow publish does not push every later heartbeat back.
    const std::shared_ptr<Gate> gate = gate_;
    heartbeat_ = timers_.schedule(nextHeartbeat_ - now_(), [gate, this] {
        gate->post([this] {
            heartbeat_.reset();
            nextHeartbeat_ += heartbeatSeconds;
            publish(false);
            armHeartbeat();
        });
    });
}

void DeviceWatch::onEvent(PulseConnection::Event event) {
    using Facility = PulseConnection::Event::Facility;
    using Type = PulseConnection::Event::Type;
    try {
        switch (event.facility) {
        case Facility::source: {
            if (event.type != Type::changed) {
                schedule();
                if (event.type == Type::removed) knownSources_.erase(event.index);
                return;
            }
            const auto known = knownSources_.find(event.index);
            if (known == knownSources_.end()) return;
            const std::optional<PulseSource> now = connection_.source(event.index);
            if (!PulseSourceFormat::changed(known->second, now)) return;
            if (now)
                known->second = PulseSourceFormat::of(*now);
            else
                knownSources_.erase(known);
            schedule();
            return;
        }
        case Facility::server: {
            const std::optional<std::string> current = connection_.readDevices().defaultSourceName;
            if (current == knownDefault_) return;
            knownDefault_ = current;
            schedule();
            return;
        }
        case Facility::card: {
            std::optional<bool> current;
            if (event.type != Type::removed)
                if (const std::optional<PulseCard> card = connection_.card(event.index))
                    current = bluetoothInput(*card);
            const auto known = knownCards_.find(event.index);
            const std::optional<bool> before =
                known == knownCards_.end() ? std::nullopt : std::optional<bool>(known->second);
            if (current == before) return;
            if (current)
                knownCards_[event.index] = *current;
            else
                knownCards_.erase(event.index);
            schedule();
            return;
        }
        }
    } catch (const PulseUnavailable&) {
        // The server went away: the heartbeat reads again and the next connection subscribes anew.
    }
}

void DeviceWatch::schedule() {
    ++revision_;
    if (pending_) timers_.cancel(*pending_);
    const std::uint64_t generation = ++pendingGeneration_;
    const std::shared_ptr<Gate> gate = gate_;
    pending_ = timers_.schedule(debounceSeconds, [gate, this, generation] {
        gate->post([this, generation] {
            // A timer that fired just as it was re-armed must not publish early.
            if (generation != pendingGeneration_) return;
            pending_.reset();
            publish(true);
        });
    });
}

void DeviceWatch::remember(const PulseDeviceState& records) {
    knownSources_.clear();
    for (const PulseSource& source : records.sources)
        knownSources_[source.index] = PulseSourceFormat::of(source);
    knownDefault_ = records.defaultSourceName;
    knownCards_.clear();
    for (const PulseCard& card : records.cards)
        if (const std::optional<bool> input = bluetoothInput(card)) knownCards_[card.index] = *input;
}

void DeviceWatch::publish(bool force) {
    PulseDeviceState records;
    std::vector<AudioInputDevice> devices;
    try {
        devices = catalog_.queryInputDevices(records);
    } catch (const NativeAudioDeviceCatalog::DiscoveryError&) {
        return;
    }
    remember(records);
    const double uptime = uptimeNow();
    if (!force && (!previous_ || *previous_ != devices)) ++revision_;
    std::string line;
    try {
        line = AudioDeviceSnapshot(revision_, devices).encode();
        line.push_back('\n');
        WorkerPipeIO::write(line, output_, uptime + writeSeconds);
    } catch (const std::exception&) {
        exit_(0);
        return;
    }
    previous_ = std::move(devices);
}

} // namespace vell
