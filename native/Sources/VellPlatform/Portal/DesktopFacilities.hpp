#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vell {

// Which facility serves the global shortcuts: an X11 key grab (an X11 session), the desktop's
// GlobalShortcuts portal in a Wayland session that has one, or in a Wayland session without it the
// desktop's own key binding that starts us a second time with the command (X11 key grabs through
// XWayland still serve while an X11 window has focus).
enum class ShortcutFacility { x11KeyGrab, globalShortcutsPortal, secondStart };
// Which facility posts the paste keystroke: the compositor's virtual keyboard where it offers one,
// else a keyboard-only RemoteDesktop portal session in a Wayland session whose portal has
// RemoteDesktop, else XTest on the X display.
enum class PasteFacility { xtest, virtualKeyboard, remoteDesktopPortal };

// The start-up choice of desktop facility, read from WAYLAND_DISPLAY, the compositor's globals (the
// paste keystroke's virtual keyboard) and the interfaces the portal offers; the portal is asked
// once per session. The portal's GlobalShortcuts serve only where the backend behind them is the
// running desktop's: another desktop's backend (the service's fallback when the desktop has none)
// would bind shortcuts that never fire.
struct DesktopFacilities {
    // WAYLAND_DISPLAY names a compositor.
    static bool waylandSession();
    static ShortcutFacility shortcuts();
    static PasteFacility paste();
    // The choice behind paste(): whether the compositor offers a virtual keyboard, and the version
    // of the portal's RemoteDesktop in a Wayland session (0: none).
    static PasteFacility paste(bool virtualKeyboard, std::uint32_t remoteDesktop);
    // Why the shortcuts do not come from a portal that offers them; empty where nothing was passed
    // over.
    static std::string shortcutsReason();

    // For the support log and health: "x11", "global-shortcuts-portal", "second-start", "xtest",
    // "virtual-keyboard", "remote-desktop-portal".
    static std::string_view name(ShortcutFacility facility);
    static std::string_view name(PasteFacility facility);
};

} // namespace vell
