#include "Workspace/Workspace.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "FocusedWindow/FocusedWindowSource.hpp"
#include "Workspace/ApplicationName.hpp"
#include "Workspace/ForeignToplevels.hpp"
#include "X11Display/X11Connection.hpp"
#include "X11Display/X11DisplaySource.hpp"
#include "X11Display/X11ErrorTrap.hpp"

// Before Xlib, whose macros clash with names in GTK's headers.
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace vell {

RunningApplication::Record::~Record() {
    if (pidfd >= 0) ::close(pidfd);
}

bool RunningApplication::isTerminated() const {
    const Record& r = *record_;
    if (r.processIdentifier) {
        if (r.pidfd < 0) return true; // the process was gone when it was looked up
        pollfd item{r.pidfd, POLLIN, 0};
        return ::poll(&item, 1, 0) > 0;
    }
    return r.windowGone.load();
}

bool RunningApplication::isSame(const RunningApplication& other) const noexcept {
    if (record_ == other.record_) return true;
    if (record_->processIdentifier && other.record_->processIdentifier)
        return *record_->processIdentifier == *other.record_->processIdentifier;
    return record_->window == other.record_->window;
}

namespace {

int openPidfd(pid_t pid) {
    if (pid <= 0) return -1;
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

} // namespace

struct Workspace::Impl {
    struct Watch {
        std::shared_ptr<RunningApplication::Record> record;
        GSource* pidfdSource = nullptr; // none for a window watch
    };

    GMainContext* context = nullptr;
    Display* display = nullptr;
    Window root = None;
    Window timeWindow = None; // ours, for server timestamps
    Atom activeWindow = None, wmPid = None, supported = None, timeProperty = None;
    GSource* source = nullptr;
    // Retries after the X server went away; the compositor may start a new one on the same name.
    GSource* retry = nullptr;
    int retriesLeft = 0;
    std::chrono::steady_clock::time_point lastAttempt{};
    ApplicationHandler onActivated;
    ApplicationHandler onTerminated;
    std::vector<Watch> watches;
    // Records handed out, by window, so that repeated looks share one pidfd and one liveness.
    std::map<Window, std::weak_ptr<RunningApplication::Record>> known;
    // In a Wayland session whose X server is gone or stalled, the compositor's own word on the
    // active window (KWin's script reports it), looked for at the first such question; its
    // records by process.
    std::shared_ptr<FocusedWindowSource> compositorFocus;
    bool compositorLookedFor = false;
    std::map<pid_t, std::weak_ptr<RunningApplication::Record>> knownProcesses;

    ~Impl() {
        for (Watch& watch : watches)
            dropSource(watch);
        watches.clear();
        if (retry != nullptr) {
            g_source_destroy(retry);
            g_source_unref(retry);
        }
        disconnect();
    }

    bool connect() {
        lastAttempt = std::chrono::steady_clock::now();
        display = X11Connection::open();
        if (display == nullptr) return false;
        const X11Deadline deadline(display);
        root = DefaultRootWindow(display);
        activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        wmPid = XInternAtom(display, "_NET_WM_PID", False);
        supported = XInternAtom(display, "_NET_SUPPORTED", False);
        timeProperty = XInternAtom(display, "VELL_WORKSPACE_TIME", False);
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        timeWindow = XCreateWindow(display, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                                   &attributes);
        // Keeps whatever the root's mask holds for this connection and adds property changes.
        XSelectInput(display, root, PropertyChangeMask);
        XSync(display, False);
        if (X11Connection::lost(display)) {
            disconnect();
            return false;
        }
        source = X11DisplaySource::attach(
            display, context, [](void* impl) { static_cast<Impl*>(impl)->drain(); }, this);
        return true;
    }

    void disconnect() {
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
        X11Connection::close(display);
        display = nullptr;
    }

    // The server went away: its windows with it. Looks for a new server for a while, and at each
    // question after that.
    void lose() {
        disconnect();
        std::vector<std::shared_ptr<RunningApplication::Record>> gone;
        for (auto& [window, weak] : known)
            if (auto record = weak.lock()) {
                record->windowGone = true;
                if (!record->processIdentifier) gone.push_back(std::move(record));
            }
        known.clear();
        for (const auto& record : gone)
            terminated(record);
        retriesLeft = kRetries;
        if (retry != nullptr) return;
        retry = g_timeout_source_new(kRetryMilliseconds);
        g_source_set_callback(
            retry,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                if (self->display == nullptr && --self->retriesLeft >= 0 && !self->connect())
                    return G_SOURCE_CONTINUE;
                g_source_unref(self->retry);
                self->retry = nullptr;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry, context);
    }

    // Whether a connection is there to ask: a lost one is dropped, and a new server looked for at
    // most once a retry period.
    bool connected() {
        if (display != nullptr && X11Connection::lostByNow(display)) lose();
        if (display == nullptr && wasConnected && retry == nullptr &&
            std::chrono::steady_clock::now() - lastAttempt >= std::chrono::milliseconds(kRetryMilliseconds))
            connect();
        return display != nullptr;
    }

    static constexpr int kRetries = 30;
    static constexpr unsigned kRetryMilliseconds = 1000;
    bool wasConnected = false;

    static void dropSource(Watch& watch) {
        if (watch.pidfdSource == nullptr) return;
        g_source_destroy(watch.pidfdSource);
        g_source_unref(watch.pidfdSource);
        watch.pidfdSource = nullptr;
    }

    std::optional<Window> readWindowProperty(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) != Success)
            return std::nullopt;
        std::optional<Window> value;
        if (type == XA_WINDOW && format == 32 && count == 1)
            value = reinterpret_cast<unsigned long*>(data)[0];
        if (data != nullptr) XFree(data);
        return value;
    }

    std::optional<RunningApplication> applicationOf(Window window) {
        for (auto it = known.begin(); it != known.end();) {
            if (it->second.expired())
                it = known.erase(it);
            else
                ++it;
        }
        if (const auto found = known.find(window); found != known.end()) {
            if (auto record = found->second.lock(); record && !record->windowGone.load())
                return RunningApplication(std::move(record));
        }
        auto record = std::make_shared<RunningApplication::Record>();
        record->window = window;
        {
            X11ErrorTrap trap(display);
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, window, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                   &after, &data) == Success &&
                type == XA_CARDINAL && format == 32 && count == 1) {
                const auto pid = static_cast<pid_t>(reinterpret_cast<unsigned long*>(data)[0]);
                if (pid > 0) record->processIdentifier = pid;
            }
            if (data != nullptr) XFree(data);
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(display, window, &hint) != 0) {
                if (hint.res_name != nullptr && hint.res_name[0] != '\0')
                    record->bundleIdentifier = hint.res_name;
                if (hint.res_class != nullptr && hint.res_class[0] != '\0')
                    record->localizedName = hint.res_class;
            }
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
            // Tells us when the window is destroyed.
            XSelectInput(display, window, StructureNotifyMask);
            if (trap.errors() != 0) return std::nullopt; // the window is gone already
        }
        if (record->processIdentifier) record->pidfd = openPidfd(*record->processIdentifier);
        known[window] = record;
        return RunningApplication(std::move(record));
    }

    // The owner of the compositor's active window, where it says: a Wayland window (one on the X
    // server that does not answer could not be seen to read a paste). Named by its app id.
    std::optional<RunningApplication> frontmostOnCompositor() {
        if (!DesktopSession::current().wayland) return std::nullopt;
        if (!compositorLookedFor) {
            compositorLookedFor = true;
            if (const auto compositor = DesktopSession::compositorProcess())
                compositorFocus = focusedWindowSourceFor(*compositor);
        }
        if (!compositorFocus) return std::nullopt;
        const std::optional<FocusedWindowOwner> owner = compositorFocus->focusedWindowOwner();
        if (!owner || owner->x11 || owner->process <= 0) return std::nullopt;
        const std::optional<std::string> appId =
            owner->appId.empty() ? std::nullopt : std::optional<std::string>(owner->appId);
        for (auto it = knownProcesses.begin(); it != knownProcesses.end();) {
            if (it->second.expired())
                it = knownProcesses.erase(it);
            else
                ++it;
        }
        if (const auto found = knownProcesses.find(owner->process); found != knownProcesses.end()) {
            auto record = found->second.lock();
            if (record && record->bundleIdentifier == appId) {
                const RunningApplication application(std::move(record));
                // A process of that number that ended is not this one.
                if (!application.isTerminated()) return application;
            }
        }
        auto record = std::make_shared<RunningApplication::Record>();
        record->processIdentifier = owner->process;
        record->bundleIdentifier = appId;
        record->localizedName = applicationNameOfAppId(appId);
        record->pidfd = openPidfd(owner->process);
        knownProcesses[owner->process] = record;
        return RunningApplication(std::move(record));
    }

    // A question that found the server gone, or not answering within the bound, drops the
    // connection and starts the look for a new server: the source stops watching a lost
    // connection, and nothing else would.
    bool lostDuringQuestion() {
        if (display == nullptr || !X11Connection::lost(display)) return false;
        lose();
        return true;
    }

    std::optional<RunningApplication> frontmostOnServer() {
        const X11Deadline deadline(display);
        std::optional<Window> window;
        {
            X11ErrorTrap trap(display);
            window = readWindowProperty(root, activeWindow);
        }
        // Our own window can be named by a stale property: its id may be one the server handed out
        // before, to a window since destroyed.
        if (!window || *window == None || *window == timeWindow || *window == root) return std::nullopt;
        return applicationOf(*window);
    }

    std::optional<RunningApplication> frontmost() {
        if (!connected()) return frontmostOnCompositor();
        std::optional<RunningApplication> application = frontmostOnServer();
        if (lostDuringQuestion()) return frontmostOnCompositor();
        return application;
    }

    bool activeWindowIsNone() {
        if (!connected()) return false;
        bool none = false;
        {
            const X11Deadline deadline(display);
            X11ErrorTrap trap(display);
            none = readWindowProperty(root, activeWindow).value_or(None) == None;
        }
        return !lostDuringQuestion() && none;
    }

    bool supportsActivation() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                               &after, &data) != Success)
            return false;
        bool found = false;
        if (type == XA_ATOM && format == 32) {
            const auto* atoms = reinterpret_cast<unsigned long*>(data);
            found = std::find(atoms, atoms + count, activeWindow) != atoms + count;
        }
        if (data != nullptr) XFree(data);
        return found;
    }

    // A server time: the PropertyNotify of a zero-length append to our own window, waited for at
    // most a second (then CurrentTime), or until the connection is lost. Other events stay queued
    // for the source.
    Time serverTime() {
        unsigned char none = 0;
        XChangeProperty(display, timeWindow, timeProperty, XA_STRING, 8, PropModeAppend, &none, 0);
        XFlush(display);
        const auto matches = [](Display*, XEvent* e, XPointer arg) -> Bool {
            const auto* self = reinterpret_cast<const Impl*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == self->timeWindow &&
                   e->xproperty.atom == self->timeProperty;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            XEvent event;
            if (XCheckIfEvent(display, &event, matches, reinterpret_cast<XPointer>(this)) != 0)
                return event.xproperty.time;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A lost connection's socket stays readable: waiting on it would spin.
            if (left.count() <= 0 || X11Connection::lost(display)) return CurrentTime;
            pollfd item{ConnectionNumber(display), POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(left.count()) + 1);
        }
    }

    bool activate(const RunningApplication& application) {
        if (!connected() || application.isTerminated()) return false;
        const bool asked = activateOnServer(application);
        return !lostDuringQuestion() && asked;
    }

    bool activateOnServer(const RunningApplication& application) {
        const X11Deadline deadline(display);
        const auto window = static_cast<Window>(application.window());
        {
            X11ErrorTrap trap(display);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) == 0 || trap.errors() != 0) return false;
        }
        if (!supportsActivation()) return false;
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.message_type = activeWindow;
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2; // a pager: the user asked for it, no focus-stealing rules
        message.xclient.data.l[1] = static_cast<long>(serverTime());
        message.xclient.data.l[2] = static_cast<long>(readWindowProperty(root, activeWindow).value_or(None));
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
        XFlush(display);
        return !X11Connection::lost(display);
    }

    void terminated(const std::shared_ptr<RunningApplication::Record>& record) {
        const auto found =
            std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.record == record; });
        if (found == watches.end()) return;
        dropSource(*found);
        watches.erase(found);
        if (onTerminated) {
            const auto handler = onTerminated; // it may replace itself
            handler(RunningApplication(record));
        }
    }

    void handle(const XEvent& event) {
        if (event.type == PropertyNotify && event.xproperty.window == root &&
            event.xproperty.atom == activeWindow) {
            const auto application = frontmost();
            if (application && onActivated) {
                const auto handler = onActivated;
                handler(*application);
            }
        } else if (event.type == DestroyNotify) {
            const Window window = event.xdestroywindow.window;
            const auto found = known.find(window);
            if (found == known.end()) return;
            const auto record = found->second.lock();
            known.erase(found);
            if (!record) return;
            record->windowGone = true;
            if (!record->processIdentifier) terminated(record);
        }
    }

    void drain() {
        while (display != nullptr && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        if (display != nullptr && X11Connection::lost(display)) lose();
    }
};

