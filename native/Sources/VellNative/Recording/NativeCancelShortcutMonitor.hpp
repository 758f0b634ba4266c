#pragma once

#include "Base/Async/Executor.hpp"
#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vell {

// Lets the user discard a recording with the cancel shortcut ("Option+X" by default) while another
// application has the keyboard focus. While active, the cancel combination is grabbed on the
// display: its press reaches only us and is consumed, and `onMatch` runs on a later turn of the main
// executor; every other key passes untouched. Inactive, nothing is grabbed, except where the
// desktop binds the shortcut for us (the GlobalShortcuts portal): asking it for a binding may put a
// window of the desktop in front (Plasma 5.27 opens System Settings), which must never happen during
// a dictation, so that binding is asked for once, with the dictation shortcut, and kept; its
// presses count only while active.
//
// Main thread: construction, setActive(), setShortcut(), destruction, and the press handling. The
// display connection is opened on the first activation that finds a display and kept until
// destruction, or until its server is lost (gone, or stalled past the bound of an X wait); the next
// activation then opens a new one. `lock` guards the state and is never held while keys are
// grabbed or released or while `onMatch` runs.
class NativeCancelShortcutMonitor {
  public:
    static constexpr const char* defaultShortcut = "Option+X";

    explicit NativeCancelShortcutMonitor(Executor& mainExecutor, GMainContext* context = nullptr);
    ~NativeCancelShortcutMonitor();
    NativeCancelShortcutMonitor(const NativeCancelShortcutMonitor&) = delete;
    NativeCancelShortcutMonitor& operator=(const NativeCancelShortcutMonitor&) = delete;

    std::function<void()> onMatch;

    // Replaced by the owner with the user's setting before each activation; while active the new
    // combination is grabbed in place of the old one.
    void setShortcut(std::string shortcut);
    std::string shortcut() const;

    // Activating answers false when there is no display or the system refuses the grab (another
    // client holds the combination, or the desktop gave its binding no key); dictation goes on
    // without the cancel shortcut then.
    // Deactivating releases the grab and answers true. `active` keeps the requested value either way.
    bool setActive(bool active);
    bool isActive() const;

    // Where the desktop binds the shortcut, asks for the binding now (in the same turn of the
    // loop as the dictation shortcut's, so that both go to the desktop together); nothing
    // elsewhere.
    void bindAhead();

  private:
    bool openKeyboard();
    // Grabs the current shortcut unless it is grabbed already; false when refused.
    bool grabCurrent();
    void releaseGrab();
    void handlePress(std::uint16_t keyCode, std::uint64_t flags);

    Executor& mainExecutor_;
    GMainContext* context_;
    std::unique_ptr<ShortcutKeys> keyboard_;
    std::optional<ShortcutKeys::GrabId> grab_;
    std::string grabbedShortcut_;

    mutable std::mutex lock_;
    std::string shortcut_ = defaultShortcut;
    bool active_ = false;
};

} // namespace vell
