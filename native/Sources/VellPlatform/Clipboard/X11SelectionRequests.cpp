/*
 * Finds out which X clients ask for a selection by recording their ConvertSelection requests. The
 * control connection makes ordinary requests, while the data connection carries only the
 * recording, whose records reach Impl::intercepted() and fill the list of clients. sync() ties the
 * two together: it sends a numbered request of its own on control and reads data until that number
 * comes back, so the list then holds what the server took earlier. forget(), answering() and
 * askers() each begin with such a sync.
 */
#include "Clipboard/X11SelectionRequests.hpp"

#include "X11Display/X11Connection.hpp"
#include "X11Display/X11ErrorTrap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vell {

namespace {

// A sync waits this long for its mark to come back through the recording at most: the server
// sends it at once.
constexpr int kBoundMilliseconds = 500;

// The monotonic clock keeps a change of the wall clock from stretching or cutting a wait.
double milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The caller makes sure that four bytes exist at `at`; memcpy avoids any demand on alignment. A
// client of the other byte order wrote its words reversed: 5 arrives as 0x05000000 and the swap
// gives 5 again.
std::uint32_t word(const unsigned char* data, std::size_t at, bool swapped) {
    std::uint32_t value = 0;
    std::memcpy(&value, data + at, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

} // namespace

// The recording's callback holds this object's address, so the object must stay in place while the
// context is enabled. Moving the unique_ptr that owns it does not move it.
struct X11SelectionRequests::Impl {
    Display* control = nullptr;
    Display* data = nullptr;
    XRecordContext context = 0;
    bool enabled = false;
    bool ended = false;
    Atom selection = None;
    std::vector<Atom> targets;
    // A selection nobody owns, asked for by our own window: its request coming back through the
    // recording marks that every request the server took before it has come too.
    Window window = None;
    Atom mark = None;
    // Number of the last mark sent; markSeen is the highest one that came back. The two differ
    // while a mark is under way or after a sync that timed out.
    std::uint32_t marksSent = 0;
    std::uint32_t markSeen = 0;
    // The resource-id bases of the clients that asked.
    std::vector<XID> clients;
    // The server's, the same for every client.
    XID resourceMask = 0;

    ~Impl() {
        // A lost connection gets no more requests. The deadline and the trap end with this block,
        // before the connection they refer to is closed.
        if (control != nullptr && !lost()) {
            const X11Deadline deadline(control);
            X11ErrorTrap trap(control);
            if (context != 0) {
                XRecordDisableContext(control, context);
                XRecordFreeContext(control, context);
            }
            if (window != None) XDestroyWindow(control, window);
        }
        X11Connection::close(data);
        X11Connection::close(control);
    }

    // Either connection gone (the server ended or stalled): nothing more can be told.
    bool lost() const {
        return X11Connection::lost(control) || (data != nullptr && X11Connection::lost(data));
    }

    // Runs inside XRecordProcessReplies(), on the thread that drains. It owns the record it is
    // given, whatever its category.
    static void intercepted(XPointer closure, XRecordInterceptData* record) {
        auto* self = reinterpret_cast<Impl*>(closure);
        if (record->category == XRecordStartOfData) self->enabled = true;
        if (record->category == XRecordEndOfData) self->ended = true;
        // ConvertSelection: requestor, selection, target, property and time, each a word after
        // the request's header.
        if (record->category == XRecordFromClient && record->data != nullptr && record->data_len * 4 >= 24 &&
            record->data[0] == X_ConvertSelection) {
            // The request is 24 bytes: a 4-byte header, requestor at 4, selection at 8, target at
            // 12, property at 16 and time at 20. The recording keeps the client's own byte order,
            // hence the swap flag.
            const bool swapped = record->client_swapped != 0;
            const Window requestor = word(record->data, 4, swapped);
            const Atom selection = word(record->data, 8, swapped);
            const Atom target = word(record->data, 12, swapped);
            if (requestor == self->window && selection == self->mark) {
                // Our mark travels in the time field, which is free to carry a number because
                // nobody owns this selection.
                self->markSeen = std::max(self->markSeen, word(record->data, 20, swapped));
            } else if (selection == self->selection &&
                       std::find(self->targets.begin(), self->targets.end(), target) != self->targets.end() &&
                       std::find(self->clients.begin(), self->clients.end(), record->id_base) ==
                           self->clients.end()) {
                // Each client is listed once, however often it asks and for however many of the
                // targets.
                self->clients.push_back(record->id_base);
            }
        }
        XRecordFreeData(record);
    }

    // Reads what the recording sent until `done`, or the bound.
    bool drainUntil(const auto& done) {
        const double deadline = milliseconds() + kBoundMilliseconds;
        for (;;) {
            // Replies are processed before the first wait because Xlib may already have read them
            // from the socket, and poll() would not report those.
            XRecordProcessReplies(data);
            if (done()) return true;
            if (ended || X11Connection::lostByNow(data)) return false;
            const double left = deadline - milliseconds();
            if (left <= 0) return false;
            // The added 1 rounds up: with 0.4 ms left the cast alone gives 0 and the loop would
            // spin without waiting.
            pollfd item{ConnectionNumber(data), POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(left) + 1);
        }
    }

    // Every request the server took before this call has come through the recording.
    // False where the server does not answer in time, or is gone.
    bool sync() {
        if (lost()) return false;
        const std::uint32_t sent = ++marksSent;
        {
            const X11Deadline deadline(control);
            XConvertSelection(control, mark, XA_STRING, None, window, sent);
            // Its answer (SelectionNotify, no property) is not needed.
            XSync(control, True);
        }
        // Comparing with this call's own number keeps a late mark from counting: if sync 3 timed
        // out, its mark arriving during sync 4 does not end the wait for 4.
        return !lost() && drainUntil([&] { return markSeen >= sent; });
    }
};

X11SelectionRequests::X11SelectionRequests(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11SelectionRequests::~X11SelectionRequests() = default;

std::unique_ptr<X11SelectionRequests> X11SelectionRequests::open(std::string_view selection,
                                                                 const std::vector<std::string>& targets) {
    auto x = std::make_unique<Impl>();
    x->control = X11Connection::open();
    if (x->control == nullptr) return nullptr;
    // Declared after `x`, so on an early return it ends before the connection is closed. It is
    // optional so that it can be ended before the recording starts, where drainUntil() and sync()
    // set their own bounds.
    std::optional<X11Deadline> deadline(std::in_place, x->control);
    int major = 0;
    int minor = 0;
    int events = 0;
    int errors = 0;
    // X-Resource 1.1 is refused, 1.2 and 2.0 pass: askers() needs the client-id query that came
    // with 1.2.
    if (!XRecordQueryVersion(x->control, &major, &minor) || !XResQueryExtension(x->control, &events, &errors) ||
        !XResQueryVersion(x->control, &major, &minor) || (major == 1 && minor < 2) || major < 1)
        return nullptr;
    {
        int count = 0;
        XResClient* clients = nullptr;
        // It answers a Status (nonzero when it worked), unlike XResQueryClientIds.
        if (XResQueryClients(x->control, &count, &clients) != 0 && clients != nullptr && count > 0)
            x->resourceMask = clients[0].resource_mask;
        if (clients != nullptr) XFree(clients);
        if (x->resourceMask == 0) return nullptr;
    }
    x->data = X11Connection::open(DisplayString(x->control));
    if (x->data == nullptr || x->lost()) return nullptr;
    const std::string name(selection);
    x->selection = XInternAtom(x->control, name.c_str(), False);
    for (const std::string& target : targets)
        x->targets.push_back(XInternAtom(x->control, target.c_str(), False));
    x->mark = XInternAtom(x->control, "_VELL_SELECTION_REQUESTS_MARK", False);
    {
        X11ErrorTrap trap(x->control);
        x->window = XCreateSimpleWindow(x->control, DefaultRootWindow(x->control), 0, 0, 1, 1, 0, 0, 0);
        XRecordRange* range = XRecordAllocRange();
        if (range == nullptr) return nullptr;
        // First and last are the same request, so the server reports no other core request.
        range->core_requests.first = X_ConvertSelection;
        range->core_requests.last = X_ConvertSelection;
        XRecordClientSpec clients = XRecordAllClients;
        x->context = XRecordCreateContext(x->control, 0, &clients, 1, &range, 1);
        XFree(range);
        if (trap.errors() != 0) x->context = 0;
    }
    if (x->context == 0 || x->lost()) return nullptr;
    deadline.reset();
    // The context was made on control but is enabled on data, which from here on serves the
    // recording alone.
    if (!XRecordEnableContextAsync(x->data, x->context, &Impl::intercepted, reinterpret_cast<XPointer>(x.get())))
        return nullptr;
    XFlush(x->data);
    Impl& impl = *x;
    // Waits for the start record, then proves with one mark that requests really come through.
    if (!impl.drainUntil([&] { return impl.enabled; }) || !impl.sync()) return nullptr;
    // Clients that asked while the recording was being set up are dropped, so the list starts
    // empty for the caller.
    impl.clients.clear();
    return std::unique_ptr<X11SelectionRequests>(new X11SelectionRequests(std::move(x)));
}

bool X11SelectionRequests::forget() {
    const bool answered = impl_->sync();
    // The list is emptied even when the sync failed; the result tells the caller which it was.
    impl_->clients.clear();
    return answered;
}

bool X11SelectionRequests::answering() {
    return impl_->sync();
}

std::vector<X11SelectionRequests::Asker> X11SelectionRequests::askers() {
    Impl& x = *impl_;
    // A sync that merely times out is not reported here: the clients recorded so far are still
    // returned. A lost connection gives an empty list.
    x.sync();
    std::vector<Asker> found;
    if (x.lost()) return found;
    const X11Deadline deadline(x.control);
    for (const XID client : x.clients) {
        Asker asker{client, 0};
        XResClientIdSpec spec{client, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        // A client may have gone since it asked. The trap takes the error, and the client is still
        // listed with process 0.
        X11ErrorTrap trap(x.control);
        if (XResQueryClientIds(x.control, 1, &spec, &count, &values) == Success) {
            for (long i = 0; i < count; ++i)
                if (const pid_t pid = XResGetClientPid(&values[i]); pid > 0) asker.process = pid;
            XResClientIdsDestroy(count, values);
        }
        found.push_back(asker);
    }
    return found;
}

unsigned long X11SelectionRequests::clientOf(unsigned long window) const {
    // With a mask of 0x1fffff, window 0x0420000a gives 0x04200000, the same form as the id_base
    // recorded for a client.
    return window & ~impl_->resourceMask;
}

} // namespace vell