namespace {

struct PidfdWatchTarget {
    Workspace::Impl* impl;
    std::weak_ptr<RunningApplication::Record> record;
};

} // namespace

Workspace::Workspace(GMainContext* context) : impl_(std::make_unique<Impl>()) {
    Impl& x = *impl_;
    x.context = context;
    if (DesktopSession::current().frontmost == DesktopFacility::wlroots) {
        toplevels_ = ForeignToplevels::open(context);
        if (toplevels_) return;
    }
    x.wasConnected = x.connect();
}

Workspace::~Workspace() = default;

bool Workspace::isOpen() const noexcept {
    return toplevels_ != nullptr || impl_->display != nullptr || impl_->wasConnected;
}

std::optional<RunningApplication> Workspace::frontmostApplication() {
    if (toplevels_) return toplevels_->frontmost();
    return impl_->frontmost();
}

bool Workspace::focusUnseen() {
    return !toplevels_ && DesktopSession::current().wayland && impl_->activeWindowIsNone();
}

bool Workspace::focusOnUnseenApplication() {
    if (!focusUnseen()) return false;
    GList* windows = gtk_window_list_toplevels();
    bool ours = false;
    for (GList* item = windows; item != nullptr && !ours; item = item->next)
        ours = gtk_window_is_active(GTK_WINDOW(item->data)) != FALSE;
    g_list_free(windows);
    return !ours;
}

