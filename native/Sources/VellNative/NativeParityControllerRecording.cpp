#include "NativeParityController.hpp"

namespace vell {

// The recording commands: the shortcut and the widget's cancel control reach these.
void NativeParityController::toggleRecording() {}

void NativeParityController::cancelRecording() {}

} // namespace vell
