#pragma once

#include <X11/Xlib.h>

#include <chrono>

namespace vell::X11Connection {

// Connections whose loss the process survives. On a Wayland session the X server is Xwayland,
// which the compositor may end or restart at any time; Xlib's I/O error path would end the
// process. Xlib first calls the process-wide I/O error handler (its default prints and exits),
// then the display's exit handler (its default exits). Both are replaced here for these
// connections only: any other display (GTK's own, on an X11 session) still goes to the handler
// that was there before, so losing that one ends the process as before.
//
// After a loss Xlib marks the display broken: requests are dropped, replies read as failures and
// XPending answers 0; XNextEvent with an empty queue must not be called (it reads no event).

// Opens `name` ($DISPLAY when null) within `bound`: a server that accepts the connection but
// never answers it (stopped) costs no more. Null where no display answers in time, or while an
// earlier attempt still waits for its server. The server is asked first without Xlib, whose
// connecting holds a lock every Xlib connection of the process takes.
Display* open(const char* name = nullptr, std::chrono::milliseconds bound = std::chrono::seconds(3));

// Whether the server closed the connection, or it stalled past a deadline's bound.
bool lost(Display* display);

// Closes a connection from open(), lost or not.
void close(Display* display);

// Whether the application's own windows are on the X server ($DISPLAY): an X11 session, or GTK on
// XWayland. A server that stalls then stops the application whatever it waits on. False until set.
void setWindowsOnServer(bool on);
bool windowsOnServer();

// Whether the connection has been lost by now: reads what the server sent without waiting, which
// is where Xlib hears that the server went away.
bool lostByNow(Display* display);

} // namespace vell::X11Connection

namespace vell {

// While one lives, a call on its display that waits on the server longer than `bound` ends: the
// connection's socket is shut down, the call returns as on a lost connection, and the connection
// counts as lost. For connections from X11Connection::open only.
class X11Deadline {
  public:
    // `besideOwnWindows`: armed only where the application's own windows are not on the server
    // (X11Connection::windowsOnServer), as in a Wayland session beside XWayland.
    enum class Scope { always, besideOwnWindows };

    explicit X11Deadline(Display* display, std::chrono::milliseconds bound = std::chrono::seconds(3));
    X11Deadline(Display* display, Scope scope);
    ~X11Deadline();
    X11Deadline(const X11Deadline&) = delete;
    X11Deadline& operator=(const X11Deadline&) = delete;

  private:
    unsigned long id_ = 0; // 0 when not armed
};

} // namespace vell
