#pragma once

#include "Workspace/RunningApplication.hpp"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

typedef struct _GMainContext GMainContext;
struct wl_seat;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace vell {

namespace wayland {
class Connection;
}

// The workspace on a wlroots compositor's wlr-foreign-toplevel-management protocol, on a Wayland
// connection of its own read from `context`: the frontmost application is the toplevel in the
// activated state, its bundle identifier the toplevel's app id and its name the name of the desktop
// entry named after that app id, else the app id itself; never the title, which names the user's
// document. Toplevels tell no process, so an application is known by its toplevel (window) and
// ends when the toplevel closes; a toplevel whose app id is this program's (its GApplication id or
// program name) is given this process, so that it is never taken for another application.
// Activation asks the compositor to activate the toplevel on the first seat. Main thread only.
class ForeignToplevels {
  public:
    using ApplicationHandler = std::function<void(const RunningApplication&)>;

    // None when there is no Wayland session or the compositor offers no foreign-toplevel manager.
    static std::unique_ptr<ForeignToplevels> open(GMainContext* context);
    ~ForeignToplevels();
    ForeignToplevels(const ForeignToplevels&) = delete;
    ForeignToplevels& operator=(const ForeignToplevels&) = delete;

    std::optional<RunningApplication> frontmost();
    bool activate(const RunningApplication& application);
    void watchTermination(const RunningApplication& application);
    void unwatchTermination(const RunningApplication& application);

    ApplicationHandler onActivated;
    ApplicationHandler onTerminated;

    struct Toplevel;

  private:
    ForeignToplevels() = default;
    void done(Toplevel& toplevel);
    void closed(Toplevel& toplevel);

    std::unique_ptr<wayland::Connection> connection_;
    wl_seat* seat_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::list<Toplevel> toplevels_;
    Toplevel* active_ = nullptr;
    std::vector<std::shared_ptr<RunningApplication::Record>> watched_;
    std::uint64_t nextWindow_ = 1;
    int dispatching_ = 0;

    friend struct ToplevelEvents;
};

} // namespace vell
