#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_interface;
struct wl_registry;
typedef struct _GMainContext GMainContext;

namespace vell::wayland {

// A client connection of our own to the compositor of $WAYLAND_DISPLAY, with the globals it
// offered when opened. One thread: every call and every event on the thread that owns it.
class Connection {
  public:
    struct Global {
        std::uint32_t name = 0;
        std::string interface;
        std::uint32_t version = 0;
    };

    // None when WAYLAND_DISPLAY is unset or empty (libwayland would otherwise try "wayland-0") or
    // the compositor cannot be reached.
    static std::unique_ptr<Connection> open();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const noexcept { return display_; }
    const std::vector<Global>& globals() const noexcept { return globals_; }
    bool offers(const std::string& interface) const;

    // Binds the first global of `interface` at its version or `maximumVersion`, whichever is lower;
    // nullptr when the compositor does not offer it.
    void* bind(const wl_interface* interface, std::uint32_t maximumVersion);

    // Sends what is queued and waits until the compositor has handled it, dispatching the events
    // that came meanwhile. False once the connection has failed (a protocol error or a hang-up).
    bool roundtrip();
    bool flush();
    bool failed() const;

    // Events are dispatched as they arrive while `context` is iterated (nullptr: the default
    // context); without it, only inside roundtrip().
    void attach(GMainContext* context);

    struct Source;

  private:
    Connection() = default;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::vector<Global> globals_;
    Source* source_ = nullptr;
    // Set by attach(): a program that never attaches (the clipboard worker) then links no GLib.
    void (*destroySource_)(Source*) = nullptr;
};

} // namespace vell::wayland
