#pragma once

#include "Base/Async/Task.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vell {

// The one place that asks the system for the two permissions dictation needs: the microphone (to
// record) and the right to inject key presses (to paste into other applications and to watch for
// the cancel shortcut). None of its operations fails towards the caller.
//
// On an X11 desktop outside a sandbox neither is a per-application permission: any client of the
// display may grab keys and synthesise presses through XTEST, and any process of the user may open
// the sound server. So the microphone is always granted, never with a prompt, and the process is
// trusted exactly when the display is open and offers XTEST. There is no page of the system
// settings for either right; the microphone's page is the desktop's sound settings.
//
// Main thread only.
class NativePermissionCoordinator {
  public:
    enum class MicrophoneAccess { granted = 0, denied = 1, restricted = 2, notDetermined = 3 };

    Task<MicrophoneAccess> requestMicrophoneAccessIfNeeded();

    // Whether the process may inject key presses when it returns. Shows nothing: there is nothing
    // the user can grant here.
    bool requestAccessibilityGuidance();

    // No settings page exists for these rights: nothing happens.
    void openAccessibilitySettings();
    void openInputMonitoringSettings();
    // Starts the first sound-settings program found on PATH ("gnome-control-center sound", then
    // "pavucontrol"); without one, nothing happens.
    void openMicrophoneSettings();

    static bool isAccessibilityTrusted();
    // The microphone's authorisation as the page reads it: always granted here (see above).
    static MicrophoneAccess microphoneAuthorization() { return MicrophoneAccess::granted; }
    // The page's word for it: "granted", "denied", "restricted" or "not_determined".
    static const char* microphoneWord(MicrophoneAccess access);
    // Whether key presses can be watched (the cancel shortcut): any client of an open display may
    // grab keys, so exactly when $DISPLAY can be opened. Never prompts.
    static bool hasListenEventAccess();
    // The argument list openMicrophoneSettings() starts, resolved on PATH; none when no program fits.
    static std::optional<std::vector<std::string>> soundSettingsCommand();
};

} // namespace vell
