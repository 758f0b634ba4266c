#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"

#include "X11Display/X11Connection.hpp"
#include "X11Display/X11DisplaySource.hpp"
#include "X11Display/X11ErrorTrap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vell {

namespace {

// Grammar key codes and the keysym each names on the first level of the first group.
constexpr std::array<std::pair<std::uint16_t, KeySym>, 51> keyTable{{
    {0, XK_a},
    {11, XK_b},
    {8, XK_c},
    {2, XK_d},
    {14, XK_e},
    {3, XK_f},
    {5, XK_g},
    {4, XK_h},
    {34, XK_i},
    {38, XK_j},
    {40, XK_k},
    {37, XK_l},
    {46, XK_m},
    {45, XK_n},
    {31, XK_o},
    {35, XK_p},
    {12, XK_q},
    {15, XK_r},
    {1, XK_s},
    {17, XK_t},
    {32, XK_u},
    {9, XK_v},
    {13, XK_w},
    {7, XK_x},
    {16, XK_y},
    {6, XK_z},
    {29, XK_0},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {23, XK_5},
    {22, XK_6},
    {26, XK_7},
    {28, XK_8},
    {25, XK_9},
    {49, XK_space},
    {43, XK_comma},
    {47, XK_period},
    {44, XK_slash},
    {41, XK_semicolon},
    {39, XK_apostrophe},
    {27, XK_minus},
    {24, XK_equal},
    {33, XK_bracketleft},
    {30, XK_bracketright},
    {42, XK_backslash},
    {126, XK_Up},
    {125, XK_Down},
    {123, XK_Left},
    {124, XK_Right},
}};
constexpr std::pair<std::uint16_t, KeySym> escapeKey{53, XK_Escape};

std::optional<KeySym> keysymFor(std::uint16_t keyCode) {
    if (keyCode == escapeKey.first) return escapeKey.second;
    for (const auto& [code, keysym] : keyTable)
        if (code == keyCode) return keysym;
    return std::nullopt;
}

} // namespace

struct X11Keyboard::Impl {
    // A key with the whole modifier state the server matches a passive grab against.
    using Combination = std::pair<KeyCode, unsigned int>;

    struct Grab {
        std::uint16_t keyCode;
        std::uint64_t flags;
        PressHandler onPress;
        KeyCode keycode = 0;         // where it sits now: 0 when not in force
        std::set<Combination> taken; // at the server, lock variants included
    };

    Display* display = nullptr;
    Window root = 0;
    GSource* source = nullptr;
    unsigned int altMask = 0;
    unsigned int superMask = 0;
    unsigned int numLockMask = 0;
    std::map<GrabId, Grab> grabs;
    GrabId nextId = 1;
    X11Keyboard::GrabChangeHandler onGrabChanged;
    std::set<KeyCode> held; // keys pressed and not yet released: a second press is auto-repeat
    int xkbEventBase = 0;   // the XKB extension's event type; 0 without it

