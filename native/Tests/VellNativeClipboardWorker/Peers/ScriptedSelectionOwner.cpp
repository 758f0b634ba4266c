// A real X client that owns one selection and serves scripted targets, for the clipboard worker's
// tests. Usage: ScriptedSelectionOwner SELECTION [--refuse-targets] TARGET=SPEC...
// SPEC: bytes:N (N pattern bytes) | incr:N:CHUNK[:ANNOUNCED] (by INCR in CHUNK-byte pieces, the
// announced size defaulting to N) | refuse | stall (never answers) | vanish (exits unanswered) | atom (a
// 32-bit ATOM reply) | retake:N (takes the selection again, then serves N bytes). TARGETS always lists the
// protocol targets too (INCR, TIMESTAMP, MULTIPLE, SAVE_TARGETS, DELETE, INSERT_SELECTION,
// INSERT_PROPERTY), and refuses them; a request for any of them is recorded. Prints "ready" once it owns the selection, and
// "stalled" when it leaves a request unanswered. When
// standard input ends it prints "requests NAME..." (every target asked for, in order), "owner yes|no" and
// "chunks N" (INCR chunks with data sent), and exits.
#include "SelectionPattern.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The parsed form of one SPEC. Only incr reads chunk and announced. A number the text leaves out
// stays 0, except announced, which parse fills from size.
struct Spec {
    std::string kind;
    std::size_t size = 0;
    std::size_t chunk = 0;
    std::size_t announced = 0;
};

// One INCR transfer still under way, found again by its requestor and property together. offset
// never passes data.size(), and the entry stays listed until the empty chunk that ends the
// transfer has been written.
struct Transfer {
    Window requestor = None;
    Atom property = None;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    std::size_t chunk = 0;
    Atom type = None;
};

