#pragma once

#include "Base/VellError.hpp"

#include <string_view>

namespace vell {

enum class RecognitionWorkerFailureCase {
    busy,
    unresponsive,
    crashed,
    protocolViolation,
    memoryLimit,
    criticalMemory,
    cancelled,
    recognitionFailed,
    preempted
};

// Why the application stopped using a recognition worker. what() is the user's sentence; name()
// is the case name, the word the support log records as a stop reason.
class RecognitionWorkerFailure : public CaseError<RecognitionWorkerFailure, RecognitionWorkerFailureCase> {
  public:
    using Case = RecognitionWorkerFailureCase;

    explicit RecognitionWorkerFailure(Case c);

    static constexpr std::string_view busyDescription =
        "Local speech processing is still releasing resources. Try again shortly.";
    static constexpr std::string_view memoryLimitDescription =
        "The speech model exceeded Quendle\u2019s local memory limit. Choose another speech quality or try "
        "again.";
    static constexpr std::string_view criticalMemoryDescription =
        "Local speech processing stopped because this computer reached critical memory pressure. Try again "
        "when memory pressure eases.";
    static constexpr std::string_view cancelledDescription = "Dictation was cancelled.";
    static constexpr std::string_view stoppedDescription =
        "Local speech processing stopped responding. Quendle reset it; try recording again.";

    static std::string_view name(Case c) noexcept;
    std::string_view name() const noexcept { return name(errorCase()); }
};

} // namespace vell
