#include "NativeParityController.hpp"

namespace vell {

// Memory pressure, the audio system's events and the background preparation of the models.
void NativeParityController::observeMemoryPressure() {}

void NativeParityController::audioDevicesDidChange() {}

void NativeParityController::audioSystemWillSleep(double) {}

Task<void> NativeParityController::audioSystemDidWake(double) {
    co_return;
}

void NativeParityController::scheduleGrammarPreparationIfReady() {}

void NativeParityController::scheduleSpeechPreparationIfRequested() {}

} // namespace vell
