/*
 * Ties an Xlib connection to a GLib main loop: prepare and check decide whether events wait, and
 * dispatch hands them to the caller's drain, all working on the Source that attach fills in.
 */
#include "X11Display/X11DisplaySource.hpp"

#include "X11Display/X11Connection.hpp"

namespace vell::X11DisplaySource {

namespace {

struct Source {
    // Must stay first: GLib hands the callbacks a GSource pointer, which they cast back to Source.
    GSource base;
    Display* display;
    void (*drain)(void*);
    void* data;
    // Null once check has seen the loss, so the descriptor is removed only once.
    gpointer tag;
};

gboolean prepare(GSource* base, gint* timeout) {
    auto* source = reinterpret_cast<Source*>(base);
    *timeout = -1;
    XFlush(source->display);
    // Events that another Xlib call already read into the queue leave the socket silent, so
    // polling alone would miss them.
    return XQLength(source->display) > 0;
}

gboolean check(GSource* base) {
    auto* source = reinterpret_cast<Source*>(base);
    if (source->tag != nullptr && X11Connection::lost(source->display)) {
        // A lost connection's socket stays readable: the source sleeps from now on.
        g_source_remove_unix_fd(base, source->tag);
        source->tag = nullptr;
        return FALSE;
    }
    if (source->tag == nullptr) return FALSE;
    return XQLength(source->display) > 0 || (g_source_query_unix_fd(base, source->tag) & G_IO_IN) != 0;
}

gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
    auto* source = reinterpret_cast<Source*>(base);
    source->drain(source->data);
    return G_SOURCE_CONTINUE;
}

// No finalize callback: destroying the source leaves the display open.
GSourceFuncs functions{prepare, check, dispatch, nullptr, nullptr, nullptr};

} // namespace

GSource* attach(Display* display, GMainContext* context, void (*drain)(void*), void* data) {
    GSource* base = g_source_new(&functions, sizeof(Source));
    auto* source = reinterpret_cast<Source*>(base);
    source->display = display;
    source->drain = drain;
    source->data = data;
    source->tag = g_source_add_unix_fd(base, ConnectionNumber(display), G_IO_IN);
    g_source_attach(base, context);
    return base;
}

} // namespace vell::X11DisplaySource