    void readModifierMap() {
        altMask = superMask = numLockMask = 0;
        XModifierKeymap* map = XGetModifierMapping(display);
        if (map == nullptr) return;
        for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                if (keycode == 0) continue;
                for (int level = 0; level < 2; ++level) {
                    const KeySym keysym = XkbKeycodeToKeysym(display, keycode, 0, level);
                    const unsigned int bit = 1u << modifier;
                    if (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L ||
                        keysym == XK_Meta_R)
                        altMask |= bit;
                    else if (keysym == XK_Super_L || keysym == XK_Super_R)
                        superMask |= bit;
                    else if (keysym == XK_Num_Lock)
                        numLockMask |= bit;
                }
            }
        }
        XFreeModifiermap(map);
    }

    std::optional<unsigned int> maskFor(std::uint64_t flags) const {
        unsigned int mask = 0;
        if (flags & KeyEventFlag::shift) mask |= ShiftMask;
        if (flags & KeyEventFlag::control) mask |= ControlMask;
        if (flags & KeyEventFlag::option) {
            if (altMask == 0) return std::nullopt;
            mask |= altMask;
        }
        if (flags & KeyEventFlag::command) {
            if (superMask == 0) return std::nullopt;
            mask |= superMask;
        }
        return mask;
    }

    // Where the grab belongs on the current keymap, with Caps Lock and Num Lock on and off; empty
    // when the keymap has no key for it or lacks one of its modifiers.
    std::set<Combination> placeFor(const Grab& grab, KeyCode& keycode) const {
        const auto keysym = keysymFor(grab.keyCode);
        const auto mask = maskFor(grab.flags);
        if (!keysym || !mask) return {};
        keycode = XKeysymToKeycode(display, *keysym);
        if (keycode == 0) return {};
        std::set<Combination> place;
        for (unsigned int variant :
             {0u, static_cast<unsigned int>(LockMask), numLockMask, numLockMask | LockMask})
            place.emplace(keycode, *mask | variant);
        return place;
    }

    void release(const std::set<Combination>& combinations) {
        for (const auto& [keycode, modifiers] : combinations)
            XUngrabKey(display, keycode, modifiers, root);
        XFlush(display);
    }

    // Takes what `wanted` has beyond `kept` (already ours); on any refusal takes back what it took.
    bool take(const std::set<Combination>& wanted, const std::set<Combination>& kept) {
        std::set<Combination> added;
        for (const Combination& combination : wanted)
            if (!kept.contains(combination)) added.insert(combination);
        if (added.empty()) return true;
        X11ErrorTrap trap(display);
        for (const auto& [keycode, modifiers] : added)
            XGrabKey(display, keycode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
        const int errors = trap.errors();
        // A server that went away or stalled past the bound answers no error and holds nothing.
        if (X11Connection::lost(display)) return false;
        if (errors == 0) return true;
        release(added);
        return false;
    }

    void ungrabKeys(Grab& grab) {
        release(grab.taken);
        held.erase(grab.keycode);
        grab.taken.clear();
        grab.keycode = 0;
    }

    bool grabKeys(Grab& grab) {
        KeyCode keycode = 0;
        const std::set<Combination> place = placeFor(grab, keycode);
        if (place.empty() || !take(place, {})) return false;
        grab.taken = place;
        grab.keycode = keycode;
        return true;
    }

    // XWayland loads the keymap of whichever keyboard typed last, so this comes at every switch
    // between two keyboards, mostly with nothing moved: a grab changes only where its key or
    // modifiers moved, and its new place is taken before the old is let go, so that it is never
    // out of force in between. A keymap without the key or a modifier (a program typing with a
    // keymap of a few keys of its own) leaves the grab where it is until one with them comes; a
    // grab made under such a keymap has no place yet and is taken at the first one with them.
    void keymapChanged(XMappingEvent& event) {
        XRefreshKeyboardMapping(&event);
        if (event.request != MappingModifier && event.request != MappingKeyboard) return;
        keymapLoaded();
    }

    void keymapLoaded() {
        readModifierMap();
        std::vector<std::pair<GrabId, bool>> changed;
        for (auto& [id, grab] : grabs) {
            KeyCode keycode = 0;
            const std::set<Combination> place = placeFor(grab, keycode);
            if (place.empty() || place == grab.taken) continue;
            const bool wasHeld = !grab.taken.empty();
            if (take(place, grab.taken)) {
                std::set<Combination> left;
                for (const Combination& combination : grab.taken)
                    if (!place.contains(combination)) left.insert(combination);
                release(left);
                if (grab.keycode != keycode) held.erase(grab.keycode);
                grab.taken = place;
                grab.keycode = keycode;
            } else {
                // Another client holds it there: nothing of the old place is kept either.
                ungrabKeys(grab);
            }
            const bool nowHeld = !grab.taken.empty();
            if (nowHeld != wasHeld) changed.emplace_back(id, nowHeld);
        }
        // Reported once every grab is settled: a handler may ungrab.
        const X11Keyboard::GrabChangeHandler handler = onGrabChanged;
        if (!handler) return;
        for (const auto& [id, nowHeld] : changed)
            if (grabs.contains(id)) handler(id, nowHeld);
    }

    void handle(XEvent& event) {
        switch (event.type) {
        case KeyPress: {
            const KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
            if (!held.insert(keycode).second) return; // auto-repeat
            // The server matched one of the combinations a grab took, lock variants included.
            const Combination pressed{keycode, event.xkey.state & 0xff};
            for (const auto& [id, grab] : grabs) {
                if (!grab.taken.contains(pressed)) continue;
                // The grab's own key and modifiers, which the server matched: a keymap in force
                // that lacks them names this key and state otherwise.
                const std::uint64_t flags =
                    grab.flags | ((event.xkey.state & LockMask) != 0 ? KeyEventFlag::capsLock : 0);
                PressHandler handler = grab.onPress; // the handler may ungrab
                if (handler) handler(grab.keyCode, flags);
                return;
            }
            return;
        }
        case KeyRelease:
            held.erase(static_cast<KeyCode>(event.xkey.keycode));
            return;
        case MappingNotify:
            keymapChanged(event.xmapping);
            return;
        default:
            if (xkbEventBase != 0 && event.type == xkbEventBase &&
                reinterpret_cast<XkbAnyEvent&>(event).xkb_type == XkbNewKeyboardNotify) {
                // Xlib marks its copy of the keymap stale at this event; this reloads it.
                XRefreshKeyboardMapping(&event.xmapping);
                keymapLoaded();
            }
            return;
        }
    }

    void drain() {
        if (display == nullptr) return;
        // A keymap change asks the server for the new modifiers and takes grabs there.
        const X11Deadline deadline(display, X11Deadline::Scope::besideOwnWindows);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
    }
};

