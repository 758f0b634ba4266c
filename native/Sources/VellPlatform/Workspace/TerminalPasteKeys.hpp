#pragma once

#include "Workspace/RunningApplication.hpp"

#include <string>
#include <vector>

namespace vell {

// Which keys paste into a destination. Terminals take Control+V as a control character for the
// shell, so a terminal is told apart by the names its window gives (the WM_CLASS instance and
// class on X11, the app id on Wayland): a known terminal by a table of its names, any other by its
// desktop entry, whose Categories hold "TerminalEmulator". The entry is the one whose
// StartupWMClass is one of the names, else the one whose id is (case aside), looked up in the
// applications folders of XDG_DATA_HOME and XDG_DATA_DIRS through GIO.
//
// Reads desktop entries: call it on the main thread (GIO's own cache of the folders).
class TerminalPasteKeys {
  public:
    enum class Kind {
        notTerminal,     // an ordinary application: Control+V pastes the clipboard
        controlShiftV,   // Control+Shift+V pastes the clipboard (VTE terminals, Konsole, kitty, foot...)
        shiftInsert,     // the xterm family: Shift+Insert pastes PRIMARY; no key pastes the clipboard
        unknownTerminal, // a terminal by its desktop entry, whose paste keys are not known
        // Editors whose Control+V edits (GUI Emacs scrolls, gvim starts a literal or Visual block):
        yankShiftInsert, // GNU Emacs: Shift+Insert is `yank`, which pastes the clipboard
        vimShiftInsert,  // gvim: Shift+Insert pastes PRIMARY only in some modes (VimServerMode)
    };

    static Kind of(const RunningApplication& application);
    // `names` as a window gives them, any case.
    static Kind of(const std::vector<std::string>& names);
};

} // namespace vell
