/*
 * Runs audio capture for a worker process: commands go in through handle, and events go out as
 * lines on a file descriptor. Commands and ticks both run on the control_ queue, where the
 * session, sequence and tick state is changed. A start opens or reuses an input and arms ticks; a
 * tick drains captured floats, resamples them and emits PCM. The input's arrival callback reaches
 * the queue through the shared Gate, which outlives neither side's needs by relying on weak
 * references. A failure that cannot be recovered ends the process through end.
 */
#include "VellNativeAudioWorker/AudioService.hpp"

#include "Base/Clock.hpp"
#include "Capture/AudioCaptureSelection.hpp"
#include "Capture/MicrophoneSignal.hpp"
#include "Protocols/AudioWorkerCommandGuard.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNativeAudioWorker/DirectCaptureInput.hpp"
#include "VellNativeAudioWorker/EngineCaptureInput.hpp"

#include <atomic>
#include <mutex>

namespace vell {

using Stage = AudioCaptureDiagnostic::Stage;

// What an input's thread reaches the service through; emptied when the service goes.
struct AudioService::Gate {
    // Guards service, and stays held while an arrival dispatches its tick, so the destructor
    // cannot clear the pointer between the null check and the dispatch.
    std::mutex mutex;
    AudioService* service = nullptr;
    // A tick for arrived audio is queued and has not started draining: more audio needs no other.
    std::atomic<bool> tickQueued{false};
};

namespace {

constexpr int statusCaptureFailure = 1;
constexpr int statusProtocolViolation = AudioWorkerCommandGuard::Failure::exitStatus;

} // namespace

AudioService::AudioService(bool direct, int output, Exit exit)
    : direct_(direct), output_(output), exit_(std::move(exit)), catalog_(connection_),
      gate_(std::make_shared<Gate>()), control_("com.vell.audio.lifecycle") {
    gate_->service = this;
}

// The gate is emptied first so that no new arrival can queue a tick; waiting for stopTicks then
// retires ticks on the queue that owns their state.
AudioService::~AudioService() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->service = nullptr;
    }
    control_.submit([this] { stopTicks(); }).wait();
}

void AudioService::handle(const AudioWorkerCommand& command) {
    // Capturing command by reference works because get blocks until run has finished with it.
    control_.submit([this, &command] { run(command); }).get();
}

double AudioService::level(std::span<const float> samples) noexcept {
    double sum = 0;
    for (const float sample : samples) {
        const float square = sample * sample;
        // The sum is kept in double so that small squares are not lost as a long span adds up.
        sum += square;
    }
    return MicrophoneSignal::level(MicrophoneSignal::rms(sum, static_cast<long long>(samples.size())));
}

void AudioService::end(int status) {
    exit_(status);
    // The worker's exit never returns; a caller that breaks that rule gets no further service.
    std::terminate();
}

void AudioService::run(const AudioWorkerCommand& command) {
    AudioWorkerCommandGuard::Action action;
    try {
        // The guard sees the epoch and session as they stood before this command; epoch_ moves on
        // only once the check has passed.
        action = AudioWorkerCommandGuard::check(command, {epoch_, session_, prepared_ != nullptr});
    } catch (const AudioWorkerCommandGuard::Failure&) {
        end(statusProtocolViolation);
    }
    epoch_ = command.epoch;
    using Action = AudioWorkerCommandGuard::Action;
    switch (action) {
    case Action::prepare:
        return prepareOrStart(command, false);
    case Action::start:
        return prepareOrStart(command, true);
    case Action::stop:
        return stop(command);
    case Action::invalidate:
        return release(false);
    case Action::shutdown:
        return release(true);
    }
}

