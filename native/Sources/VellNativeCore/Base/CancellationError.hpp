#pragma once

#include "Base/VellError.hpp"

#include <exception>

namespace vell {

// Thrown by any wait or operation whose std::stop_token was triggered.
class CancellationError : public VellError {
public:
    CancellationError() : VellError("The operation was cancelled.") {}
};

// Whether `error` holds a CancellationError; false for none.
inline bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vell
