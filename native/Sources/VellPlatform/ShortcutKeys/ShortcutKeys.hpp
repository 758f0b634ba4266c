#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// System-wide key combinations whose presses reach only us: an X11 key grab, or a shortcut the
// desktop's GlobalShortcuts portal binds for us. Keys are named by the grammar's virtual key codes
// and modifiers by the flags above. Main thread only; press handlers run on the context given at
// creation, once per physical press.
class ShortcutKeys {
  public:
    using GrabId = std::uint64_t;
    using PressHandler = std::function<void(std::uint16_t keyCode, std::uint64_t flags)>;
    // `held` false: the combination no longer reaches us (another client holds it, or the desktop
    // refused it); true: it does again.
    using GrabChangeHandler = std::function<void(GrabId id, bool held)>;

    // The facility this session offers: the portal in a Wayland session whose portal has
    // GlobalShortcuts, the X display otherwise. `id` and `description` name the shortcut to a
    // desktop that lists it (the portal keeps the user's own choice of keys under the id).
    static std::unique_ptr<ShortcutKeys> create(const std::string& id, const std::string& description,
                                                GMainContext* context = nullptr);

    virtual ~ShortcutKeys() = default;

    // Whether the facility can take grabs at all.
    virtual bool isOpen() const noexcept = 0;
    // Answers nothing when the combination is refused at once; nothing then stays grabbed. A grab
    // that must wait (an X11 keymap without its key) is answered, and isHeld() says when it holds.
    virtual std::optional<GrabId> grab(std::uint16_t keyCode, std::uint64_t flags, PressHandler onPress) = 0;
    virtual void ungrab(GrabId id) noexcept = 0;
    // Whether the grab is in force (or still being set up); false for an unknown id.
    virtual bool isHeld(GrabId id) const noexcept = 0;
    // Called on the main thread once per grab whose state changed later (for a desktop's binding,
    // also when the desktop's keys for it change). The handler may ungrab.
    virtual void setOnGrabChanged(GrabChangeHandler handler) = 0;
    // Whether a grab is a binding the desktop keeps, and asking for one may put a window of the
    // desktop in front (Plasma 5.27 opens System Settings): taken once, early, and kept.
    virtual bool bindsAhead() const noexcept { return false; }
    // The keys the desktop holds for the grab, as it words them ("Meta+D"); empty where the grab is
    // the combination itself or the desktop gave none.
    virtual std::string desktopKeys(GrabId) const { return {}; }
};

} // namespace vell
