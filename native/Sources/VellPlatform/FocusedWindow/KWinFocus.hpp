#pragma once

#include "FocusedWindow/FocusedWindowSource.hpp"

#include <memory>
#include <string>

namespace vell {

// The process that owns KWin's active window (KDE Plasma 5.27 and 6). A script loaded into the
// KWin that runs as `compositor` reports the active window once and at each activation, by D-Bus,
// to an object exported on a session-bus connection of this one's own: its `pid`, whether it is
// an X11 window (it has an X11 window id), and its app id. Reports are taken only from the unique
// bus name that owns org.kde.KWin, and only where that name's process is the compositor; every
// other caller is refused. The script file lives in a 0700 folder under $XDG_RUNTIME_DIR until KWin has read it;
// the script is unloaded when this goes.
//
// The connection, the loading and the reports live on a thread of its own with a main context of
// its own, so the caller's main loop neither turns for them nor waits on a round trip: asking is
// reading the last report. Nothing answers where the session bus, KWin, its scripting or
// $XDG_RUNTIME_DIR is missing, or before the first report; the first question waits for that
// report up to a short bound, later ones never wait.
class KWinFocus final : public FocusedWindowSource {
  public:
    explicit KWinFocus(pid_t compositor);
    ~KWinFocus() override;
    KWinFocus(const KWinFocus&) = delete;
    KWinFocus& operator=(const KWinFocus&) = delete;

    std::optional<FocusedWindowOwner> focusedWindowOwner() override;

    // Where the script reports: this connection's unique bus name (empty until connected), the
    // object path and the interface; the method is Activated(i pid, b x11, s app_id).
    std::string busName() const;
    static constexpr const char* objectPath = "/com/vell/app/FocusedWindow";
    static constexpr const char* interfaceName = "com.vell.app.FocusedWindow";

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
