#pragma once

#include "Recognition/RecognitionWorkerFailure.hpp"

#include <exception>
#include <optional>
#include <string>

namespace vell {

// The steps every speech-model installer shares: the sentences for the failures they all meet
// and the progress they show while downloading.

// The sentence for a validation that the recognition client could not finish; every speech-model
// installer shows the same ones.
std::string speechModelValidationMessage(RecognitionWorkerFailure::Case failure);

// The sentence for a failure of the download or the validation that every speech-model installer
// words alike (the worker's, the engine's, the pinned files' and the transport's); nothing for
// any other error, which each installer words itself.
std::optional<std::string> speechModelInstallFailureMessage(const std::exception_ptr& error);

// The download progress to show for a fraction the download reports. Only a finished
// installation is complete: a fraction at or past the whole file still shows as 0.99, and one
// that is not a number as nothing.
double speechModelDownloadProgress(double fraction) noexcept;

} // namespace vell
