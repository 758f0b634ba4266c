#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vell {

namespace {

class XTestPasteKeystroke final : public PasteKeystroke {
  public:
    XTestPasteKeystroke(Display* display, KeyCode control, KeyCode v)
        : display_(display), control_(control), v_(v) {}
    ~XTestPasteKeystroke() override { XCloseDisplay(display_); }
    XTestPasteKeystroke(const XTestPasteKeystroke&) = delete;
    XTestPasteKeystroke& operator=(const XTestPasteKeystroke&) = delete;

    bool post() override {
        const bool sent = XTestFakeKeyEvent(display_, control_, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, v_, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, v_, False, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, control_, False, CurrentTime) != 0;
        // A round trip: the keys have reached the server when this returns.
        XSync(display_, False);
        return sent;
    }

  private:
    Display* display_;
    KeyCode control_;
    KeyCode v_;
};

} // namespace

std::unique_ptr<PasteKeystroke> PasteKeystroke::create() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0 || control == 0 || v == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<XTestPasteKeystroke>(display, control, v);
}

} // namespace vell
