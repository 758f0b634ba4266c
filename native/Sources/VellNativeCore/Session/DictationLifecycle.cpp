/*
 * Enforces a three-step phase cycle in which each step names the one phase it may start from. The
 * check comes before the assignment, which is why a throw changes nothing. A repeated call fails
 * as well: a second captureDidStop finds transcribing and throws notListening.
 */
#include "Session/DictationLifecycle.hpp"

namespace vell {

namespace {
const char* caseName(DictationLifecycleErrorCase c) noexcept {
    switch (c) {
    case DictationLifecycleErrorCase::alreadyListening:
        return "alreadyListening";
    case DictationLifecycleErrorCase::notListening:
        return "notListening";
    case DictationLifecycleErrorCase::notTranscribing:
        return "notTranscribing";
    }
    // Reached only by a value outside the three cases.
    return "";
}
} // namespace

DictationLifecycleError::DictationLifecycleError(Case c) : CaseError(c, caseName(c)) {}

void DictationLifecycle::captureDidStart() {
    if (phase_ != DictationPhase::idle)
        throw DictationLifecycleError(DictationLifecycleErrorCase::alreadyListening);
    phase_ = DictationPhase::listening;
}

void DictationLifecycle::captureDidStop() {
    if (phase_ != DictationPhase::listening)
        throw DictationLifecycleError(DictationLifecycleErrorCase::notListening);
    phase_ = DictationPhase::transcribing;
}

void DictationLifecycle::transcriptionDidFinish() {
    if (phase_ != DictationPhase::transcribing) {
        throw DictationLifecycleError(DictationLifecycleErrorCase::notTranscribing);
    }
    phase_ = DictationPhase::idle;
}

} // namespace vell
