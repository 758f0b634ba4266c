#pragma once

#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vell {

class GlobalShortcutsSession;

// A shortcut the desktop binds for us through the GlobalShortcuts portal, under a fixed id. All of
// a process's portal shortcuts share one portal session, made once with every shortcut grabbed in
// the turn of the loop of the first grab; the desktop is asked to bind only a shortcut it does not
// list yet, or one given other keys here. The desktop answers later: a grab is held until then, and
// from then on only while the desktop holds a key for it (it may bind the shortcut with none when
// another one holds the keys); the user's keys given in the desktop's settings later are followed.
// The combination is a preference the desktop (or the user there) may change; presses of whatever
// key the desktop assigned arrive as presses of the grabbed combination.
//
// Releasing a grab stops its presses but leaves the shortcut bound, so the desktop keeps the
// user's choice and no consent dialog comes again for the same combination.
class PortalShortcutKeys final : public ShortcutKeys {
  public:
    PortalShortcutKeys(std::string id, std::string description, GMainContext* context = nullptr);
    ~PortalShortcutKeys() override;
    PortalShortcutKeys(const PortalShortcutKeys&) = delete;
    PortalShortcutKeys& operator=(const PortalShortcutKeys&) = delete;

    bool isOpen() const noexcept override;
    // One grab at a time: a new grab replaces the previous one. Nothing for a key outside the
    // grammar's table.
    std::optional<GrabId> grab(std::uint16_t keyCode, std::uint64_t flags, PressHandler onPress) override;
    void ungrab(GrabId id) noexcept override;
    bool isHeld(GrabId id) const noexcept override;
    void setOnGrabChanged(GrabChangeHandler handler) override;
    bool bindsAhead() const noexcept override { return true; }
    std::string desktopKeys(GrabId id) const override;

    // The XDG shortcut form of a combination ("CTRL+ALT+space"): CTRL, ALT, SHIFT, LOGO, then the
    // key's keysym name. None for a key outside the grammar's table.
    static std::optional<std::string> trigger(std::uint16_t keyCode, std::uint64_t flags);

    // From the session: the keys the desktop holds for the shortcut, as it words them (none: it is
    // not bound); a press of it.
    void boundChanged(const std::string& keys);
    void activated();

  private:
    struct Grab {
        GrabId id = 0;
        std::uint16_t keyCode = 0;
        std::uint64_t flags = 0;
        PressHandler onPress;
        bool held = true;
        std::string keys;
    };

    std::string id_;
    std::string description_;
    std::shared_ptr<GlobalShortcutsSession> session_;
    std::optional<Grab> grab_;
    GrabId nextId_ = 1;
    GrabChangeHandler onGrabChanged_;
};

} // namespace vell
