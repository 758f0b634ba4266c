#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"
#include "VellPlatform/X11Keyboard/VirtualKeyboardPasteKeystroke.hpp"
#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"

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
        releaseHeldModifiers();
        const bool sent = XTestFakeKeyEvent(display_, control_, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, v_, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, v_, False, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display_, control_, False, CurrentTime) != 0;
        // A round trip: the keys have reached the server when this returns.
        XSync(display_, False);
        return sent;
    }

  private:
    // Modifiers the user still holds (Shift, or Alt from the dictation shortcut) would turn the
    // keystroke into another one, such as Control+Shift+V. They are let go first and not pressed
    // again afterwards: a key pressed back after the user had let it go would stay down.
    // Control stays as it is, and so do the lock keys, whose state a release does not change.
    void releaseHeldModifiers() {
        char down[32] = {};
        XQueryKeymap(display_, down);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return;
        for (int modifier = ShiftMapIndex; modifier <= Mod5MapIndex; ++modifier) {
            if (modifier == LockMapIndex || modifier == ControlMapIndex) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                if (keycode != 0 && (down[keycode / 8] & (1 << (keycode % 8))) != 0)
                    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }

    Display* display_;
    KeyCode control_;
    KeyCode v_;
};

} // namespace

void PasteKeystroke::prepare() {
    if (DesktopSession::current().pasteKeystroke == DesktopFacility::wlroots) return;
    if (DesktopFacilities::paste() == PasteFacility::remoteDesktopPortal) RemoteDesktopPaste::prepare();
}

bool PasteKeystroke::canBePosted() {
    if (DesktopSession::current().pasteKeystroke == DesktopFacility::wlroots) return true;
    // Only once the user allowed the desktop's keyboard session; refused or ended, it waits for
    // the user to ask again.
    if (DesktopFacilities::paste() == PasteFacility::remoteDesktopPortal) return RemoteDesktopPaste::ready();
    return X11Keyboard::displayOffersKeyInjection();
}

std::unique_ptr<PasteKeystroke> PasteKeystroke::create() {
    if (DesktopSession::current().pasteKeystroke == DesktopFacility::wlroots)
        return createVirtualKeyboardPasteKeystroke();
    if (DesktopFacilities::paste() == PasteFacility::remoteDesktopPortal) return RemoteDesktopPaste::create();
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
