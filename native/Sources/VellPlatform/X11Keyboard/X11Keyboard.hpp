#pragma once

#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vell {

// A connection of our own to the X display ($DISPLAY) that passively grabs key combinations on the
// root window and reports their presses. A grabbed press reaches only us; every other key goes to
// the focused window untouched. Keys are named by the grammar's virtual key codes and modifiers by
// the flags above; this class translates both to the current keymap (Option is the modifier that
// holds Alt, Command the one that holds Super), and moves a grab whose key or modifiers a keymap
// change moved, taking the new place before letting go of the old. A keymap that lacks the key or
// modifier leaves the grab where it was; a grab made while the keymap lacks them waits, not held,
// and is taken (and reported held) at the first keymap change that brings them. A grab the server
// refuses on the new keymap (another client holds that combination there) is reported, kept and
// tried again at each later change.
//
// Main thread only: the connection is read by a source on `context`, and press handlers run there,
// once per physical press (key auto-repeat is not a press). The connection is kept until
// destruction. Each call waits on the server at most X11Deadline's bound: a server that goes away
// or stalls past it loses the connection, and from then on isOpen() is false and every grab is
// refused (a new keyboard opens a new connection).
class X11Keyboard final : public ShortcutKeys {
  public:
    // `held` false in a GrabChangeHandler: a keymap change made the server refuse the grab, so its
    // presses no longer arrive; true: a later change took it back.

    // nullptr means the global default context. Without a display, isOpen() is false and every
    // grab is refused.
    explicit X11Keyboard(GMainContext* context = nullptr);
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    bool isOpen() const noexcept override;

    // Grabs the key with exactly the modifiers in `flags` (Shift, Control, Option, Command), also
    // with Caps Lock and Num Lock on. Answers nothing when there is no display, the key is none the
    // grammar names, or the server refuses any of the grabs (another client holds the
    // combination); then nothing stays grabbed. Where the current keymap lacks the key or a
    // modifier, the grab waits for one that has them: isHeld() is false until then.
    std::optional<GrabId> grab(std::uint16_t keyCode, std::uint64_t flags, PressHandler onPress) override;
    void ungrab(GrabId id) noexcept override;
    // Whether the grab is in force on the current keymap; false for an unknown id.
    bool isHeld(GrabId id) const noexcept override;
    // Called on the main thread after a keymap change, once per grab whose state it changed. The
    // handler may ungrab.
    void setOnGrabChanged(GrabChangeHandler handler) override;

    // Whether $DISPLAY can be opened and offers the XTEST extension (synthetic key presses).
    static bool displayOffersKeyInjection();
    // Whether $DISPLAY can be opened at all.
    static bool displayCanBeOpened();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
