#include "Clipboard/X11SelectionReader.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "Clipboard/AtomNames.hpp"
#include "Clipboard/DataControlPasteboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <vector>
#include <unistd.h>

namespace vell {

namespace {

// A TARGETS list longer than this (16,384 names) is not a real owner's.
constexpr std::size_t kMaximumTargetsBytes = 65'536;

// Targets that are never asked for as content (TARGETS and INCR first: the reader keeps their
// atoms). The protocol's own, of which DELETE and the INSERT_ ones would change the owner's data;
// then those that tell something about the selection (its size, its owner, where it came from)
// rather than hold it, which owners list and may well refuse (xterm and Emacs list a dozen):
// ICCCM's, and the ones owners use beside them.
constexpr const char* kSkippedTargets[] = {
    "TARGETS", "INCR", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
    "INSERT_PROPERTY",
    // ICCCM's informational targets.
    "LENGTH", "LIST_LENGTH", "HOST_NAME", "USER", "CLASS", "NAME", "OWNER_OS", "CLIENT_WINDOW",
    "FILE_NAME", "CHARACTER_POSITION", "LINE_NUMBER", "COLUMN_NUMBER", "PROCESS", "TASK", "MODULE",
    "PROCEDURE", "BACKGROUND", "FOREGROUND", "COLORMAP",
    // The same kind, outside ICCCM's table: xterm's and Emacs's.
    "HOSTNAME", "IP_ADDRESS", "ATOM", "INTEGER"};

// Xlib's default handlers print and call exit(1). Errors are answered by the calls that caused
// them (an unknown atom gives no name); a broken connection cannot be carried on.
std::atomic<int> lostConnectionStatus{1};

int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

int endOnConnectionLoss(Display*) {
    _exit(lostConnectionStatus.load());
}

} // namespace

struct X11SelectionReader::Impl {
    // What a converted property held: 8-bit units in `bytes`, 32-bit units in `units32`; 16-bit
    // units are only counted.
    struct Reply {
        Atom type = None;
        int format = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> units32;
        std::size_t size = 0; // bytes as sent
    };

    Display* display = nullptr;
    Window window = None;
    Atom selection = None;
    Atom property = None;
    Atom timestampProperty = None;
    Atom targets = None;
    Atom incr = None;
    std::vector<Atom> skippedTargets;
    int fixesEventBase = 0;
    Window owner = None;
    Time time = CurrentTime;
    bool haveTime = false;
    std::uint64_t changes = 0;
    std::map<std::string, Atom> typeAtoms;

    void note(const XEvent& event) {
        if (event.type == fixesEventBase + XFixesSelectionNotify &&
            reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == selection) {
            ++changes;
        }
    }

    // Blocks until an event that `wanted` accepts. A change of the selection ends the wait with
    // Changed: an owner that has gone never answers a request it was sent.
    XEvent waitFor(const std::function<bool(const XEvent&)>& wanted) {
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
            const std::uint64_t before = changes;
            note(event);
            if (changes != before) throw Changed();
            if (wanted(event)) return event;
        }
    }

    // A server time for the conversions: ICCCM owners refuse or misjudge CurrentTime. A
    // zero-length append changes nothing but makes the server stamp a PropertyNotify.
    void ensureTime() {
        if (haveTime) return;
        unsigned char none = 0;
        XChangeProperty(display, window, timestampProperty, XA_STRING, 8, PropModeAppend, &none, 0);
        const XEvent event = waitFor([this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == timestampProperty;
        });
        time = event.xproperty.time;
        haveTime = true;
    }

    struct Probe {
        Atom type = None;
        int format = 0;
        unsigned long size = 0;
    };

