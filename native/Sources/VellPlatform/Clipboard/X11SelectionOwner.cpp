#include "Clipboard/X11SelectionOwner.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "X11Display/X11Connection.hpp"
#include "X11Display/X11DisplaySource.hpp"
#include "Clipboard/AtomNames.hpp"
#include "Clipboard/DataControlPasteboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <glib-unix.h>
#include <poll.h>
#include <glib.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <utility>

namespace vell {

namespace {

// Connections whose errors are ours to ignore; every other one goes to the previous handler
// (GDK's, in the application).
std::mutex handlerLock;
std::set<Display*> ownConnections;
XErrorHandler previousHandler = nullptr;

int ignoreOwnErrors(Display* display, XErrorEvent* error) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard guard(handlerLock);
        if (ownConnections.contains(display)) return 0;
        previous = previousHandler;
    }
    return previous != nullptr ? previous(display, error) : 0;
}

void registerConnection(Display* display) {
    std::lock_guard guard(handlerLock);
    if (ownConnections.empty()) {
        XErrorHandler previous = XSetErrorHandler(ignoreOwnErrors);
        if (previous != ignoreOwnErrors) previousHandler = previous;
    }
    ownConnections.insert(display);
}

void unregisterConnection(Display* display) {
    std::lock_guard guard(handlerLock);
    ownConnections.erase(display);
}

