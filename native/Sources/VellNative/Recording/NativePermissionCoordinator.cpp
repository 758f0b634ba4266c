#include "Recording/NativePermissionCoordinator.hpp"

#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"

#include <glib.h>

#include <memory>

namespace vell {

Task<NativePermissionCoordinator::MicrophoneAccess>
NativePermissionCoordinator::requestMicrophoneAccessIfNeeded() {
    co_return MicrophoneAccess::granted;
}

bool NativePermissionCoordinator::requestAccessibilityGuidance() {
    if (isAccessibilityTrusted()) return true;
    openAccessibilitySettings();
    return isAccessibilityTrusted();
}

// Where a desktop permission stands behind the paste (GNOME's and KDE's remote control), the user's
// request asks the desktop again; elsewhere there is nothing to open.
void NativePermissionCoordinator::openAccessibilitySettings() {
    PasteKeystroke::prepare();
}

void NativePermissionCoordinator::openInputMonitoringSettings() {}

void NativePermissionCoordinator::openMicrophoneSettings() {
    const auto command = soundSettingsCommand();
    if (!command) return;
    std::vector<gchar*> argv;
    for (const auto& argument : *command)
        argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib spawns through an intermediate child, so the program
    // outlives us without ever becoming our zombie; descriptors other than 0 to 2 are closed.
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr,
                       &error))
        g_clear_error(&error);
}

bool NativePermissionCoordinator::hasListenEventAccess() {
    // The portal asks the user itself when it binds a shortcut.
    if (DesktopFacilities::shortcuts() == ShortcutFacility::globalShortcutsPortal) return true;
    return X11Keyboard::displayCanBeOpened();
}

bool NativePermissionCoordinator::isAccessibilityTrusted() {
    return PasteKeystroke::canBePosted();
}

std::optional<std::vector<std::string>> NativePermissionCoordinator::soundSettingsCommand() {
    const std::vector<std::vector<std::string>> candidates{{"gnome-control-center", "sound"},
                                                           {"pavucontrol"}};
    for (const auto& candidate : candidates) {
        std::unique_ptr<gchar, decltype(&g_free)> path(g_find_program_in_path(candidate.front().c_str()),
                                                       &g_free);
        if (!path) continue;
        std::vector<std::string> command = candidate;
        command.front() = path.get();
        return command;
    }
    return std::nullopt;
}

const char* NativePermissionCoordinator::microphoneWord(MicrophoneAccess access) {
    switch (access) {
    case MicrophoneAccess::granted:
        return "granted";
    case MicrophoneAccess::restricted:
        return "restricted";
    case MicrophoneAccess::notDetermined:
        return "not_determined";
    case MicrophoneAccess::denied:
        break;
    }
    // Anything else counts as refused.
    return "denied";
}

} // namespace vell