    Probe probe() {
        Probe result;
        unsigned long count = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &result.type,
                               &result.format, &count, &result.size, &raw) != Success) {
            result.type = None;
        }
        if (raw != nullptr) XFree(raw);
        return result;
    }

    // Reads the property whole into `reply` and deletes it; throws TooLarge, before reading,
    // when it would take `reply` past `maximumBytes`. `head` is the caller's probe of it, just
    // made: each probe is a wait for the server. Read in chunks: xcb and Xlib each hold a
    // whole reply, so one read of 2 MiB takes two fresh 2 MiB buffers where chunks reuse a small
    // pair (fresh pages are most of the cost of a large clipboard).
    void take(Reply& reply, std::size_t maximumBytes, Probe head) {
        // 64 KiB: small enough that malloc reuses the pair's freed memory (it maps larger buffers
        // afresh, and gives a larger free top back to the system each time).
        constexpr long kChunkUnits = 16'384;
        long offset = 0;
        for (;; head = probe()) {
            if (head.type == None) return;
            if (head.size > maximumBytes - std::min(reply.size, maximumBytes) || reply.size > maximumBytes) {
                throw TooLarge();
            }
            if (head.format == 8 && reply.bytes.empty()) reply.bytes.reserve(head.size);
            const long length = static_cast<long>((head.size + 3) / 4);
            long requested = 0;
            unsigned long after = 0;
            do {
                Atom type = None;
                int format = 0;
                unsigned long count = 0;
                unsigned char* raw = nullptr;
                const long chunk = std::min(length - requested, kChunkUnits);
                if (XGetWindowProperty(display, window, property, offset, chunk, True, AnyPropertyType, &type,
                                       &format, &count, &after, &raw) != Success ||
                    type == None) {
                    if (raw != nullptr) XFree(raw);
                    return;
                }
                reply.type = type;
                if (reply.format == 0) reply.format = format;
                const std::size_t sent = count * static_cast<std::size_t>(format / 8);
                if (sent > maximumBytes - std::min(reply.size, maximumBytes)) {
                    XFree(raw);
                    throw TooLarge();
                }
                if (format == 8) {
                    reply.bytes.insert(reply.bytes.end(), raw, raw + count);
                } else if (format == 32) {
                    // Xlib hands 32-bit units over as longs.
                    const auto* units = reinterpret_cast<const unsigned long*>(raw);
                    for (unsigned long i = 0; i < count; ++i)
                        reply.units32.push_back(static_cast<std::uint32_t>(units[i]));
                }
                reply.size += sent;
                XFree(raw);
                requested += chunk;
                offset += static_cast<long>(sent / 4);
            } while (after != 0 && requested < length);
            // The property is deleted only once it was read to its end; one that grew meanwhile
            // is read on from where this read stopped.
            if (after == 0) return;
        }
    }

    // The INCR property's one 32-bit value, read without deleting the property.
    unsigned long announcedSize() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        unsigned long size = 0;
        if (XGetWindowProperty(display, window, property, 0, 1, False, incr, &type, &format, &count, &after,
                               &raw) == Success &&
            format == 32 && count == 1) {
            size = *reinterpret_cast<const unsigned long*>(raw) & 0xFFFF'FFFFUL;
        }
        if (raw != nullptr) XFree(raw);
        return size;
    }

    // Asks the owner for `target`; nullopt when it refuses. Large data comes by INCR: chunk by
    // chunk, each counted before it is read.
    std::optional<Reply> convert(Atom target, std::size_t maximumBytes) {
        ensureTime();
        XConvertSelection(display, selection, target, property, window, time);
        const XEvent answer = waitFor([this](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == selection;
        });
        if (answer.xselection.property == None) return std::nullopt;
        const Probe head = probe();
        if (head.type == None) return std::nullopt;
        Reply reply;
        if (head.type != incr) {
            take(reply, maximumBytes, head);
            if (reply.type == None) return std::nullopt;
            return reply;
        }
        // The INCR property's value is a lower bound of the size: over the limit, stop before the
        // owner sends anything (deleting the property is what starts the transfer).
        const unsigned long announced = announcedSize();
        if (announced > maximumBytes) throw TooLarge();
        reply.bytes.reserve(announced);
        XDeleteProperty(display, window, property);
        XFlush(display);
        reply.format = 0;
        for (;;) {
            waitFor([this](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window &&
                       e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
            });
            const Probe chunk = probe();
            if (chunk.type == None) continue;
            if (chunk.size == 0) {
                // The empty chunk ends the transfer; deleting it tells the owner it was seen.
                XDeleteProperty(display, window, property);
                XFlush(display);
                if (reply.format == 0) reply.format = chunk.format;
                return reply;
            }
            take(reply, maximumBytes, chunk);
        }
    }
};

std::unique_ptr<PasteboardReader> PasteboardReader::open(std::string_view name, int connectionLostStatus) {
    if (DesktopSession::current().clipboard == DesktopFacility::wlroots)
        return openDataControlReader(name, connectionLostStatus);
    return std::make_unique<X11SelectionReader>(name, connectionLostStatus);
}

