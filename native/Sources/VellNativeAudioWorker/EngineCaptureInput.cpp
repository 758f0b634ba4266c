#include "EngineCaptureInput.hpp"

#include "Base/Clock.hpp"
#include "NativeAudioDeviceCatalog.hpp"
#include "VellAudioRing/VellAudioRing.h"
#include "VellAudioRing/VellHALCapture.h"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <poll.h>
#include <vector>

namespace vell {

using Stage = AudioCaptureDiagnostic::Stage;

namespace {

constexpr std::uint32_t minimumSampleRate = 8000;

// A UID goes into ALSA's configuration text: anything that could end the quoted value or start
// new syntax is refused instead of escaped.
bool isPlainUID(const std::string& uid) {
    if (uid.empty()) return false;
    for (const char c : uid) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == ':' || c == '-';
        if (!plain) return false;
    }
    return true;
}

} // namespace

struct EngineCaptureInput::TapStorage {
    VellRing* ring = nullptr;
    snd_pcm_t* pcm = nullptr;
    std::vector<std::vector<float>> channelBuffers; // allocated once, written by the tap only
    std::vector<float*> channelPointers;
    std::function<void()> arrival;              // set only while the tap does not run
    std::atomic<std::uint64_t> sourceEvents{0}; // the server's, about the source

    std::mutex gate;
    bool dirty = false;    // under gate; never cleared
    bool stopping = false; // under gate

    ~TapStorage() {
        if (pcm) snd_pcm_close(pcm);
        if (ring) vell_ring_destroy(ring);
    }

    void markDirtyUnlessStopping() {
        std::lock_guard lock(gate);
        if (!stopping) dirty = true;
    }

    // The tap: waits at most 100 ms for audio, reads what is there and pushes it. A read error
    // while not stopping is a lost route: it is recorded, never passed over as silence. The wait
    // is our own poll: snd_pcm_wait on the sound server's plugin can wait forever for a source
    // that sends nothing, and the tap must see a stop request in time.
    static void run(const std::shared_ptr<TapStorage>& self, const std::stop_token& token) {
        const auto channels = static_cast<std::uint32_t>(self->channelPointers.size());
        std::vector<pollfd> descriptors(
            static_cast<std::size_t>(std::max(0, snd_pcm_poll_descriptors_count(self->pcm))));
        const int count = snd_pcm_poll_descriptors(self->pcm, descriptors.data(),
                                                   static_cast<unsigned int>(descriptors.size()));
        while (!token.stop_requested()) {
            if (count > 0 && ::poll(descriptors.data(), static_cast<nfds_t>(count), 100) > 0) {
                unsigned short events = 0;
                snd_pcm_poll_descriptors_revents(self->pcm, descriptors.data(),
                                                 static_cast<unsigned int>(count), &events);
            }
            if (token.stop_requested()) break;
            const snd_pcm_sframes_t frames = snd_pcm_readn(
                self->pcm, reinterpret_cast<void**>(self->channelPointers.data()), periodFrames);
            if (frames > 0) {
                vell_ring_push(self->ring, self->channelPointers.data(), channels,
                               static_cast<std::uint64_t>(frames));
                if (self->arrival) self->arrival();
            } else if (frames == -EAGAIN || frames == 0) {
                // The plugin's descriptor can stay readable with nothing to read (an idle
                // source): rest instead of spinning. 10 ms is far less than the server buffers.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                self->markDirtyUnlessStopping();
                return;
            }
        }
    }
};

