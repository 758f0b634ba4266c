#pragma once

#include <memory>

namespace vell {

// The paste keystroke, made ready before the text is written and posted after: it goes to
// whichever window has the keyboard focus, as if typed. Built on a connection of its own with the
// keys of the current keymap, so a keystroke that cannot be built is known before anything is
// written. One thread.
class PasteKeystroke {
  public:
    // The keys that paste: Control+V in ordinary applications, Control+Shift+V in most terminals,
    // Shift+Insert (PRIMARY in terminals, the clipboard in GTK, Qt and browser fields).
    enum class Keys { controlV, controlShiftV, shiftInsert };

    // None when there is no display, the display offers no key injection (XTEST), or the keymap
    // lacks one of the keys.
    // On a wlroots compositor that offers a virtual keyboard, the keystroke goes there instead
    // (see VirtualKeyboardPasteKeystroke.hpp); none when it cannot be built. Else, in a Wayland
    // session whose portal has RemoteDesktop, it goes through that portal's keyboard session; none
    // until that session has started.
    static std::unique_ptr<PasteKeystroke> create(Keys keys = Keys::controlV);
    // Starts what create() needs ahead of the first paste: the RemoteDesktop session, whose
    // consent dialog the desktop may show. Nothing to do on X11.
    static void prepare();

    // Whether this session has a way to post the keystroke at all: a virtual keyboard, a
    // RemoteDesktop portal, or a display with XTEST.
    static bool canBePosted();

    virtual ~PasteKeystroke() = default;

    // Lets go of every modifier key still held but the lock keys and the keystroke's own Control,
    // so the focused window gets exactly the keystroke; then presses its modifiers and its key
    // and lets them go in reverse order, then flushes. False when the connection failed.
    virtual bool post() = 0;
};

} // namespace vell
