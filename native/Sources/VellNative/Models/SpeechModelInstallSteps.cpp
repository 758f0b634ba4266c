/*
 * Turns the outcome of a download or a validation into what the user sees: a thrown error becomes
 * a sentence by its type, and a raw fraction becomes a bounded progress value. Nothing here keeps
 * state.
 */
#include "Models/SpeechModelInstallSteps.hpp"

#include "Models/DownloadTransportError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <algorithm>
#include <cmath>

namespace vell {

std::string speechModelValidationMessage(RecognitionWorkerFailure::Case failure) {
    switch (failure) {
    case RecognitionWorkerFailure::Case::unresponsive:
        return "The download finished, but checking the model took too long. The model was not activated. "
               "Try "
               "the download again.";
    case RecognitionWorkerFailure::Case::memoryLimit:
        return "Quendle could not finish checking this model because memory was limited. Close some apps and "
               "try the download again.";
    case RecognitionWorkerFailure::Case::criticalMemory:
        return "Quendle could not finish checking this model during critical system memory pressure. Try "
               "again "
               "when memory pressure eases.";
    // Failures without a sentence of their own end here, so a new case still gets a usable
    // message.
    default:
        return "Quendle could not finish checking the downloaded model. The model was not activated. Try the "
               "download again.";
    }
}

std::optional<std::string> speechModelInstallFailureMessage(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the stored error's type is recovered; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const RecognitionWorkerFailure& failure) {
        return speechModelValidationMessage(failure.errorCase());
    } catch (const SpeechEngineError& failure) {
        return failure.what();
    } catch (const PinnedModelError& failure) {
        return failure.what();
    } catch (const DownloadTransportError& failure) {
        return "The model download lost its connection or timed out. Check your connection and try again "
               "from "
               "the start.\n" +
               failure.cause();
    } catch (...) {
        return std::nullopt;
    }
}

double speechModelDownloadProgress(double fraction) noexcept {
    // NaN is tested first because it compares false with everything and would pass through both
    // max and min. Otherwise -0.2 gives 0, 0.5 stays 0.5 and 1.0 gives 0.99.
    return std::isnan(fraction) ? 0.0 : std::min(std::max(fraction, 0.0), 0.99);
}

} // namespace vell