EngineCaptureInput::EngineCaptureInput(std::uint32_t deviceID, std::string uid)
    : route_(deviceID, std::move(uid), 0, 0), storage_(std::make_shared<TapStorage>()) {
    storage_->ring = vell_ring_create(VELL_CAPTURE_RING_CAPACITY);
    if (!storage_->ring) throw CaptureInputError(CaptureInputError::Case::unavailable);
    if (!isPlainUID(route_.deviceUID)) throw CaptureInputFailure(Stage::engineBind);

    const std::string name = "plug:'pulse:DEVICE=" + route_.deviceUID + "'";
    if (const int error =
            snd_pcm_open(&storage_->pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        error < 0) {
        storage_->pcm = nullptr;
        throw CaptureInputFailure(Stage::engineBind, error);
    }

    // The node's format is the source's own, as the server reports it now.
    connection_ = std::make_unique<PulseConnection>();
    if (deviceID != 0)
        connection_->setSubscriber([storage = storage_, index = deviceID - 1](PulseConnection::Event event) {
            if (event.facility == PulseConnection::Event::Facility::source && event.index == index)
                storage->sourceEvents.fetch_add(1, std::memory_order_acq_rel);
        });
    std::optional<PulseSource> source;
    try {
        if (deviceID != 0) source = connection_->source(deviceID - 1);
    } catch (const PulseUnavailable&) {
    }
    if (!source || source->name != route_.deviceUID) throw CaptureInputFailure(Stage::engineBind);
    route_.sampleRate = source->sampleRate;
    route_.channels = source->channels;
    if (!route_.matches(deviceID, route_.deviceUID) || route_.sampleRate < minimumSampleRate)
        throw CaptureInputFailure(Stage::engineFormat);

    snd_pcm_t* pcm = storage_->pcm;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    unsigned int rate = source->sampleRate;
    snd_pcm_uframes_t period = periodFrames;
    int dir = 0;
    const bool configured =
        snd_pcm_hw_params_any(pcm, params) >= 0 &&
        snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_NONINTERLEAVED) >= 0 &&
        snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_FLOAT) >= 0 &&
        snd_pcm_hw_params_set_channels(pcm, params, source->channels) >= 0 &&
        snd_pcm_hw_params_set_rate(pcm, params, rate, 0) >= 0 &&
        snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &dir) >= 0 &&
        snd_pcm_hw_params(pcm, params) >= 0;
    snd_pcm_access_t access{};
    snd_pcm_format_t format{};
    unsigned int channels = 0;
    if (!configured || snd_pcm_hw_params_get_access(params, &access) < 0 ||
        snd_pcm_hw_params_get_format(params, &format) < 0 ||
        snd_pcm_hw_params_get_rate(params, &rate, &dir) < 0 ||
        snd_pcm_hw_params_get_channels(params, &channels) < 0 || access != SND_PCM_ACCESS_RW_NONINTERLEAVED ||
        format != SND_PCM_FORMAT_FLOAT || rate != source->sampleRate || channels != source->channels)
        throw CaptureInputFailure(Stage::engineFormat);

    storage_->channelBuffers.assign(channels, std::vector<float>(periodFrames));
    for (auto& buffer : storage_->channelBuffers)
        storage_->channelPointers.push_back(buffer.data());
    // Setting the parameters prepared the PCM, and the sound server's plugin connects its record
    // stream uncorked when it prepares: the microphone would be live while merely prepared, and
    // what it hears now would be thrown away by start's own prepare. Cork it until start.
    snd_pcm_drop(pcm);
}

EngineCaptureInput::~EngineCaptureInput() {
    invalidate();
}

void EngineCaptureInput::validate() {
    {
        std::lock_guard lock(storage_->gate);
        if (storage_->dirty) throw CaptureInputFailure(Stage::engineConfiguration);
    }
    if (!connection_ || !storage_->pcm) throw CaptureInputFailure(Stage::engineValidate);
    const ConfirmedValidation::Moment now{storage_->sourceEvents.load(std::memory_order_acquire),
                                          connection_->subscription(), uptimeNow()};
    if (confirmed_.holds(now)) return;
    confirmed_.forget();
    // The PCM keeps its name and shape even when the source under it went: ask the server.
    const std::optional<std::string> uid = NativeAudioDeviceCatalog(*connection_).deviceUID(route_.deviceID);
    if (!uid || *uid != route_.deviceUID) throw CaptureInputFailure(Stage::engineValidate);
    std::optional<PulseSource> source;
    try {
        source = connection_->source(route_.deviceID - 1);
    } catch (const PulseUnavailable&) {
    }
    if (!source || source->sampleRate != route_.sampleRate || source->channels != route_.channels)
        throw CaptureInputFailure(Stage::engineValidate);
    confirmed_.confirm(now);
}

void EngineCaptureInput::start() {
    validate();
    stop();
    vell_ring_clear(storage_->ring);
    {
        std::lock_guard lock(storage_->gate);
        storage_->stopping = false;
    }
    int error = snd_pcm_prepare(storage_->pcm);
    if (error >= 0) error = snd_pcm_start(storage_->pcm);
    if (error < 0) throw CaptureInputFailure(Stage::engineStart, error);
    tap_ = std::jthread([storage = storage_](std::stop_token token) { TapStorage::run(storage, token); });
    validate();
}

void EngineCaptureInput::stop() {
    {
        std::lock_guard lock(storage_->gate);
        storage_->stopping = true;
    }
    if (tap_.joinable()) {
        tap_.request_stop();
        tap_.join();
    }
    if (storage_->pcm) snd_pcm_drop(storage_->pcm);
}

void EngineCaptureInput::invalidate() {
    stop();
    if (storage_->pcm) {
        snd_pcm_close(storage_->pcm);
        storage_->pcm = nullptr;
    }
    connection_.reset();
}

std::size_t EngineCaptureInput::pop(float* destination, std::size_t maximum) {
    return vell_ring_pop(storage_->ring, destination, maximum);
}

bool EngineCaptureInput::overflowed() const {
    return vell_ring_overflowed(storage_->ring) != 0;
}

void EngineCaptureInput::setArrival(std::function<void()> arrival) {
    storage_->arrival = std::move(arrival);
}

} // namespace vell
