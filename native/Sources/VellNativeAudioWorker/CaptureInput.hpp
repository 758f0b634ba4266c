#pragma once

#include "Base/VellError.hpp"
#include "Protocols/AudioCaptureDiagnostic.hpp"
#include "Protocols/AudioCaptureRoute.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vell {

enum class CaptureInputErrorCase {
    unavailable, // the ring could not be allocated
    teardown,    // stopping or releasing the device failed
};

class CaptureInputError : public CaseError<CaptureInputError, CaptureInputErrorCase> {
  public:
    using Case = CaptureInputErrorCase;
    explicit CaptureInputError(Case c)
        : CaseError(c, c == Case::unavailable ? "The capture buffer could not be allocated."
                                              : "The input device could not be stopped or released.") {}
};

// A failure of one capture stage, with the status the system gave when there was one.
class CaptureInputFailure : public VellError {
  public:
    explicit CaptureInputFailure(AudioCaptureDiagnostic diagnostic)
        : VellError("The input device could not be used."), diagnostic(diagnostic) {}
    CaptureInputFailure(AudioCaptureDiagnostic::Stage stage,
                        std::optional<std::int32_t> status = std::nullopt)
        : CaptureInputFailure(AudioCaptureDiagnostic(stage, status)) {}

    AudioCaptureDiagnostic diagnostic;
};

// One opened input device delivering its channels averaged to mono at the device's own rate.
// Every call but pop and overflowed comes from one controlling thread; pop and overflowed from
// the one consumer. Destroying an input releases the device and drops any error of doing so.
class CaptureInput {
  public:
    virtual ~CaptureInput() = default;

    virtual const AudioCaptureRoute& route() const = 0;
    // Throws unless the device and its format are still those of route().
    virtual void validate() = 0;
    virtual void start() = 0;
    // Stops delivering; the input stays open and may start again.
    virtual void stop() = 0;
    // Releases the device; the input is unusable afterwards. A second call does nothing.
    virtual void invalidate() = 0;
    // Copies up to `maximum` mono samples into `destination`; returns how many.
    virtual std::size_t pop(float* destination, std::size_t maximum) = 0;
    // The ring refused a push since the last start.
    virtual bool overflowed() const = 0;
    // Called on the input's own thread after audio went into the ring (a refused push included),
    // so the consumer sleeps until there is something to pop. Quick, and it must not call back
    // into the input. Set only while the input is not started.
    virtual void setArrival(std::function<void()> arrival) = 0;
};

} // namespace vell