// Both commands share the path that resolves the device and opens an input. Prepare ends there and
// leaves prepared_ open, so a later start on the same device can reuse it; start goes on to arm
// ticks and begin capture.
void AudioService::prepareOrStart(const AudioWorkerCommand& command, bool start) {
    // Set before anything can throw, since emit dereferences session_ even when it reports a
    // failure.
    session_ = command.session;
    try {
        std::optional<AudioInputDevice> device;
        try {
            // A failed discovery leaves device empty, so it is reported as the same resolveDevice
            // failure as a device that was not found.
            device = AudioCaptureSelection::resolve(command.deviceID, command.deviceUID,
                                                    catalog_.queryInputDevices());
        } catch (const NativeAudioDeviceCatalog::DiscoveryError&) {
        }
        if (!device || !device->uid) throw CaptureInputFailure(Stage::resolveDevice);
        // An identifier may have come to name another device since the list was read.
        const std::optional<std::string> uid = catalog_.deviceUID(device->audioDeviceID);
        if (!uid || *uid != *device->uid) throw CaptureInputFailure(Stage::resolveDevice);

        if (prepared_) {
            // An input is kept if its route names the same device and it still validates; a failed
            // validation here leads to a reopen, not to a failed command.
            bool keep = prepared_->route().matches(device->audioDeviceID, *device->uid);
            if (keep) {
                try {
                    prepared_->validate();
                } catch (const std::exception&) {
                    keep = false;
                }
            }
            if (!keep) {
                // Released before a new one opens: the device may not take two clients.
                auto stale = std::move(prepared_);
                stale->invalidate();
            }
        }
        reused_ = prepared_ != nullptr;
        if (!prepared_) {
            if (direct_)
                prepared_ = std::make_unique<DirectCaptureInput>(device->audioDeviceID, *device->uid);
            else
                prepared_ = std::make_unique<EngineCaptureInput>(device->audioDeviceID, *device->uid);
        }
        prepared_->validate();
        if (!start) {
            emit(AudioWorkerEvent::kindPrepared);
            session_.reset();
            return;
        }
        // Per-capture state starts afresh. Zero for lastLevelAt_ puts the last level far in the
        // past, so the first audio event normally carries one, and a new resampler holds nothing
        // over from an earlier capture.
        ready_ = false;
        sequence_ = 0;
        lastLevelAt_ = 0;
        lastValidationAt_ = 0;
        resampler_ = ContinuousPCMResampler(prepared_->route().sampleRate, outputSampleRate);
        startTicks();
        prepared_->start();
    } catch (...) {
        failCommand(std::current_exception());
    }
}

// Rethrows the stored exception to sort it by type. Teardown gets its own failure kind, a
// CaptureInputFailure adds its diagnostic, and anything else stays input unavailable. The process
// then ends, so callers do not resume.
void AudioService::failCommand(std::exception_ptr error) {
    std::string_view failure = AudioWorkerEvent::failureInputUnavailable;
    std::optional<AudioCaptureDiagnostic> diagnostic;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureInputError& teardown) {
        if (teardown.errorCase() == CaptureInputError::Case::teardown)
            failure = AudioWorkerEvent::failureTeardownFailed;
    } catch (const CaptureInputFailure& captureFailure) {
        diagnostic = captureFailure.diagnostic;
    } catch (...) {
    }
    emit(AudioWorkerEvent::kindFailed, std::nullopt, std::nullopt, failure, diagnostic);
    end(statusCaptureFailure);
}

// The input stops first, then the ticks, and then a last drain empties what is left, up to the pop
// limit. The stopped event comes after that audio and repeats its last sequence: after audio
// events 1, 2 and 3 it carries 3. prepared_ stays open for another start.
void AudioService::stop(const AudioWorkerCommand&) {
    try {
        prepared_->stop();
    } catch (...) {
        emit(AudioWorkerEvent::kindFailed, std::nullopt, std::nullopt,
             AudioWorkerEvent::failureTeardownFailed);
        end(statusCaptureFailure);
    }
    stopTicks();
    // What the ring still holds belongs to this capture, even from a device that changed since.
    drain(false);
    emit(AudioWorkerEvent::kindStopped);
    session_.reset();
}

void AudioService::release(bool shutdown) {
    if (prepared_) {
        try {
            prepared_->invalidate();
        } catch (...) {
            // No event is emitted here, because session_ may already be empty and emit needs it;
            // the exit status alone tells of the failure.
            end(statusCaptureFailure);
        }
        prepared_.reset();
    }
    if (shutdown) end(0);
}

void AudioService::drain(bool validate) {
    // release drops prepared_ without stopping ticks, so a tick that runs later has to find
    // nothing to do here.
    if (!session_ || !prepared_) return;
    // Read once for the whole drain, so chunks popped together share one time and the level
    // interval is measured from it.
    const double now = uptimeNow();
    if (validate && now - lastValidationAt_ >= validationIntervalSeconds) {
        try {
            prepared_->validate();
        } catch (const CaptureInputFailure& failure) {
            emit(AudioWorkerEvent::kindFailed, std::nullopt, std::nullopt,
                 AudioWorkerEvent::failureRouteChanged, failure.diagnostic);
            end(statusCaptureFailure);
        } catch (...) {
            emit(AudioWorkerEvent::kindFailed, std::nullopt, std::nullopt,
                 AudioWorkerEvent::failureRouteChanged);
            end(statusCaptureFailure);
        }
        lastValidationAt_ = now;
    }
    // Checked before popping: a ring that refused a push has a hole, and no audio after it counts.
    if (prepared_->overflowed()) {
        emit(AudioWorkerEvent::kindFailed, std::nullopt, std::nullopt, AudioWorkerEvent::failureOverflow);
        end(statusCaptureFailure);
    }
    std::vector<float> buffer(popFloats, 0.0f);
    // The limit keeps a full ring from holding the queue, where commands also wait; what remains
    // is left for a later tick.
    for (int pop = 0; pop < maximumPopsPerTick; ++pop) {
        const std::size_t count = prepared_->pop(buffer.data(), buffer.size());
        if (count < 1) break;
        const std::span<const float> chunk(buffer.data(), count);
        std::vector<std::uint8_t> pcm = resampler_.append(chunk);
        // The resampler may need more input before it yields output. Such a chunk sends no event
        // and uses no sequence number, so numbering has no gaps.
        if (pcm.empty()) continue;
        // Ready waits for the first real PCM rather than for the input's start, so it precedes
        // audio event 1.
        if (!ready_) {
            ready_ = true;
            emit(AudioWorkerEvent::kindReady);
        }
        ++sequence_;
        std::optional<double> chunkLevel;
        if (now - lastLevelAt_ >= AudioWorkerEvent::levelIntervalSeconds) {
            lastLevelAt_ = now;
            // Measured on the captured floats, before resampling; chunk views buffer, which the
            // next pop overwrites.
            chunkLevel = level(chunk);
        }
        emit(AudioWorkerEvent::kindAudio, std::move(pcm), chunkLevel);
    }
}

