#include "Controller/NativeParityController.hpp"

#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"

namespace vell {

// The widget shows the caption line; the separate caption panel stays off whatever the settings say.
void NativeParityController::configureRecordingOverlays() {
    const bool captions = settings.liveTranscriptDisplay != VellSettings::LiveTranscriptDisplay::off;
    actionHUD->configure(settings.showRecordingWidget, settings.recordingWidgetStyle,
                         settings.recordingWidgetPosition, settings.showRecordingWidget && captions);
    liveTranscriptHUD->configure(VellSettings::LiveTranscriptDisplay::off, settings.recordingWidgetPosition,
                                 0);
}

} // namespace vell
