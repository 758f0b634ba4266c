#include "Workspace/ForeignToplevels.hpp"

#include "Workspace/ApplicationName.hpp"

#include "Wayland/WaylandConnection.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <gio/gio.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace vell {

struct ForeignToplevels::Toplevel {
    ForeignToplevels* owner = nullptr;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::shared_ptr<RunningApplication::Record> record;
    std::optional<std::string> appId;
    bool activated = false;        // as of the last done
    bool pendingActivated = false; // as of the last state event
};

namespace {

// Regardless of case: a window of ours on XWayland is named by its WM_CLASS class, which GTK
// capitalizes ("Com.vell.app").
bool isOwnAppId(const std::string& appId) {
    if (GApplication* application = g_application_get_default()) {
        const char* id = g_application_get_application_id(application);
        if (id != nullptr && g_ascii_strcasecmp(appId.c_str(), id) == 0) return true;
    }
    const char* program = g_get_prgname();
    return program != nullptr && g_ascii_strcasecmp(appId.c_str(), program) == 0;
}

} // namespace

// The protocol's events, dispatched to the owner. A handler the owner calls may ask the workspace
// again; the owner then answers from what it knows without a round trip.
struct ToplevelEvents {
    using T = ForeignToplevels::Toplevel;
    static T& of(void* data) { return *static_cast<T*>(data); }

    static void title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text) {
        of(data).appId = text;
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        bool activated = false;
        const auto* begin = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            activated = activated || begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        of(data).pendingActivated = activated;
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) { of(data).owner->done(of(data)); }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1*) { of(data).owner->closed(of(data)); }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener{
        title, appId, outputEnter, outputLeave, state, done, closed, parent};

    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle) {
        auto* owner = static_cast<ForeignToplevels*>(data);
        T& added = owner->toplevels_.emplace_back();
        added.owner = owner;
        added.handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, &added);
    }
    static void finished(void*, zwlr_foreign_toplevel_manager_v1*) {}
    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener{toplevel, finished};
};

std::unique_ptr<ForeignToplevels> ForeignToplevels::open(GMainContext* context) {
    std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    if (!connection) return nullptr;
    std::unique_ptr<ForeignToplevels> self(new ForeignToplevels);
    self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    self->seat_ = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 1));
    self->connection_ = std::move(connection);
    if (self->manager_ == nullptr) return nullptr;
    zwlr_foreign_toplevel_manager_v1_add_listener(self->manager_, &ToplevelEvents::managerListener,
                                                  self.get());
    // The toplevels that exist now, and then their states.
    if (!self->connection_->roundtrip() || !self->connection_->roundtrip()) return nullptr;
    self->connection_->attach(context);
    return self;
}

ForeignToplevels::~ForeignToplevels() {
    for (Toplevel& toplevel : toplevels_)
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (manager_ != nullptr) {
        // The compositor answers with `finished`; only then may the manager's proxy go.
        zwlr_foreign_toplevel_manager_v1_stop(manager_);
        connection_->roundtrip();
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
}

void ForeignToplevels::done(Toplevel& toplevel) {
    if (!toplevel.record) {
        toplevel.record = std::make_shared<RunningApplication::Record>();
        toplevel.record->window = nextWindow_++;
    }
    RunningApplication::Record& record = *toplevel.record;
    if (record.bundleIdentifier != toplevel.appId || !record.localizedName) {
        record.bundleIdentifier = toplevel.appId;
        record.localizedName = applicationNameOfAppId(toplevel.appId);
    }
    if (toplevel.appId && !record.processIdentifier && isOwnAppId(*toplevel.appId)) {
        record.processIdentifier = ::getpid();
        record.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    }
    const bool becameActive = toplevel.pendingActivated && !toplevel.activated;
    toplevel.activated = toplevel.pendingActivated;
    if (toplevel.activated)
        active_ = &toplevel;
    else if (active_ == &toplevel)
        active_ = nullptr;
    if (becameActive && onActivated) {
        const auto handler = onActivated;
        ++dispatching_;
        handler(RunningApplication(toplevel.record));
        --dispatching_;
    }
}

void ForeignToplevels::closed(Toplevel& toplevel) {
    if (active_ == &toplevel) active_ = nullptr;
    const std::shared_ptr<RunningApplication::Record> record = toplevel.record;
    zwlr_foreign_toplevel_handle_v1_destroy(toplevel.handle);
    toplevels_.remove_if([&](const Toplevel& t) { return &t == &toplevel; });
    if (!record) return;
    record->windowGone = true;
    const auto found = std::find(watched_.begin(), watched_.end(), record);
    if (found == watched_.end()) return;
    watched_.erase(found);
    if (onTerminated) {
        const auto handler = onTerminated;
        ++dispatching_;
        handler(RunningApplication(record));
        --dispatching_;
    }
}

std::optional<RunningApplication> ForeignToplevels::frontmost() {
    // The state as the compositor has it now, unless we are inside its events already.
    if (dispatching_ == 0) connection_->roundtrip();
    if (active_ == nullptr || !active_->record) return std::nullopt;
    return RunningApplication(active_->record);
}

bool ForeignToplevels::activate(const RunningApplication& application) {
    if (seat_ == nullptr) return false;
    for (Toplevel& toplevel : toplevels_) {
        if (!toplevel.record || toplevel.record->window != application.window()) continue;
        zwlr_foreign_toplevel_handle_v1_activate(toplevel.handle, seat_);
        return connection_->flush();
    }
    return false;
}

void ForeignToplevels::watchTermination(const RunningApplication& application) {
    if (std::find(watched_.begin(), watched_.end(), application.record()) == watched_.end())
        watched_.push_back(application.record());
}

void ForeignToplevels::unwatchTermination(const RunningApplication& application) {
    std::erase(watched_, application.record());
}

} // namespace vell