// Needs session_ and epoch_ to be set, so callers emit before they reset the session. Returns only
// if the event was encoded and written; otherwise the process ends.
void AudioService::emit(std::string_view kind, std::optional<std::vector<std::uint8_t>> samples,
                        std::optional<double> level, std::optional<std::string_view> failure,
                        std::optional<AudioCaptureDiagnostic> diagnostic) {
    const bool carriesRoute = kind == AudioWorkerEvent::kindReady || kind == AudioWorkerEvent::kindPrepared;
    const bool carriesSequence = kind == AudioWorkerEvent::kindAudio || kind == AudioWorkerEvent::kindStopped;
    std::optional<AudioCaptureRoute> route;
    if (carriesRoute && prepared_) route = prepared_->route();
    std::string line;
    try {
        line = AudioWorkerEvent(
                   {.kind = std::string(kind),
                    .session = *session_,
                    .samples = std::move(samples),
                    .level = level,
                    .message = std::nullopt,
                    .route = std::move(route),
                    .failureKind = failure ? std::optional<std::string>(*failure) : std::nullopt,
                    .epoch = *epoch_,
                    .sequence = carriesSequence ? std::optional<std::uint64_t>(sequence_) : std::nullopt,
                    .reusedPreparation =
                        kind == AudioWorkerEvent::kindReady ? std::optional<bool>(reused_) : std::nullopt,
                    .diagnostic = diagnostic})
                   .encode();
    } catch (...) {
        end(statusProtocolViolation);
    }
    line.push_back('\n');
    try {
        // The deadline keeps a reader that has stopped reading from blocking the control queue for
        // good.
        WorkerPipeIO::write(line, output_, uptimeNow() + AudioWorkerEvent::writeTimeoutSeconds);
    } catch (...) {
        end(statusProtocolViolation);
    }
}

// Before the input starts, so no arrival is missed; the first tick runs at once and validates.
void AudioService::startTicks() {
    stopTicks();
    ticking_ = true;
    const std::uint64_t generation = tickGeneration_;
    std::weak_ptr<Gate> weakGate = gate_;
    // A tick from an older generation returns before it clears this flag. Left set, it would make
    // the new callback drop its arrivals.
    gate_->tickQueued = false;
    prepared_->setArrival([weakGate, generation] {
        const auto gate = weakGate.lock();
        // Exchange lets one arrival of a burst through: the first sees false and dispatches, and
        // the rest see true and return until a tick clears it.
        if (!gate || gate->tickQueued.exchange(true, std::memory_order_acq_rel)) return;
        std::lock_guard lock(gate->mutex);
        if (AudioService* service = gate->service)
            service->control_.dispatch([service, generation] { service->tick(generation); });
    });
    control_.dispatch([this, generation] { tick(generation); });
}

void AudioService::tick(std::uint64_t generation) {
    // A tick queued under generation 4 finds 5 after stopTicks and returns, leaving the newer
    // capture's state alone.
    if (generation != tickGeneration_ || !ticking_) return;
    // Cleared before popping: audio that lands after the pops below queues the next tick.
    gate_->tickQueued.store(false, std::memory_order_release);
    drain(true);
    armIdleTick();
}

// Keeps ticks coming when no audio arrives, so the route is still validated and leftovers in the
// ring are picked up. Cancelling first leaves one pending timer, pushed back by each tick.
void AudioService::armIdleTick() {
    if (idleTick_) control_.cancel(*idleTick_);
    const std::uint64_t generation = tickGeneration_;
    idleTick_ = control_.dispatchAfter(idleTickSeconds, [this, generation] {
        // This timer has fired, so its handle is dropped before tick arms the next one and would
        // try to cancel it.
        idleTick_.reset();
        tick(generation);
    });
}

void AudioService::stopTicks() {
    // Cancelling reaches just the idle timer; the new generation is what disarms ticks already
    // dispatched to the queue.
    ++tickGeneration_;
    ticking_ = false;
    if (idleTick_) control_.cancel(*idleTick_);
    idleTick_.reset();
}

} // namespace vell