// ICCCM's STRING is Latin-1.
std::vector<std::uint8_t> utf8ToLatin1Text(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        length = std::min(length, text.size() - i);
        if (length == 1) {
            bytes.push_back(lead);
        } else if (length == 2 && lead <= 0xC3 && lead >= 0xC2) {
            bytes.push_back(static_cast<std::uint8_t>(((lead & 0x03) << 6) |
                                                      (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
        } else {
            bytes.push_back('?');
        }
        i += length;
    }
    return bytes;
}

} // namespace

struct X11SelectionOwner::Impl {
    struct Target {
        Atom target = None;
        Atom type = None;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
        bool isText = false;
    };

    // One INCR transfer in progress: the next chunk goes when the requestor deletes the property.
    struct Transfer {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
        std::size_t offset = 0;
        bool toReader = false; // a text for the reader: its last chunk is reported
    };

    // The client behind a window: its resource base and, when local, its process.
    struct Client {
        std::optional<XID> base;
        std::optional<pid_t> process;
    };

    Display* display = nullptr;
    Window window = None;
    Atom selection = None;
    Atom timestampProperty = None;
    Atom targetsAtom = None, timestampAtom = None, multipleAtom = None, incrAtom = None, atomPair = None;
    Atom utf8String = None, textPlain = None, textAtom = None;
    int fixesEventBase = 0;
    std::size_t chunkBytes = 0;
    std::uint64_t changes = 0;
    bool owned = false;
    Time ownedSince = CurrentTime;
    std::vector<Target> targets;
    std::list<Transfer> transfers;
    std::function<void()> onTextServed;
    std::function<void()> onAsked;
    bool canIdentify = false; // the server has X-Resource 1.2
    // The bits of a resource id that a client chooses; the others are its base, the same for every
    // resource it made. 0 when unknown.
    XID resourceMask = 0;
    Client reader;
    Client asker;
    GSource* source = nullptr;
    bool textSent = false; // during one answer

    Atom intern(const char* name) const { return XInternAtom(display, name, False); }

    // A server time: the PropertyNotify of a zero-length append; CurrentTime once the connection
    // is lost. Other events stay queued. Called under a deadline, which ends the wait on a server
    // that stalls.
    Time serverTime() {
        unsigned char none = 0;
        XChangeProperty(display, window, timestampProperty, XA_STRING, 8, PropModeAppend, &none, 0);
        XFlush(display);
        const auto matches = [](Display*, XEvent* e, XPointer arg) -> Bool {
            const auto* self = reinterpret_cast<const Impl*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == self->window &&
                   e->xproperty.atom == self->timestampProperty;
        };
        for (;;) {
            XEvent event;
            if (XCheckIfEvent(display, &event, matches, reinterpret_cast<XPointer>(this)) != 0)
                return event.xproperty.time;
            if (X11Connection::lost(display)) return CurrentTime;
            pollfd item{ConnectionNumber(display), POLLIN, 0};
            ::poll(&item, 1, -1);
        }
    }

    bool take(std::vector<Target> content) {
        const X11Deadline deadline(display, X11Deadline::Scope::besideOwnWindows);
        transfers.clear();
        const Time time = serverTime();
        // A loss of an earlier ownership still queued must not count against this one, nor a read
        // of the earlier content as a read of this one (a reader may be awaited from before).
        {
            auto waiting = std::exchange(onTextServed, nullptr);
            auto asking = std::exchange(onAsked, nullptr);
            dispatch();
            onTextServed = std::move(waiting);
            onAsked = std::move(asking);
        }
        XSetSelectionOwner(display, selection, window, time);
        owned = XGetSelectionOwner(display, selection) == window;
        targets = owned ? std::move(content) : std::vector<Target>{};
        ownedSince = time;
        dispatch();
        return owned;
    }

    void release() {
        const X11Deadline deadline(display, X11Deadline::Scope::besideOwnWindows);
        if (owned) {
            XSetSelectionOwner(display, selection, None, serverTime());
            XFlush(display);
        }
        owned = false;
        targets.clear();
        transfers.clear();
        dispatch();
    }

    // Fired once the requestor has been told, so that a callback that changes the selection
    // cannot race the answer it follows.
    void notifyTextServed() {
        XFlush(display);
        if (onTextServed) {
            // A copy: the callback may replace itself.
            const auto callback = onTextServed;
            callback();
        }
    }

    // The client that made `resource`; its process only where `withProcess` (a round trip).
    Client clientOf(XID resource, bool withProcess = true) {
        Client client;
        if (resource == None) return client;
        // Every resource of a client shares its base: a window of the client is known without
        // asking the server, even one destroyed meanwhile.
        if (resourceMask != 0) {
            client.base = resource & ~resourceMask;
            if (!withProcess) return client;
        }
        if (!canIdentify) return client;
        XResClientIdSpec spec{resource, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        // A client that is gone answers an error, which is ignored: nobody is told apart then.
        if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return client;
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_XID) {
                if (!client.base) client.base = ids[i].spec.client;
            } else if (const pid_t pid = XResGetClientPid(&ids[i]); pid > 0) {
                client.process = pid;
            }
        }
        XResClientIdsDestroy(count, ids);
        return client;
    }

    // Whether `requestor` belongs to `client`: the same client, or a client of its process.
    bool belongsTo(Window requestor, const Client& client) {
        if (!client.base && !client.process) return false;
        const Client asking = clientOf(requestor, client.process.has_value());
        return (client.base && asking.base == client.base) ||
               (client.process && asking.process == client.process);
    }
    bool isReader(Window requestor) { return onTextServed && belongsTo(requestor, reader); }

    const Target* find(Atom target) const {
        for (const Target& t : targets) {
            if (t.target == target) return &t;
        }
        return nullptr;
    }

    // Answers one conversion into `property` on `requestor`; false when refused.
    bool convert(Window requestor, Atom target, Atom property) {
        if (target == targetsAtom) {
            std::vector<Atom> list = {targetsAtom, timestampAtom, multipleAtom};
            for (const Target& t : targets)
                list.push_back(t.target);
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            return true;
        }
        if (target == timestampAtom) {
            const long time = static_cast<long>(ownedSince);
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        const Target* found = find(target);
        if (found == nullptr) return false;
        const auto& data = *found->data;
        if (data.size() <= chunkBytes) {
            XChangeProperty(display, requestor, property, found->type, 8, PropModeReplace, data.data(),
                            static_cast<int>(data.size()));
            if (found->isText) textSent = true;
            return true;
        }
        // Chunks follow each deletion of the property by the requestor.
        XSelectInput(display, requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = static_cast<long>(std::min<std::size_t>(data.size(), 0xFFFF'FFFFu));
        XChangeProperty(display, requestor, property, incrAtom, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back(
            {requestor, property, found->type, found->data, 0, found->isText && isReader(requestor)});
        return true;
    }

    void answerMultiple(const XSelectionRequestEvent& request, XSelectionEvent& reply) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(display, request.requestor, request.property, 0, 65'536, False, atomPair,
                               &type, &format, &count, &after, &raw) != Success ||
            format != 32 || count % 2 != 0) {
            if (raw != nullptr) XFree(raw);
            reply.property = None;
            return;
        }
        // Xlib hands 32-bit units over as longs.
        std::vector<Atom> pairs(reinterpret_cast<const Atom*>(raw),
                                reinterpret_cast<const Atom*>(raw) + count);
        XFree(raw);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            // MULTIPLE inside MULTIPLE is refused.
            if (pairs[i] == multipleAtom || pairs[i + 1] == None ||
                !convert(request.requestor, pairs[i], pairs[i + 1])) {
                pairs[i + 1] = None;
            }
        }
        XChangeProperty(display, request.requestor, request.property, atomPair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    }

    void answer(const XSelectionRequestEvent& request) {
        textSent = false;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Obsolete requestors name no property: the target stands in for it.
        reply.property = request.property != None ? request.property : request.target;
        const bool current = owned && request.selection == selection && request.owner == window &&
                             (request.time == CurrentTime || request.time >= ownedSince);
        if (!current) {
            reply.property = None;
        } else if (request.target == multipleAtom) {
            if (request.property == None) {
                reply.property = None;
            } else {
                answerMultiple(request, reply);
            }
        } else if (!convert(request.requestor, request.target, reply.property)) {
            reply.property = None;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        if (current && onAsked && belongsTo(request.requestor, asker)) {
            // The server has the answer before anything the callback's owner sends the asker then
            // (a key press through another connection).
            XSync(display, False);
            const auto callback = onAsked;
            callback();
        }
        if (std::exchange(textSent, false) && reply.property != None && isReader(request.requestor))
            notifyTextServed();
    }

    void continueTransfer(const XPropertyEvent& event) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            const std::size_t size = std::min(chunkBytes, it->data->size() - it->offset);
            XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                            it->data->data() + it->offset, static_cast<int>(size));
            it->offset += size;
            if (size == 0) {
                const bool toReader = it->toReader;
                transfers.erase(it);
                if (toReader) notifyTextServed();
            }
            return;
        }
    }

    void handle(const XEvent& event) {
        if (event.type == fixesEventBase + XFixesSelectionNotify) {
            if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == selection) ++changes;
        } else if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        } else if (event.type == SelectionClear) {
            if (event.xselectionclear.selection == selection && event.xselectionclear.window == window &&
                event.xselectionclear.time >= ownedSince) {
                owned = false;
                targets.clear();
            }
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
                   event.xproperty.window != window) {
            continueTransfer(event.xproperty);
        } else if (event.type == DestroyNotify) {
            transfers.remove_if(
                [&](const Transfer& t) { return t.requestor == event.xdestroywindow.window; });
        }
    }

    void dispatch() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        XFlush(display);
    }
};

