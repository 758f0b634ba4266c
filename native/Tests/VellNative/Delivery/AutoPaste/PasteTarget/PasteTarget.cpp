// A real X client standing where a user's application would: a top-level window that fetches the
// CLIPBOARD as UTF8_STRING when it receives Control+V and prints what it got. Options shape it:
//   --class INSTANCE:CLASS   its WM_CLASS (default "pastetarget:PasteTarget")
//   --no-pid                 leaves out _NET_WM_PID
//   --fetch-delay-ms N       asks for the clipboard N ms after the keystroke
//   --copy-on-paste TEXT     on Control+V takes the CLIPBOARD with TEXT instead of fetching
//   --own TEXT               owns the CLIPBOARD with TEXT from the start
//   --retake-on-request TEXT when first asked for its text, takes the CLIPBOARD again with TEXT
//                            before it answers
//   --retake-on-every-request TEXT  the same at every question, as a program that keeps copying
//   --steal-focus            asks the window manager for the focus back whenever it loses it
//   --ask-targets            asks the new owner for TARGETS whenever the CLIPBOARD changes, and
//                            loses a paste asked for while that question is out, as GTK does
//                            (one retrieval at a time per window): prints "pasted-none" then
//   --ignore-paste           takes no key as a paste (prints "ignored" for Control+V)
// Lines on standard output: "ready", "pasted <text>", "pasted-none", "copied", "served", and
// "keystroke-with-modifiers <state>" for Control+V with Shift, Alt or another modifier, which it
// does not take as a paste.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

Display* display = nullptr;
Window window = None;
Window retakeWindow = None;
Atom clipboard, utf8, targets, property, targetsProperty, activeWindow;
bool targetsAsked = false; // a TARGETS question is out
std::string ownedText;
std::optional<std::string> retakeText;
bool retakeEvery = false;
bool stealFocus = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void take(Window owner, const std::string& text) {
    ownedText = text;
    XSetSelectionOwner(display, clipboard, owner, CurrentTime);
    XSync(display, False);
}

void activateSelf() {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = activeWindow;
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &message);
    XFlush(display);
}

void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    answer.property = request.property == None ? request.target : request.property;
    bool servedText = false;
    if (request.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(display, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
    } else if (request.target == utf8) {
        XChangeProperty(display, request.requestor, answer.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(ownedText.data()),
                        static_cast<int>(ownedText.size()));
        servedText = true;
        // Taken again before the answer goes: the reader's copy is already stale when it arrives,
        // however late this process runs after it.
        if (retakeText) {
            const std::string text = *retakeText;
            if (!retakeEvery) retakeText.reset();
            take(retakeWindow, text);
        }
    } else {
        answer.property = None;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XSync(display, False);
    if (servedText) say("served");
}

// The answer to a TARGETS question: nothing to keep.
bool answersTargets(const XEvent& event) {
    if (event.type != SelectionNotify || event.xselection.target != targets) return false;
    targetsAsked = false;
    XDeleteProperty(display, window, targetsProperty);
    return true;
}

void fetch(Time time) {
    if (targetsAsked) {
        say("pasted-none");
        return;
    }
    XConvertSelection(display, clipboard, utf8, property, window, time);
    XFlush(display);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
            serve(event.xselectionrequest);
            continue;
        }
        if (event.type != SelectionNotify || answersTargets(event)) continue;
        if (event.xselection.property == None) {
            say("pasted-none");
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        if (type == utf8 && format == 8)
            say("pasted " + std::string(reinterpret_cast<char*>(data), count));
        else
            say("pasted-none");
        if (data != nullptr) XFree(data);
        return;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string instance = "pastetarget", className = "PasteTarget";
    bool withPid = true;
    bool askTargets = false;
    bool ignorePaste = false;
    int fetchDelayMs = 0;
    std::optional<std::string> copyOnPaste, own;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--class") {
            const std::string both = value;
            instance = both.substr(0, both.find(':'));
            className = both.find(':') == std::string::npos ? both : both.substr(both.find(':') + 1);
            ++i;
        } else if (option == "--no-pid") {
            withPid = false;
        } else if (option == "--fetch-delay-ms") {
            fetchDelayMs = std::stoi(value);
            ++i;
        } else if (option == "--copy-on-paste") {
            copyOnPaste = value;
            ++i;
        } else if (option == "--own") {
            own = value;
            ++i;
        } else if (option == "--retake-on-request" || option == "--retake-on-every-request") {
            retakeText = value;
            retakeEvery = option == "--retake-on-every-request";
            ++i;
        } else if (option == "--steal-focus") {
            stealFocus = true;
        } else if (option == "--ask-targets") {
            askTargets = true;
        } else if (option == "--ignore-paste") {
            ignorePaste = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    targets = XInternAtom(display, "TARGETS", False);
    property = XInternAtom(display, "PASTE_TARGET_DATA", False);
    targetsProperty = XInternAtom(display, "PASTE_TARGET_TARGETS", False);
    int fixesEvents = 0, fixesErrors = 0;
    int fixesMajor = 5, fixesMinor = 0;
    if (askTargets && (!XFixesQueryExtension(display, &fixesEvents, &fixesErrors) ||
                       !XFixesQueryVersion(display, &fixesMajor, &fixesMinor)))
        return 1;
    activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);

    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 150, 0, 0, 0xFFFFFF);
    retakeWindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XClassHint hint{instance.data(), className.data()};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, className.c_str());
    XWMHints wmHints{};
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(display, window, &wmHints);
    if (withPid) {
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(display, window);
    XEvent event;
    do
        XNextEvent(display, &event);
    while (event.type != MapNotify);
    if (askTargets) XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    if (own) take(window, *own);
    say("ready");

    for (;;) {
        XNextEvent(display, &event);
        switch (event.type) {
        case KeyPress: {
            const KeySym key = XLookupKeysym(&event.xkey, 0);
            if (key != XK_v || (event.xkey.state & ControlMask) == 0) break;
            // Control+Shift+V or Control+Alt+V is another command, as in most applications.
            const unsigned int others =
                event.xkey.state & (ShiftMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask);
            if (others != 0) {
                say("keystroke-with-modifiers " + std::to_string(others));
                break;
            }
            if (ignorePaste) {
                say("ignored");
                break;
            }
            if (copyOnPaste) {
                take(window, *copyOnPaste);
                say("copied");
                break;
            }
            if (fetchDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fetchDelayMs));
            fetch(event.xkey.time);
            break;
        }
        case SelectionRequest:
            serve(event.xselectionrequest);
            break;
        case SelectionNotify:
            answersTargets(event);
            break;
        case FocusOut:
            if (stealFocus && event.xfocus.mode == NotifyNormal) activateSelf();
            break;
        default:
            if (askTargets && event.type == fixesEvents + XFixesSelectionNotify) {
                const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                if (change.owner != None && change.owner != window && change.owner != retakeWindow) {
                    XConvertSelection(display, clipboard, targets, targetsProperty, window, change.timestamp);
                    XFlush(display);
                    targetsAsked = true;
                }
            }
            break;
        }
    }
}
