#pragma once

#include "Base/VellError.hpp"

namespace vell {

// Thrown by any wait or operation whose std::stop_token was triggered.
class CancellationError : public VellError {
public:
    CancellationError() : VellError("The operation was cancelled.") {}
};

} // namespace vell