bool Workspace::activate(const RunningApplication& application) {
    if (toplevels_) return toplevels_->activate(application);
    return impl_->activate(application);
}

void Workspace::setOnApplicationActivated(ApplicationHandler handler) {
    if (toplevels_)
        toplevels_->onActivated = std::move(handler);
    else
        impl_->onActivated = std::move(handler);
}

void Workspace::setOnApplicationTerminated(ApplicationHandler handler) {
    if (toplevels_)
        toplevels_->onTerminated = std::move(handler);
    else
        impl_->onTerminated = std::move(handler);
}

void Workspace::watchTermination(const RunningApplication& application) {
    if (toplevels_) return toplevels_->watchTermination(application);
    Impl& x = *impl_;
    const auto& record = application.record();
    // Without a server only a process can be watched (the compositor named it).
    if (x.display == nullptr && record->pidfd < 0) return;
    for (const Impl::Watch& watch : x.watches)
        if (watch.record == record) return;
    Impl::Watch watch{record, nullptr};
    if (record->pidfd >= 0) {
        GSource* source = g_unix_fd_source_new(record->pidfd, G_IO_IN);
        auto* target = new PidfdWatchTarget{&x, record};
        GUnixFDSourceFunc ready = [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* t = static_cast<PidfdWatchTarget*>(data);
            if (auto r = t->record.lock()) t->impl->terminated(r); // destroys this source
            return G_SOURCE_REMOVE;
        };
        // A unix fd source calls its callback with the fd and condition first (GLib's own idiom).
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)),
                              target, [](gpointer data) { delete static_cast<PidfdWatchTarget*>(data); });
        g_source_attach(source, x.context);
        watch.pidfdSource = source;
    }
    x.watches.push_back(std::move(watch));
}

void Workspace::unwatchTermination(const RunningApplication& application) {
    if (toplevels_) return toplevels_->unwatchTermination(application);
    Impl& x = *impl_;
    const auto found = std::find_if(x.watches.begin(), x.watches.end(),
                                    [&](const Impl::Watch& w) { return w.record == application.record(); });
    if (found == x.watches.end()) return;
    Impl::dropSource(*found);
    x.watches.erase(found);
}

} // namespace vell
