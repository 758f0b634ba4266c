#pragma once

#include "CaptureInput.hpp"
#include "ConfirmedValidation.hpp"

#include <memory>
#include <string>
#include <thread>

namespace vell {

class PulseConnection;

// The engine backend: an ALSA capture PCM on the sound server's plugin, read by a tap thread of
// our own into a ring, float and non-interleaved at the source's own rate and channels. The
// connection that validates subscribes to the server's events, so validate asks the server again
// only after one about the source (ConfirmedValidation).
class EngineCaptureInput final : public CaptureInput {
  public:
    EngineCaptureInput(std::uint32_t deviceID, std::string uid);
    ~EngineCaptureInput() override;
    EngineCaptureInput(const EngineCaptureInput&) = delete;
    EngineCaptureInput& operator=(const EngineCaptureInput&) = delete;

    const AudioCaptureRoute& route() const override { return route_; }
    void validate() override;
    void start() override;
    // Never throws.
    void stop() override;
    // Never throws.
    void invalidate() override;
    std::size_t pop(float* destination, std::size_t maximum) override;
    bool overflowed() const override;
    void setArrival(std::function<void()> arrival) override;

    // Frames asked for per period and per read.
    static constexpr unsigned long periodFrames = 2048;

    struct TapStorage;

  private:
    AudioCaptureRoute route_;
    std::unique_ptr<PulseConnection> connection_;
    std::shared_ptr<TapStorage> storage_; // the PCM, the ring, the flags; held by the tap too
    std::jthread tap_;
    ConfirmedValidation confirmed_;
};

} // namespace vell
