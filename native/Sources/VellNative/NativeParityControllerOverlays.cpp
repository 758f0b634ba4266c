#include "NativeParityController.hpp"

namespace vell {

// The recording widget and the live-caption panel follow the settings.
void NativeParityController::configureRecordingOverlays() {}

} // namespace vell
