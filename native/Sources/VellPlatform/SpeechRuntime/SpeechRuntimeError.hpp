#pragma once

#include "Base/VellError.hpp"

namespace vell {

// A speech runtime that cannot load or run a model. The callers map it to their own failures
// (the speech detector to speechDetectionUnavailable, the recognizers to a runtime failure), so
// the sentence is only ever seen as a runtime failure's text.
class SpeechRuntimeError : public VellError {
  public:
    using VellError::VellError;
};

} // namespace vell