X11SelectionReader::X11SelectionReader(std::string_view name, int connectionLostStatus) : impl_(new Impl) {
    lostConnectionStatus = connectionLostStatus;
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(endOnConnectionLoss);
    Impl& x = *impl_;
    x.display = XOpenDisplay(nullptr);
    if (x.display == nullptr) throw Unavailable("No X display can be opened.");
    int errorBase = 0;
    int major = 5;
    int minor = 0;
    if (!XFixesQueryExtension(x.display, &x.fixesEventBase, &errorBase) ||
        !XFixesQueryVersion(x.display, &major, &minor) || major < 1) {
        XCloseDisplay(x.display);
        throw Unavailable("The X server cannot report selection changes.");
    }
    // Every atom in one round trip: each is a wait for the server, which on a busy machine adds up.
    std::string selectionName(name);
    std::vector<char*> names{selectionName.data(), const_cast<char*>("VELL_SELECTION_DATA"),
                             const_cast<char*>("VELL_SELECTION_TIME")};
    constexpr std::size_t kFirstSkipped = 3;
    for (const char* skipped : kSkippedTargets)
        names.push_back(const_cast<char*>(skipped));
    std::vector<Atom> atoms(names.size(), None);
    XInternAtoms(x.display, names.data(), static_cast<int>(names.size()), False, atoms.data());
    x.selection = atoms[0];
    x.property = atoms[1];
    x.timestampProperty = atoms[2];
    x.targets = atoms[kFirstSkipped];
    x.incr = atoms[kFirstSkipped + 1];
    x.skippedTargets.assign(atoms.begin() + kFirstSkipped, atoms.end());
    const int screen = DefaultScreen(x.display);
    x.window = XCreateSimpleWindow(x.display, RootWindow(x.display, screen), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x.display, x.window, PropertyChangeMask);
    // Asked for before the owner is read, so no change after the read goes unseen.
    XFixesSelectSelectionInput(x.display, x.window, x.selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    x.owner = XGetSelectionOwner(x.display, x.selection);
}

X11SelectionReader::~X11SelectionReader() {
    if (impl_->display != nullptr) {
        XDestroyWindow(impl_->display, impl_->window);
        XCloseDisplay(impl_->display);
    }
}

std::uint64_t X11SelectionReader::changeCount() {
    Impl& x = *impl_;
    // The round trip brings in every notification the server sent before it.
    XSync(x.display, False);
    while (XPending(x.display) > 0) {
        XEvent event;
        XNextEvent(x.display, &event);
        x.note(event);
    }
    return x.changes;
}

std::size_t X11SelectionReader::itemCount() {
    return impl_->owner == None ? 0 : 1;
}

std::optional<std::vector<std::string>> X11SelectionReader::types(std::size_t item) {
    Impl& x = *impl_;
    if (item >= itemCount()) return std::nullopt;
    const auto reply = x.convert(x.targets, kMaximumTargetsBytes);
    if (!reply || reply->format != 32) return std::nullopt;
    std::vector<Atom> atoms;
    for (const std::uint32_t unit : reply->units32) {
        const Atom atom = unit;
        if (atom == None ||
            std::find(x.skippedTargets.begin(), x.skippedTargets.end(), atom) != x.skippedTargets.end()) {
            continue;
        }
        atoms.push_back(atom);
    }
    std::vector<char*> names(atoms.size(), nullptr);
    const Status named =
        atoms.empty() ? 1
                      : XGetAtomNames(x.display, atoms.data(), static_cast<int>(atoms.size()), names.data());
    std::vector<std::string> result;
    bool complete = named != 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (names[i] == nullptr) {
            complete = false;
            continue;
        }
        std::string type = x11::latin1ToUtf8(names[i]);
        XFree(names[i]);
        x.typeAtoms[type] = atoms[i];
        result.push_back(std::move(type));
    }
    // A listed name the server does not know: the owner's list cannot be trusted.
    if (!complete) return std::nullopt;
    return result;
}

PasteboardReader::Data X11SelectionReader::data(std::size_t item, const std::string& type,
                                                std::size_t maximumBytes) {
    Impl& x = *impl_;
    Data result;
    if (item >= itemCount()) return result;
    Atom target = None;
    if (const auto known = x.typeAtoms.find(type); known != x.typeAtoms.end()) {
        target = known->second;
    } else if (const auto name = x11::utf8ToLatin1(type)) {
        target = XInternAtom(x.display, name->c_str(), False);
    }
    if (target == None ||
        std::find(x.skippedTargets.begin(), x.skippedTargets.end(), target) != x.skippedTargets.end()) {
        return result;
    }
    auto reply = x.convert(target, maximumBytes);
    if (!reply) return result;
    if (reply->format != 8) {
        result.kind = Data::Kind::notContent;
        return result;
    }
    result.kind = Data::Kind::content;
    result.bytes = std::move(reply->bytes);
    return result;
}

} // namespace vell
