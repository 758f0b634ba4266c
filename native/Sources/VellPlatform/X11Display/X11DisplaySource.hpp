#pragma once

#include <X11/Xlib.h>
#include <glib.h>

namespace vell::X11DisplaySource {

// A main-loop source over one Xlib connection: it flushes the connection before the loop sleeps,
// wakes when the socket is readable or events already wait in Xlib's queue, and then calls
// `drain(data)`, which reads the events. Once a connection from X11Connection::open is lost, it
// no longer wakes. Attached to `context`; the caller destroys and unrefs it.
GSource* attach(Display* display, GMainContext* context, void (*drain)(void*), void* data);

} // namespace vell::X11DisplaySource