// Text that does not start with a number gives 0 rather than an error.
std::size_t number(const std::string& text) {
    return static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// Splits the text at its colons and reads the pieces by position. "incr:10:4" becomes kind incr,
// size 10, chunk 4 and announced 10, while a fourth piece, as in "incr:10:4:99", makes the
// announced size differ from the bytes really sent.
Spec parse(const std::string& text) {
    Spec spec;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // For the last piece colon is npos, so the length exceeds what is left and substr stops at
        // the end of the text. Even an empty text yields one piece, which is why parts[0] can be
        // read unchecked.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    spec.kind = parts[0];
    if (parts.size() > 1) spec.size = number(parts[1]);
    if (parts.size() > 2) spec.chunk = number(parts[2]);
    spec.announced = parts.size() > 3 ? number(parts[3]) : spec.size;
    return spec;
}

// Gets the server's current time out of an event. The window must already have PropertyChangeMask
// selected, or the wait below never ends.
Time serverTime(Display* display, Window window) {
    unsigned char none = 0;
    const Atom stamp = XInternAtom(display, "SCRIPTED_OWNER_TIME", False);
    // Appending zero bytes leaves the property's content as it is but still makes the server send
    // a PropertyNotify with a timestamp.
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, &none, 0);
    for (;;) {
        XEvent event;
        XWindowEvent(display, window, PropertyChangeMask, &event);
        if (event.xproperty.atom == stamp) return event.xproperty.time;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    // A requestor that gives up (a worker past its budget) destroys its window while chunks are
    // still going to it; the writes then fail with BadWindow, which an owner survives. Xlib's
    // default handler would end this program and lose the report.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom selection = XInternAtom(display, argv[1], False);
    bool refuseTargets = false;
    std::vector<std::pair<Atom, std::string>> order;
    std::map<Atom, Spec> specs;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--refuse-targets") {
            refuseTargets = true;
            continue;
        }
        // The last equals sign separates, because a target name may hold one itself:
        // "text/plain;charset=utf-8=bytes:5" splits into "text/plain;charset=utf-8" and "bytes:5".
        const std::size_t equals = argument.rfind('=');
        const std::string name = argument.substr(0, equals);
        const Atom atom = XInternAtom(display, name.c_str(), False);
        // The vector keeps the argument order for the TARGETS reply, which the map, sorted by
        // atom, would lose. A target given twice is listed twice, and its last spec is the one
        // served.
        order.emplace_back(atom, name);
        specs[atom] = parse(argument.substr(equals + 1));
    }
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    std::vector<Atom> meta{targets};
    for (const char* name :
         {"INCR", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) {
        meta.push_back(XInternAtom(display, name, False));
    }

    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const Time owned = serverTime(display, window);
    XSetSelectionOwner(display, selection, window, owned);
    // The server ignores a claim whose time is out of order without reporting an error, so the
    // owner is read back. The round trip also means the claim has been processed before "ready" is
    // printed.
    if (XGetSelectionOwner(display, selection) != window) return 4;
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::string> requests;
    std::size_t chunks = 0;
    std::vector<Transfer> transfers;

    for (;;) {
        pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        // Events that Xlib has already read into its own queue no longer make the socket readable,
        // so polling is right only when that queue is empty; otherwise the program could sleep on
        // a waiting request.
        if (XPending(display) == 0) {
            poll(descriptors, 2, -1);
            if ((descriptors[1].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[64];
                // Bytes on standard input are read and dropped; only its end, or a read error,
                // leaves the loop for the report.
                if (read(0, buffer, sizeof buffer) <= 0) break;
            }
            if (XPending(display) == 0) continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
                // A deleted property is the requestor's call for the next piece. With 10 bytes and
                // a chunk of 4 the counts are 4, 4, 2 and then 0: the empty write tells the
                // requestor that the data is complete, and chunks has grown by 3.
                const std::size_t count = std::min(it->chunk, it->data.size() - it->offset);
                XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                                it->data.data() + it->offset, static_cast<int>(count));
                it->offset += count;
                if (count > 0) {
                    ++chunks;
                } else {
                    // Erasing invalidates the iterator, so the loop must be left right after it,
                    // as the break below does.
                    transfers.erase(it);
                }
                XFlush(display);
                break;
            }
            continue;
        }
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        char* name = XGetAtomName(display, request.target);
        // Recorded before the answer is chosen, so refused and stalled requests appear in the
        // report too.
        requests.push_back(name != nullptr ? name : "?");
        if (name != nullptr) XFree(name);

        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = display;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.time = request.time;
        // An obsolete requestor may pass no property; by convention the target's atom then names
        // it.
        answer.property = request.property != None ? request.property : request.target;
        bool send = true;
        if (request.target == targets) {
            if (refuseTargets) {
                // A notification whose property is None is how a refusal reaches the requestor.
                answer.property = None;
            } else {
                // Xlib takes 32-bit items as an array of C longs, even where a long has 64 bits.
                // Atom is an unsigned long, so the vector can be passed as it is.
                std::vector<Atom> list(meta);
                for (const auto& [atom, unused] : order)
                    list.push_back(atom);
                XChangeProperty(display, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            }
        } else if (const auto found = specs.find(request.target); found == specs.end()) {
            answer.property = None;
        } else {
            const Spec& spec = found->second;
            if (spec.kind == "refuse") {
                answer.property = None;
            } else if (spec.kind == "vanish") {
                // Ends at once without a report; the server then drops the connection, and with it
                // the window and the selection.
                _exit(0);
            } else if (spec.kind == "stall") {
                // Only this request stays unanswered: the loop goes on and serves later ones.
                send = false;
                std::printf("stalled\n");
                std::fflush(stdout);
            } else if (spec.kind == "atom") {
                Atom value = request.target;
                XChangeProperty(display, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&value), 1);
            } else if (spec.kind == "incr") {
                // Must come before the notification is sent, or the requestor could delete the
                // property before this client is listening and the transfer would never start.
                XSelectInput(display, request.requestor, PropertyChangeMask);
                long announced = static_cast<long>(spec.announced);
                XChangeProperty(display, request.requestor, answer.property, incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&announced), 1);
                char* targetName = XGetAtomName(display, request.target);
                transfers.push_back(Transfer{request.requestor, answer.property,
                                             vell::testing::selectionPattern(targetName, spec.size), 0,
                                             spec.chunk, request.target});
                XFree(targetName);
            } else {
                // The owner window stays the same but the server records a new ownership time,
                // while the answer still carries the time of the request.
                if (spec.kind == "retake") XSetSelectionOwner(display, selection, window, CurrentTime);
                char* targetName = XGetAtomName(display, request.target);
                const auto data = vell::testing::selectionPattern(targetName, spec.size);
                XFree(targetName);
                XChangeProperty(display, request.requestor, answer.property, request.target, 8,
                                PropModeReplace, data.data(), static_cast<int>(data.size()));
            }
        }
        if (send) {
            // With an empty event mask the server delivers the event to the client that created
            // the requestor window, whatever that client has selected.
            XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        }
        XFlush(display);
    }

    std::string line = "requests";
    for (const std::string& request : requests)
        line += " " + request;
    // The loop skips SelectionClear events, so a lost selection shows only by asking the server
    // here.
    std::printf("%s\nowner %s\nchunks %zu\n", line.c_str(),
                XGetSelectionOwner(display, selection) == window ? "yes" : "no", chunks);
    std::fflush(stdout);
    XCloseDisplay(display);
    return 0;
}
