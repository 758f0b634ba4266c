/*
 * Gives each failure case two texts: the description its exception carries, fixed at construction,
 * and a short identifier from name(). Descriptions can be shared between cases, while the
 * identifiers are all distinct, so use name() to tell cases apart.
 */
#include "Recognition/RecognitionWorkerFailure.hpp"

#include <string>

namespace vell {
namespace {

std::string_view description(RecognitionWorkerFailureCase c) noexcept {
    using Case = RecognitionWorkerFailureCase;
    switch (c) {
    case Case::busy:
        return RecognitionWorkerFailure::busyDescription;
    case Case::memoryLimit:
        return RecognitionWorkerFailure::memoryLimitDescription;
    case Case::criticalMemory:
        return RecognitionWorkerFailure::criticalMemoryDescription;
    case Case::cancelled:
        return RecognitionWorkerFailure::cancelledDescription;
    // These five share the general stopped text. With no default label, a compiler that checks
    // enum switches can point out a newly added case.
    case Case::unresponsive:
    case Case::crashed:
    case Case::protocolViolation:
    case Case::recognitionFailed:
    case Case::preempted:
        break;
    }
    return RecognitionWorkerFailure::stoppedDescription;
}

} // namespace

RecognitionWorkerFailure::RecognitionWorkerFailure(Case c) : CaseError(c, std::string(description(c))) {}

std::string_view RecognitionWorkerFailure::name(Case c) noexcept {
    switch (c) {
    case Case::busy:
        return "busy";
    case Case::unresponsive:
        return "unresponsive";
    case Case::crashed:
        return "crashed";
    case Case::protocolViolation:
        return "protocolViolation";
    case Case::memoryLimit:
        return "memoryLimit";
    case Case::criticalMemory:
        return "criticalMemory";
    case Case::cancelled:
        return "cancelled";
    case Case::recognitionFailed:
        return "recognitionFailed";
    case Case::preempted:
        return "preempted";
    }
    // Reached only by a value outside the enumerators; it gives the same answer as reasonFor()
    // does for unrecognised errors.
    return "crashed";
}

} // namespace vell
