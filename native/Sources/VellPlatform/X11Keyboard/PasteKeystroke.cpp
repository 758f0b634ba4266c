#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"
#include "VellPlatform/X11Keyboard/VirtualKeyboardPasteKeystroke.hpp"
#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"
#include "X11Display/X11Connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace vell {

namespace {

class XTestPasteKeystroke final : public PasteKeystroke {
  public:
    XTestPasteKeystroke(Display* display, std::vector<KeyCode> modifiers, KeyCode key, bool control)
        : display_(display), modifiers_(std::move(modifiers)), key_(key), control_(control) {}
    ~XTestPasteKeystroke() override { X11Connection::close(display_); }
    XTestPasteKeystroke(const XTestPasteKeystroke&) = delete;
    XTestPasteKeystroke& operator=(const XTestPasteKeystroke&) = delete;

    bool post() override {
        if (X11Connection::lost(display_)) return false;
        const X11Deadline deadline(display_);
        releaseHeldModifiers();
        bool sent = true;
        for (const KeyCode modifier : modifiers_)
            sent = sent && XTestFakeKeyEvent(display_, modifier, True, CurrentTime) != 0;
        sent = sent && XTestFakeKeyEvent(display_, key_, True, CurrentTime) != 0 &&
               XTestFakeKeyEvent(display_, key_, False, CurrentTime) != 0;
        for (auto modifier = modifiers_.rbegin(); modifier != modifiers_.rend(); ++modifier)
            sent = sent && XTestFakeKeyEvent(display_, *modifier, False, CurrentTime) != 0;
        // A round trip: the keys have reached the server when this returns.
        XSync(display_, False);
        return sent && !X11Connection::lost(display_);
    }

  private:
    // Modifiers the user still holds (Shift, or Alt from the dictation shortcut) would turn the
    // keystroke into another one, such as Control+Shift+V. They are let go first and not pressed
    // again afterwards: a key pressed back after the user had let it go would stay down.
    // Control stays as it is where the keystroke holds it anyway, and so do the lock keys, whose
    // state a release does not change.
    void releaseHeldModifiers() {
        char down[32] = {};
        XQueryKeymap(display_, down);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return;
        for (int modifier = ShiftMapIndex; modifier <= Mod5MapIndex; ++modifier) {
            if (modifier == LockMapIndex || (modifier == ControlMapIndex && control_)) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                if (keycode != 0 && (down[keycode / 8] & (1 << (keycode % 8))) != 0)
                    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }

    Display* display_;
    std::vector<KeyCode> modifiers_;
    KeyCode key_;
    bool control_;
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

std::unique_ptr<PasteKeystroke> PasteKeystroke::create(Keys keys) {
    if (DesktopSession::current().pasteKeystroke == DesktopFacility::wlroots)
        return createVirtualKeyboardPasteKeystroke(keys);
    if (DesktopFacilities::paste() == PasteFacility::remoteDesktopPortal)
        return RemoteDesktopPaste::create(keys);
    Display* display = X11Connection::open();
    if (display == nullptr) return nullptr;
    const X11Deadline deadline(display);
    int event = 0, error = 0, major = 0, minor = 0;
    std::vector<KeySym> modifiers;
    if (keys != Keys::shiftInsert) modifiers.push_back(XK_Control_L);
    if (keys != Keys::controlV) modifiers.push_back(XK_Shift_L);
    std::vector<KeyCode> modifierCodes;
    bool complete = true;
    for (const KeySym modifier : modifiers) {
        modifierCodes.push_back(XKeysymToKeycode(display, modifier));
        complete = complete && modifierCodes.back() != 0;
    }
    const KeyCode key = XKeysymToKeycode(display, keys == Keys::shiftInsert ? XK_Insert : XK_v);
    if (XTestQueryExtension(display, &event, &error, &major, &minor) == 0 || !complete || key == 0 ||
        X11Connection::lost(display)) {
        X11Connection::close(display);
        return nullptr;
    }
    return std::make_unique<XTestPasteKeystroke>(display, std::move(modifierCodes), key,
                                                 keys != Keys::shiftInsert);
}

} // namespace vell
