#pragma once

#include <memory>

namespace vell {

// The paste keystroke, Control+V, made ready before the text is written and posted after: it goes
// to whichever window has the keyboard focus, as if typed. Built on a connection of its own with
// the keys of the current keymap, so a keystroke that cannot be built is known before anything is
// written. One thread.
class PasteKeystroke {
  public:
    // None when there is no display, the display offers no key injection (XTEST), or the keymap
    // has no Control or no V key.
    // On a wlroots compositor that offers a virtual keyboard, the keystroke goes there instead
    // (see VirtualKeyboardPasteKeystroke.hpp); none when it cannot be built. Else, in a Wayland
    // session whose portal has RemoteDesktop, it goes through that portal's keyboard session; none
    // until that session has started.
    static std::unique_ptr<PasteKeystroke> create();
    // Starts what create() needs ahead of the first paste: the RemoteDesktop session, whose
    // consent dialog the desktop may show. Nothing to do on X11.
    static void prepare();

    // Whether this session has a way to post the keystroke at all: a virtual keyboard, a
    // RemoteDesktop portal, or a display with XTEST.
    static bool canBePosted();

    virtual ~PasteKeystroke() = default;

    // Lets go of every modifier key still held but Control and the lock keys, so the focused
    // window gets exactly Control+V; then presses Control and V and lets both go (down, down, up,
    // up), then flushes. False when the connection failed.
    virtual bool post() = 0;
};

} // namespace vell
