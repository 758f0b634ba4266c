#pragma once

#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include <filesystem>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace vell {

class RemoteDesktopSession;

// The paste keystroke through a keyboard-only RemoteDesktop portal session, where the desktop
// offers no virtual keyboard (GNOME, KDE Plasma in a Wayland session). The process keeps one
// session; the desktop asks the user once, and the restore token it gives (persist_mode 2) lets
// later sessions start without asking. The token stays in a file only this user can read
// ("$XDG_DATA_HOME/com.vell.app/remote-desktop-token", mode 0600) and is never logged.
struct RemoteDesktopPaste {
    // Starts the session when there is none yet (the desktop may show its dialog now). Answers at
    // once; the session's answer arrives on `context`.
    static void prepare(GMainContext* context = nullptr);
    // A keystroke on the started session; none while it is not started (refused, ended or not
    // answered yet): only prepare() asks the desktop again.
    static std::unique_ptr<PasteKeystroke> create(PasteKeystroke::Keys keys = PasteKeystroke::Keys::controlV,
                                                  GMainContext* context = nullptr);
    // Whether the session has started with a keyboard.
    static bool ready();

    static std::filesystem::path tokenFile();
};

} // namespace vell
