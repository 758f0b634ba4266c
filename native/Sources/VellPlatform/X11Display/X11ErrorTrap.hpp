#pragma once

#include <X11/Xlib.h>

namespace vell {

// Xlib reports request errors through one process-wide handler. While a trap is set, errors of
// its display are counted and errors of any other display go to the handler that was there before.
// One class for every X11 facility, so that traps of one display nest with those of another.
// Its round trips wait as long as the caller's X11Deadline lets them.
class X11ErrorTrap {
  public:
    explicit X11ErrorTrap(Display* display) : display_(display) {
        XSync(display, False);
        previousDisplay_ = trappedDisplay_;
        previousErrors_ = errors_;
        trappedDisplay_ = display;
        errors_ = 0;
        previous_ = XSetErrorHandler(&X11ErrorTrap::handle);
        if (previous_ != &X11ErrorTrap::handle) outerHandler_ = previous_;
    }
    ~X11ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
        trappedDisplay_ = previousDisplay_;
        errors_ = previousErrors_;
    }
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Errors so far, after the server has answered every request sent.
    int errors() {
        XSync(display_, False);
        return errors_;
    }

  private:
    static int handle(Display* display, XErrorEvent* event) {
        if (display == trappedDisplay_) {
            ++errors_;
            return 0;
        }
        return outerHandler_ ? outerHandler_(display, event) : 0;
    }

    static inline Display* trappedDisplay_ = nullptr;
    static inline int errors_ = 0;
    static inline XErrorHandler outerHandler_ = nullptr;
    Display* display_;
    Display* previousDisplay_ = nullptr;
    int previousErrors_ = 0;
    XErrorHandler previous_ = nullptr;
};

} // namespace vell