std::unique_ptr<PasteboardWriter> PasteboardWriter::open(std::string_view name) {
    if (DesktopSession::current().clipboard == DesktopFacility::wlroots) return openDataControlWriter(name);
    return std::make_unique<X11SelectionOwner>(name);
}

std::unique_ptr<PasteboardWriter> PasteboardWriter::unavailable() {
    struct Unreachable final : PasteboardWriter {
        void attach(GMainContext*) override {}
        bool writeText(std::string_view) override { return false; }
        bool writeItems(const std::vector<Item>&) override { return false; }
        void clear() override {}
        std::uint64_t changeCount() override { return 0; }
        void setOnTextServed(std::function<void()>, Reader) override {}
        void setOnAsked(std::function<void()>, Reader) override {}
        bool tellsReadersApart() const override { return true; }
    };
    return std::make_unique<Unreachable>();
}

X11SelectionOwner::X11SelectionOwner(std::string_view name) : impl_(new Impl) {
    Impl& x = *impl_;
    x.display = X11Connection::open();
    if (x.display == nullptr) throw Unavailable("No X display can be opened.");
    const X11Deadline deadline(x.display, X11Deadline::Scope::besideOwnWindows);
    int errorBase = 0;
    int major = 5;
    int minor = 0;
    if (!XFixesQueryExtension(x.display, &x.fixesEventBase, &errorBase) ||
        !XFixesQueryVersion(x.display, &major, &minor) || major < 1) {
        X11Connection::close(x.display);
        throw Unavailable("The X server cannot report selection changes.");
    }
    registerConnection(x.display);
    int resourceEvents = 0;
    int resourceErrors = 0;
    int resourceMajor = 0;
    int resourceMinor = 0;
    x.canIdentify = XResQueryExtension(x.display, &resourceEvents, &resourceErrors) &&
                    XResQueryVersion(x.display, &resourceMajor, &resourceMinor) &&
                    (resourceMajor > 1 || (resourceMajor == 1 && resourceMinor >= 2));
    // The mask is the server's, the same for every client.
    int clientCount = 0;
    XResClient* clients = nullptr;
    if (x.canIdentify && XResQueryClients(x.display, &clientCount, &clients) == Success && clientCount > 0)
        x.resourceMask = clients[0].resource_mask;
    if (clients != nullptr) XFree(clients);
    const std::string selectionName(name);
    x.selection = x.intern(selectionName.c_str());
    x.timestampProperty = x.intern("VELL_SELECTION_TIME");
    x.targetsAtom = x.intern("TARGETS");
    x.timestampAtom = x.intern("TIMESTAMP");
    x.multipleAtom = x.intern("MULTIPLE");
    x.incrAtom = x.intern("INCR");
    x.atomPair = x.intern("ATOM_PAIR");
    x.utf8String = x.intern("UTF8_STRING");
    x.textPlain = x.intern("text/plain;charset=utf-8");
    x.textAtom = x.intern("TEXT");
    // Room for the request header in the largest request the server takes.
    long maximum = XExtendedMaxRequestSize(x.display);
    if (maximum == 0) maximum = XMaxRequestSize(x.display);
    x.chunkBytes = std::min<std::size_t>(262'144, static_cast<std::size_t>(maximum) * 4 - 1024);
    const int screen = DefaultScreen(x.display);
    x.window = XCreateSimpleWindow(x.display, RootWindow(x.display, screen), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x.display, x.window, PropertyChangeMask);
    XFixesSelectSelectionInput(x.display, x.window, x.selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(x.display, False);
    if (X11Connection::lost(x.display)) {
        unregisterConnection(x.display);
        X11Connection::close(x.display);
        throw Unavailable("The X server stopped answering.");
    }
}

X11SelectionOwner::~X11SelectionOwner() {
    Impl& x = *impl_;
    if (x.source != nullptr) {
        g_source_destroy(x.source);
        g_source_unref(x.source);
    }
    XDestroyWindow(x.display, x.window);
    X11Connection::close(x.display);
    unregisterConnection(x.display);
}

void X11SelectionOwner::attach(GMainContext* context) {
    Impl& x = *impl_;
    if (x.source != nullptr) {
        g_source_destroy(x.source);
        g_source_unref(x.source);
    }
    // Also wakes for events already in Xlib's queue: a round trip outside dispatch() (the reader's
    // client looked up for setOnTextServed) can read a reader's request off the socket, and a
    // source on the socket alone would leave it unanswered until the next event came.
    x.source = X11DisplaySource::attach(
        x.display, context, [](void* self) { static_cast<X11SelectionOwner*>(self)->dispatch(); }, this);
}

bool X11SelectionOwner::writeText(std::string_view text) {
    Impl& x = *impl_;
    const auto utf8 = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
    const auto latin1 = std::make_shared<const std::vector<std::uint8_t>>(utf8ToLatin1Text(text));
    return x.take({{x.utf8String, x.utf8String, utf8, true},
                   {x.textPlain, x.textPlain, utf8, true},
                   {x.textAtom, x.utf8String, utf8, true},
                   {XA_STRING, XA_STRING, latin1, true}});
}

bool X11SelectionOwner::writeItems(const std::vector<Item>& items) {
    Impl& x = *impl_;
    if (items.empty()) {
        x.release();
        return true;
    }
    std::vector<Impl::Target> content;
    for (const auto& [type, data] : items.front()) {
        const auto name = x11::utf8ToLatin1(type);
        // No atom can carry a name beyond Latin-1; the meta targets are ours to answer.
        if (!name || name->empty()) continue;
        const Atom atom = x.intern(name->c_str());
        if (atom == x.targetsAtom || atom == x.timestampAtom || atom == x.multipleAtom) continue;
        const bool text =
            atom == x.utf8String || atom == x.textPlain || atom == x.textAtom || atom == XA_STRING;
        content.push_back({atom, atom, std::make_shared<const std::vector<std::uint8_t>>(data), text});
    }
    return x.take(std::move(content));
}

void X11SelectionOwner::clear() {
    impl_->release();
}

std::uint64_t X11SelectionOwner::changeCount() {
    Impl& x = *impl_;
    // The round trip brings in every notification the server sent before it.
    const X11Deadline deadline(x.display, X11Deadline::Scope::besideOwnWindows);
    XSync(x.display, False);
    x.dispatch();
    return x.changes;
}

namespace {

X11SelectionOwner::Impl::Client clientNamed(X11SelectionOwner::Impl& x, const PasteboardWriter::Reader& reader) {
    X11SelectionOwner::Impl::Client client =
        x.clientOf(static_cast<XID>(reader.window), !reader.process.has_value());
    // The process the caller names (the window's _NET_WM_PID) over the one its client reports.
    if (reader.process) client.process = reader.process;
    return client;
}

} // namespace

void X11SelectionOwner::setOnTextServed(std::function<void()> onTextServed, Reader reader) {
    Impl& x = *impl_;
    const X11Deadline deadline(x.display, X11Deadline::Scope::besideOwnWindows);
    x.onTextServed = std::move(onTextServed);
    x.reader = x.onTextServed ? clientNamed(x, reader) : Impl::Client{};
}

void X11SelectionOwner::setOnAsked(std::function<void()> onAsked, Reader reader) {
    Impl& x = *impl_;
    const X11Deadline deadline(x.display, X11Deadline::Scope::besideOwnWindows);
    x.onAsked = std::move(onAsked);
    x.asker = x.onAsked ? clientNamed(x, reader) : Impl::Client{};
}

bool X11SelectionOwner::tellsReadersApart() const {
    return true;
}

void X11SelectionOwner::dispatch() {
    // Answering a request asks the server about its requestor.
    const X11Deadline deadline(impl_->display, X11Deadline::Scope::besideOwnWindows);
    impl_->dispatch();
}

} // namespace vell
