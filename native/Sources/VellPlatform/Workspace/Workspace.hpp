#pragma once

#include "Workspace/RunningApplication.hpp"

#include <functional>
#include <memory>
#include <optional>

typedef struct _GMainContext GMainContext;

namespace vell {

class ForeignToplevels;

// The desktop's running applications as far as a paste needs them: which one is frontmost, how
// to bring one to the front, and notices when one becomes active or a watched one ends.
//
// On X11 with an EWMH window manager: the frontmost application is the client of the root's
// _NET_ACTIVE_WINDOW, its process the window's _NET_WM_PID, its bundle identifier and name the
// instance and class of WM_CLASS. Activation is the _NET_ACTIVE_WINDOW client message a pager
// sends. A connection of its own, read by a source on `context`.
//
// In a Wayland session whose X server (XWayland) is gone or does not answer within its bound, the
// frontmost application is the owner of the compositor's active Wayland window where the
// compositor says (FocusedWindowSource: KWin), named by its app id as a toplevel is.
//
// On a wlroots compositor that offers wlr-foreign-toplevel-management, the desktop session
// chooses that instead (see ForeignToplevels.hpp).
//
// Main thread only: every call, and every notice, on the thread that iterates `context`.
class Workspace {
  public:
    using ApplicationHandler = std::function<void(const RunningApplication&)>;

    // nullptr means the global default context. Without a display the workspace is empty: no
    // frontmost application, no activation, no notices.
    explicit Workspace(GMainContext* context = nullptr);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    bool isOpen() const noexcept;

    std::optional<RunningApplication> frontmostApplication();

    // True when the focus is on a window this workspace cannot see: in a Wayland session served
    // through XWayland, an X server with no active window means a Wayland window has the focus.
    // Then no application, remembered or not, is where the user is. False on plain X11, where no
    // active window means no window has the focus.
    bool focusUnseen();

    // True when the focus is unseen and no window of this process is the active one: then another
    // application's Wayland window has it. GTK knows whether our own windows are active on either
    // of its backends (the overlay panels never are); a window of ours being active, our main
    // window or a dialog, makes this false.
    bool focusOnUnseenApplication();

    // Asks the window manager to bring the application's window to the front. False when the
    // window manager offers no activation or the window is gone; true means only that it was asked.
    bool activate(const RunningApplication& application);

    // Called each time another window becomes the active one.
    void setOnApplicationActivated(ApplicationHandler handler);
    // Called once for each watched application when it ends (its process exits, or without a
    // process, its window is destroyed). Watching an application already watched does nothing.
    void setOnApplicationTerminated(ApplicationHandler handler);
    void watchTermination(const RunningApplication& application);
    void unwatchTermination(const RunningApplication& application);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<ForeignToplevels> toplevels_;
};

} // namespace vell
