#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

typedef struct _GMainContext GMainContext;

namespace vell {

// Modifier flags of a key event, as the shortcut grammar speaks of them.
namespace KeyEventFlag {
inline constexpr std::uint64_t capsLock = 1ull << 16;
inline constexpr std::uint64_t shift = 1ull << 17;
inline constexpr std::uint64_t control = 1ull << 18;
inline constexpr std::uint64_t option = 1ull << 19;
inline constexpr std::uint64_t command = 1ull << 20;
} // namespace KeyEventFlag

// A connection of our own to the X display ($DISPLAY) that passively grabs key combinations on the
// root window and reports their presses. A grabbed press reaches only us; every other key goes to
// the focused window untouched. Keys are named by the grammar's virtual key codes and modifiers by
// the flags above; this class translates both to and from the current keymap (Option is the
// modifier that holds Alt, Command the one that holds Super), and grabs again after the keymap
// changes. A grab the server refuses on the new keymap (another client holds that combination
// there) is reported, kept and tried again at each later keymap change.
//
// Main thread only: the connection is read by a source on `context`, and press handlers run there,
// once per physical press (key auto-repeat is not a press). The connection is kept until
// destruction.
class X11Keyboard {
  public:
    using GrabId = std::uint64_t;
    using PressHandler = std::function<void(std::uint16_t keyCode, std::uint64_t flags)>;
    // `held` false: a keymap change made the server refuse the grab, so its presses no longer
    // arrive; true: a later change took it back.
    using GrabChangeHandler = std::function<void(GrabId id, bool held)>;

    // nullptr means the global default context. Without a display, isOpen() is false and every
    // grab is refused.
    explicit X11Keyboard(GMainContext* context = nullptr);
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    bool isOpen() const noexcept;

    // Grabs the key with exactly the modifiers in `flags` (Shift, Control, Option, Command), also
    // with Caps Lock and Num Lock on. Answers nothing when there is no display, the key is not on
    // the keyboard, or the server refuses any of the grabs (another client holds the combination);
    // then nothing stays grabbed.
    std::optional<GrabId> grab(std::uint16_t keyCode, std::uint64_t flags, PressHandler onPress);
    void ungrab(GrabId id) noexcept;
    // Whether the grab is in force on the current keymap; false for an unknown id.
    bool isHeld(GrabId id) const noexcept;
    // Called on the main thread after a keymap change, once per grab whose state it changed. The
    // handler may ungrab.
    void setOnGrabChanged(GrabChangeHandler handler);

    // Whether $DISPLAY can be opened and offers the XTEST extension (synthetic key presses).
    static bool displayOffersKeyInjection();
    // Whether $DISPLAY can be opened at all.
    static bool displayCanBeOpened();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
