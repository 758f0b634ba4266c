#include "NativeParityController.hpp"

namespace vell {

// The capture and the finalization of a dictation.
Task<bool> NativeParityController::startLiveRecording() {
    co_return false;
}

Task<void> NativeParityController::stopLiveAndFinalize() {
    co_return;
}

} // namespace vell
