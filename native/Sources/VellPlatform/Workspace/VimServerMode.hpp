#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vell {

// What gvim would do with Shift+Insert now, asked through Vim's own X11 client-server protocol:
// a GUI Vim lists its window and server name in the root window's VimRegistry property and
// evaluates an expression appended to that window's Comm property, answering on the Comm property
// of the window the request names. The expression asked is fixed and only reads (the mode and the
// Insert mode mapping of the key); nothing is typed into the editor.
//
// Vim answers only while it waits for a key: in a dialog or a long command it answers late or
// never, so the wait is bounded. Blocking up to that bound, on a connection of its own; X errors
// are trapped process-wide (X11ErrorTrap), so call it on the main thread.
class VimServerMode {
  public:
    struct State {
        std::string mode;          // mode(1): "i" in Insert mode, "n" in Normal mode...
        std::string insertMapping; // what Shift+Insert is mapped to in Insert mode, or empty
    };

    // The state of the Vim whose server window is `window` on $DISPLAY; none where no Vim
    // serves on that window, or none answered within `bound`.
    static std::optional<State> of(std::uint64_t window, std::chrono::milliseconds bound);

    // Whether Shift+Insert pastes at the cursor in that state: only in Insert mode, and only where
    // the key is mapped to <MiddleMouse> (Debian's system vimrc, Vim's gvimrc example), which puts
    // the "* register (the primary selection) there. Unmapped, Insert mode inserts the key's name
    // ("<S-Insert>") as text; mapped so, Normal and Visual mode put at the mouse and Replace mode
    // overwrites the text after the cursor.
    static bool pastes(const State& state);
};

} // namespace vell
