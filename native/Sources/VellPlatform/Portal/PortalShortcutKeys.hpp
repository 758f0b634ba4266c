#pragma once

#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vell {

class GlobalShortcutsSession;

// A shortcut the desktop binds for us through the GlobalShortcuts portal, under a fixed id. All of
// a process's portal shortcuts share one portal session; a new combination builds the session anew
// (Plasma 5.27 reads the shortcuts only when a session is created). The desktop answers later: a
// grab is held from the start and reported lost when the desktop refuses it. The combination is a
// preference the desktop (or the user there) may change; presses of whatever key the desktop
// assigned arrive as presses of the grabbed combination.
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

    // The XDG shortcut form of a combination ("CTRL+ALT+space"): CTRL, ALT, SHIFT, LOGO, then the
    // key's keysym name. None for a key outside the grammar's table.
    static std::optional<std::string> trigger(std::uint16_t keyCode, std::uint64_t flags);

    // From the session: the desktop bound (true) or refused (false) the shortcut; a press and a
    // release of it.
    void boundChanged(bool bound);
    void activated();

  private:
    struct Grab {
        GrabId id = 0;
        std::uint16_t keyCode = 0;
        std::uint64_t flags = 0;
        PressHandler onPress;
        bool held = true;
    };

    std::string id_;
    std::string description_;
    std::shared_ptr<GlobalShortcutsSession> session_;
    std::optional<Grab> grab_;
    GrabId nextId_ = 1;
    GrabChangeHandler onGrabChanged_;
};

} // namespace vell
