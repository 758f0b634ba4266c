#include "DirectCaptureInput.hpp"

#include "Base/Async/SerialQueue.hpp"
#include "Base/Clock.hpp"
#include "NativeAudioDeviceCatalog.hpp"
#include "VellAudioRing/VellHALCapture.h"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"
#include "VellPlatform/PulseAudio/PulseSourceFormat.hpp"

#include <atomic>
#include <mutex>
#include <pulse/def.h>

namespace vell {

using Stage = AudioCaptureDiagnostic::Stage;

struct DirectCaptureInput::Shared {
    std::mutex gate;
    VellCapture* handle = nullptr; // under gate; absent once invalidated
    SerialQueue* queue = nullptr;  // posts only while handle is present
    std::uint32_t sourceIndex = 0;
    std::optional<PulseSourceFormat> known; // the listener queue's own
    std::atomic<std::uint64_t> events{0};   // about the source, counted on the connection's thread

    void markDirty() {
        std::lock_guard lock(gate);
        if (handle) vell_capture_mark_dirty(handle);
    }
};

DirectCaptureInput::DirectCaptureInput(std::uint32_t deviceID, std::string uid)
    : route_(deviceID, std::move(uid), 0, 0), shared_(std::make_shared<Shared>()) {
    VellCapture* handle = nullptr;
    if (const std::int32_t status = vell_capture_create(deviceID, &handle))
        throw CaptureInputFailure(Stage::directPrepare, status);
    shared_->handle = handle;
    shared_->sourceIndex = deviceID - 1;
    route_.sampleRate = vell_capture_sample_rate(handle);
    route_.channels = vell_capture_channels(handle);

    listenerQueue_ = std::make_unique<SerialQueue>("com.vell.audio.format-events");
    shared_->queue = listenerQueue_.get();
    connection_ = std::make_unique<PulseConnection>();
    PulseConnection* connection = connection_.get();
    // One subscription stands for the device's listeners. Events arrive on the connection's
    // thread, which must not query the server itself: the check runs on the listener queue.
    connection_->setSubscriber([shared = shared_, connection](PulseConnection::Event event) {
        if (event.facility != PulseConnection::Event::Facility::source || event.index != shared->sourceIndex)
            return;
        shared->events.fetch_add(1, std::memory_order_acq_rel);
        const bool removed = event.type == PulseConnection::Event::Type::removed;
        std::lock_guard lock(shared->gate);
        if (!shared->handle) return;
        shared->queue->dispatch([shared, connection, removed] {
            if (removed) return shared->markDirty();
            std::optional<PulseSource> now;
            try {
                now = connection->source(shared->sourceIndex);
            } catch (const PulseUnavailable&) {
                return shared->markDirty();
            }
            // Volume, mute and our own uncork also send "change": only a new format counts.
            if (PulseSourceFormat::changed(shared->known, now)) shared->markDirty();
        });
    });
    // The first query connects and subscribes; its answer is the format the listener compares
    // against. The subscription was sent before it, so no later change is missed.
    std::optional<std::int32_t> observeStatus;
    try {
        const std::optional<PulseSource> source = connection_->source(shared_->sourceIndex);
        if (source)
            listenerQueue_->submit([&] { shared_->known = PulseSourceFormat::of(*source); }).get();
        else
            observeStatus = PA_ERR_NOENTITY;
    } catch (const PulseUnavailable&) {
        observeStatus = PA_ERR_CONNECTIONREFUSED;
    }
    if (observeStatus) {
        try {
            invalidate();
        } catch (...) {
        }
        throw CaptureInputFailure(Stage::directObserve, *observeStatus);
    }

    try {
        validate();
    } catch (...) {
        try {
            invalidate();
        } catch (...) {
        }
        throw;
    }
}

DirectCaptureInput::~DirectCaptureInput() {
    try {
        invalidate();
    } catch (...) {
    }
}

void DirectCaptureInput::validate() {
    VellCapture* handle = shared_->handle; // only invalidate, on this thread, changes it
    if (!handle) throw CaptureInputFailure(Stage::directValidate, VELL_CAPTURE_NOT_ALIVE);
    const ConfirmedValidation::Moment now{shared_->events.load(std::memory_order_acquire),
                                          connection_->subscription(), uptimeNow()};
    // Anything the capture noticed itself goes the whole way, so it fails exactly as it would.
    if (vell_capture_check(handle) == 0 && confirmed_.holds(now)) return;
    confirmed_.forget();
    const std::optional<std::string> uid = NativeAudioDeviceCatalog(*connection_).deviceUID(route_.deviceID);
    if (!uid || *uid != route_.deviceUID) throw CaptureInputFailure(Stage::directValidate);
    if (const std::int32_t status = vell_capture_validate(handle))
        throw CaptureInputFailure(Stage::directValidate, status);
    confirmed_.confirm(now);
}

void DirectCaptureInput::start() {
    validate();
    if (const std::int32_t status = vell_capture_start(shared_->handle))
        throw CaptureInputFailure(Stage::directStart, status);
    validate();
}

void DirectCaptureInput::stop() {
    if (!shared_->handle || vell_capture_stop(shared_->handle) != 0)
        throw CaptureInputError(CaptureInputError::Case::teardown);
}

void DirectCaptureInput::invalidate() {
    VellCapture* handle;
    {
        std::lock_guard lock(shared_->gate);
        handle = shared_->handle;
        shared_->handle = nullptr;
    }
    // Queued checks finish first (they find no handle), then the subscription ends.
    listenerQueue_.reset();
    connection_.reset();
    if (handle && vell_capture_destroy(handle) != 0)
        throw CaptureInputError(CaptureInputError::Case::teardown);
}

std::size_t DirectCaptureInput::pop(float* destination, std::size_t maximum) {
    return shared_->handle ? vell_capture_pop(shared_->handle, destination, maximum) : 0;
}

bool DirectCaptureInput::overflowed() const {
    return shared_->handle && vell_capture_overflowed(shared_->handle) != 0;
}

void DirectCaptureInput::setArrival(std::function<void()> arrival) {
    VellCapture* handle = shared_->handle;
    if (!handle) return;
    // Removed first: once that returns the old function is not running, and can be replaced.
    vell_capture_set_arrival(handle, nullptr, nullptr);
    if (!arrival) {
        arrival_.reset();
        return;
    }
    arrival_ = std::make_unique<std::function<void()>>(std::move(arrival));
    vell_capture_set_arrival(
        handle, [](void* context) { (*static_cast<std::function<void()>*>(context))(); }, arrival_.get());
}

} // namespace vell