X11Keyboard::X11Keyboard(GMainContext* context) : impl_(std::make_unique<Impl>()) {
    impl_->display = X11Connection::open();
    if (impl_->display == nullptr) return;
    Display* display = impl_->display;
    const X11Deadline deadline(display, X11Deadline::Scope::besideOwnWindows);
    impl_->root = DefaultRootWindow(display);
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    impl_->readModifierMap();
    // A keymap whose range of key codes differs from the one before (a typing program's keymap of
    // a few keys, and the full one after it) comes as a new keyboard, which Xlib reports as no
    // MappingNotify: it is asked for here. Changes within one range still come as MappingNotify.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &impl_->xkbEventBase, &error, &major, &minor))
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask, XkbNewKeyboardNotifyMask);
    XFlush(display);
    if (X11Connection::lost(display)) {
        X11Connection::close(display);
        impl_->display = nullptr;
        return;
    }

    impl_->source = X11DisplaySource::attach(
        display, context, [](void* impl) { static_cast<Impl*>(impl)->drain(); }, impl_.get());
}

X11Keyboard::~X11Keyboard() {
    if (impl_->source != nullptr) {
        g_source_destroy(impl_->source);
        g_source_unref(impl_->source);
    }
    if (impl_->display != nullptr) X11Connection::close(impl_->display); // releases every grab
}

bool X11Keyboard::isOpen() const noexcept {
    return impl_->display != nullptr && !X11Connection::lost(impl_->display);
}

std::optional<X11Keyboard::GrabId> X11Keyboard::grab(std::uint16_t keyCode, std::uint64_t flags,
                                                     PressHandler onPress) {
    if (!isOpen() || !keysymFor(keyCode)) return std::nullopt;
    const X11Deadline deadline(impl_->display, X11Deadline::Scope::besideOwnWindows);
    Impl::Grab grab{keyCode, flags, std::move(onPress)};
    // A keymap without the key or a modifier (a program typing with a keymap of a few keys of its
    // own typed last) is no refusal: the grab waits, and the next keymap with them takes it.
    KeyCode keycode = 0;
    const bool placed = !impl_->placeFor(grab, keycode).empty();
    if (placed && !impl_->grabKeys(grab)) return std::nullopt;
    if (X11Connection::lost(impl_->display)) return std::nullopt;
    const GrabId id = impl_->nextId++;
    impl_->grabs.emplace(id, std::move(grab));
    return id;
}

void X11Keyboard::ungrab(GrabId id) noexcept {
    const auto found = impl_->grabs.find(id);
    if (found == impl_->grabs.end()) return;
    const X11Deadline deadline(impl_->display, X11Deadline::Scope::besideOwnWindows);
    impl_->ungrabKeys(found->second);
    impl_->grabs.erase(found);
}

bool X11Keyboard::isHeld(GrabId id) const noexcept {
    const auto found = impl_->grabs.find(id);
    return found != impl_->grabs.end() && !found->second.taken.empty();
}

void X11Keyboard::setOnGrabChanged(GrabChangeHandler handler) {
    impl_->onGrabChanged = std::move(handler);
}

bool X11Keyboard::displayCanBeOpened() {
    Display* display = X11Connection::open();
    if (display == nullptr) return false;
    X11Connection::close(display);
    return true;
}

bool X11Keyboard::displayOffersKeyInjection() {
    Display* display = X11Connection::open();
    if (display == nullptr) return false;
    int opcode = 0, event = 0, error = 0;
    bool present = false;
    {
        const X11Deadline deadline(display);
        present = XQueryExtension(display, "XTEST", &opcode, &event, &error) == True;
    }
    X11Connection::close(display);
    return present;
}

} // namespace vell
