#pragma once

#include "CaptureInput.hpp"
#include "ConfirmedValidation.hpp"

#include <memory>
#include <string>

namespace vell {

class PulseConnection;
class SerialQueue;

// The direct backend: a record stream on the source (VellAudioRing's capture), and a watch on
// the sound server that marks the capture dirty when the source goes or changes its format. The
// watch's events also tell validate when it must ask the server again (ConfirmedValidation).
class DirectCaptureInput final : public CaptureInput {
  public:
    DirectCaptureInput(std::uint32_t deviceID, std::string uid);
    ~DirectCaptureInput() override;
    DirectCaptureInput(const DirectCaptureInput&) = delete;
    DirectCaptureInput& operator=(const DirectCaptureInput&) = delete;

    const AudioCaptureRoute& route() const override { return route_; }
    void validate() override;
    void start() override;
    void stop() override;
    void invalidate() override;
    std::size_t pop(float* destination, std::size_t maximum) override;
    bool overflowed() const override;
    void setArrival(std::function<void()> arrival) override;

    struct Shared;

  private:
    AudioCaptureRoute route_;
    std::shared_ptr<Shared> shared_; // the handle and its gate, also held by the listeners
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<SerialQueue> listenerQueue_;
    // The capture's callback context: kept at one address while registered.
    std::unique_ptr<std::function<void()>> arrival_;
    ConfirmedValidation confirmed_;
};

} // namespace vell
