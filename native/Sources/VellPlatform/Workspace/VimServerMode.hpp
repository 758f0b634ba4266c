#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace vell {

// What gvim would do with Shift+Insert now, asked through Vim's own X11 client-server protocol:
// a GUI Vim lists its window and server name in the root window's VimRegistry property and
// evaluates an expression appended to that window's Comm property, answering on the Comm property
// of the window the request names. The expression asked is fixed and only reads (the mode and the
// Insert mode mapping of the key); nothing is typed into the editor.
//
// Vim answers only while it waits for a key: in a dialog or a long command it answers late or
// never, so the caller bounds its wait. On a connection of its own, on the main thread (X errors
// are trapped process-wide); nothing here waits for the editor.
class VimServerMode {
  public:
    struct State {
        std::string mode;          // mode(1): "i" in Insert mode, "n" in Normal mode...
        std::string insertMapping; // what Shift+Insert is mapped to in Insert mode, or empty
    };

    // Sends the question to the Vim whose server window is `window` on $DISPLAY; none where no
    // Vim serves on that window or the question could not be sent.
    static std::unique_ptr<VimServerMode> ask(std::uint64_t window);
    ~VimServerMode();
    VimServerMode(const VimServerMode&) = delete;
    VimServerMode& operator=(const VimServerMode&) = delete;

    // The answer, once it came: reads what the server sent, without waiting.
    std::optional<State> answer();
    // No answer will come: the connection was lost, or Vim answered with an error.
    bool failed() const noexcept { return failed_; }

    // Whether Shift+Insert pastes at the cursor in that state: only in Insert mode, and only where
    // the key is mapped to <MiddleMouse> (Debian's system vimrc, Vim's gvimrc example), which puts
    // the "* register (the primary selection) there. Unmapped, Insert mode inserts the key's name
    // ("<S-Insert>") as text; mapped so, Normal and Visual mode put at the mouse pointer and
    // Replace mode overwrites the text after the cursor.
    static bool pastes(const State& state);

  private:
    VimServerMode(Display* display, unsigned long own);

    Display* display_;
    unsigned long own_; // our window, whose Comm property gets the answer
    std::string received_;
    std::optional<State> answer_;
    bool failed_ = false;
};

} // namespace vell
