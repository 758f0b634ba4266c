#pragma once

#include "Base/VellError.hpp"
#include "Session/DictationPhase.hpp"

namespace vell {

enum class DictationLifecycleErrorCase { alreadyListening, notListening, notTranscribing };

// An out-of-order phase change. Never shown to the user, so it carries only the case's name.
class DictationLifecycleError : public CaseError<DictationLifecycleError, DictationLifecycleErrorCase> {
  public:
    using Case = DictationLifecycleErrorCase;
    explicit DictationLifecycleError(Case c);
};

// The phase cycle idle -> listening -> transcribing -> idle. A failing step leaves the phase as
// it was. The application reads the session coordinator's view of this rather than driving it.
class DictationLifecycle {
  public:
    DictationLifecycle() noexcept = default;
    explicit DictationLifecycle(DictationPhase phase) noexcept : phase_(phase) {}

    DictationPhase phase() const noexcept { return phase_; }

    // idle -> listening; from listening or transcribing throws alreadyListening.
    void captureDidStart();
    // listening -> transcribing; otherwise throws notListening.
    void captureDidStop();
    // transcribing -> idle; otherwise throws notTranscribing.
    void transcriptionDidFinish();
    void reset() noexcept { phase_ = DictationPhase::idle; }

    friend bool operator==(const DictationLifecycle& a, const DictationLifecycle& b) noexcept {
        return a.phase_ == b.phase_;
    }

  private:
    DictationPhase phase_ = DictationPhase::idle;
};

} // namespace vell
