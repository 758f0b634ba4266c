/*
 * Reads the seat's keymap, works out which key codes and modifier bits give the wanted keystroke,
 * and replays them through a virtual keyboard loaded with that same keymap. The factory at the end
 * drives the setup: SeatKeymap's listeners collect the keymap text during roundtrips, findKeys
 * turns it into a KeymapKeys, and keymapFile puts the text in a descriptor the compositor can map.
 * Codes and uploaded text have to come from one keymap, or the numbers would name other keys. The
 * finished object takes over the connection and its proxies, so post() has nothing left to look up
 * and just sends requests.
 */
#include "VellPlatform/X11Keyboard/VirtualKeyboardPasteKeystroke.hpp"

#include "Wayland/WaylandConnection.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vell {

namespace {

// The seat's keymap as its keyboard announced it; none when the seat has no keyboard (yet).
struct SeatKeymap {
    // Decides whether the factory asks for a wl_keyboard: requesting one from a seat that has
    // never had that capability is a protocol error, which would end the connection.
    bool hasKeyboard = false;
    std::optional<std::string> text;

    static void onCapabilities(void* data, wl_seat*, std::uint32_t capabilities) {
        static_cast<SeatKeymap*>(data)->hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    }
    // Events of no interest still need a handler, since libwayland aborts when an event arrives
    // for a null listener entry.
    static void onName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seatListener{onCapabilities, onName};

    // The descriptor belongs to this callback, so it is closed on each path, including an unknown
    // format or a failed mapping; in those cases `text` stays unset.
    static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = static_cast<SeatKeymap*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            // Compositors may share a sealed, read-only file, for which a private mapping works
            // and a shared one can fail.
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                // The text ends with its NUL inside `size`.
                self->text = std::string(static_cast<const char*>(mapped), ::strnlen(static_cast<const char*>(mapped), size));
                ::munmap(mapped, size);
            }
        }
        ::close(fd);
    }
    static void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {}
    static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener{onKeymap, onEnter, onLeave, onKey, onModifiers,
                                                           onRepeatInfo};
};

// On a usual evdev keymap Control+Shift+V becomes modifiers {29, 4} and {42, 1} with key 47:
// keycodes 37, 50 and 55, each less 8.
struct KeymapKeys {
    // Evdev codes (xkb keycode - 8) and modifier masks, pressed in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> modifiers;
    std::uint32_t key = 0;
    std::uint32_t group = 0; // the layout that has the key
};

// The keys of the keymap that give the keystroke's modifiers and key, and the layout in which the
// key is found.
std::optional<KeymapKeys> findKeys(xkb_keymap* keymap, PasteKeystroke::Keys wanted) {
    // Control goes in before Shift, and this order is kept through to the presses in post(). The
    // vector runs parallel to `modifierKeys` below, matched by index.
    std::vector<std::pair<xkb_keysym_t, const char*>> modifiers;
    if (wanted != PasteKeystroke::Keys::shiftInsert)
        modifiers.emplace_back(XKB_KEY_Control_L, XKB_MOD_NAME_CTRL);
    if (wanted != PasteKeystroke::Keys::controlV) modifiers.emplace_back(XKB_KEY_Shift_L, XKB_MOD_NAME_SHIFT);
    const xkb_keysym_t keySym = wanted == PasteKeystroke::Keys::shiftInsert ? XKB_KEY_Insert : XKB_KEY_v;
    std::vector<std::optional<xkb_keycode_t>> modifierKeys(modifiers.size());
    std::optional<xkb_keycode_t> key;
    KeymapKeys keys;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    // Stops after the first layout that has the key, though that layout is scanned to its end so
    // modifiers with higher keycodes are still found. With a Russian layout first and a US one
    // second, v turns up in layout 1, so `group` is 1; modifiers already found in layout 0 are
    // kept.
    for (xkb_layout_index_t layout = 0; layout < layouts && !key; ++layout) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_keysym_t* syms = nullptr;
            // Level 0 is the unshifted symbol, so a key matches by what it gives with no modifier
            // held: v, not V.
            const int count = xkb_keymap_key_get_syms_by_level(keymap, code, layout, 0, &syms);
            for (int i = 0; i < count; ++i) {
                // The lowest keycode wins when several keys carry the same symbol.
                for (std::size_t m = 0; m < modifiers.size(); ++m)
                    if (syms[i] == modifiers[m].first && !modifierKeys[m]) modifierKeys[m] = code;
                if (syms[i] == keySym && !key) {
                    key = code;
                    keys.group = layout;
                }
            }
        }
    }
    // Guards the unsigned subtraction below: a keycode under 8 has no evdev code and would wrap to
    // a huge number.
    if (!key || *key < 8) return std::nullopt;
    keys.key = *key - 8;
    for (std::size_t m = 0; m < modifiers.size(); ++m) {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, modifiers[m].second);
        if (index == XKB_MOD_INVALID || !modifierKeys[m] || *modifierKeys[m] < 8) return std::nullopt;
        // The modifier's index becomes its bit in the mask: Shift at index 0 gives 1, Control at
        // index 2 gives 4.
        keys.modifiers.emplace_back(*modifierKeys[m] - 8, 1u << index);
    }
    return keys;
}

// Returns a descriptor the caller must close, or -1 with nothing left open. The terminating NUL is
// written too, so "abc" takes 4 bytes, matching the size announced with the keymap.
int keymapFile(const std::string& text) {
    const int fd = ::memfd_create("vell-keymap", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    // write() may take less than it was given, so the loop resumes at `done` until the NUL is out.
    while (done < text.size() + 1) {
        const ssize_t written = ::write(fd, text.c_str() + done, text.size() + 1 - done);
        if (written <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(written);
    }
    return fd;
}

class VirtualKeyboardPasteKeystroke final : public PasteKeystroke {
  public:
    // Takes ownership of the three raw proxies, which must belong to `connection`; the destructor
    // destroys them.
    VirtualKeyboardPasteKeystroke(std::unique_ptr<wayland::Connection> connection, wl_seat* seat,
                                  zwp_virtual_keyboard_manager_v1* manager, zwp_virtual_keyboard_v1* keyboard,
                                  KeymapKeys keys)
        : connection_(std::move(connection)), seat_(seat), manager_(manager), keyboard_(keyboard), keys_(keys) {}

    // The proxies go while their connection is still alive, as the member is destroyed after this
    // body. The roundtrip pushes the destroy requests out before the connection closes.
    ~VirtualKeyboardPasteKeystroke() override {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        zwp_virtual_keyboard_manager_v1_destroy(manager_);
        wl_seat_destroy(seat_);
        connection_->roundtrip();
    }
    VirtualKeyboardPasteKeystroke(const VirtualKeyboardPasteKeystroke&) = delete;
    VirtualKeyboardPasteKeystroke& operator=(const VirtualKeyboardPasteKeystroke&) = delete;

    // This keyboard is a device of its own: the modifiers it reports are only the ones it sends,
    // so keys the user still holds on another keyboard are not part of the keystroke.
    bool post() override {
        // The protocol carries 32-bit milliseconds, so the value wraps about every 49.7 days; it
        // has no meaning as a wall-clock time.
        const auto now = [] {
            return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        };
        const std::uint32_t pressed = WL_KEYBOARD_KEY_STATE_PRESSED;
        const std::uint32_t released = WL_KEYBOARD_KEY_STATE_RELEASED;
        // Selects the layout in which findKeys found the key, with no modifier down or locked; in
        // another layout the same code could give a different symbol.
        zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, keys_.group);
        std::uint32_t mask = 0;
        // Key events and modifier state are separate requests, so each press is followed by the
        // new mask. For Control+Shift+V it grows 0, 4, 5, and the loop after the key takes it back
        // 4, 0.
        for (const auto& [code, bit] : keys_.modifiers) {
            zwp_virtual_keyboard_v1_key(keyboard_, now(), code, pressed);
            mask |= bit;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, keys_.group);
        }
        zwp_virtual_keyboard_v1_key(keyboard_, now(), keys_.key, pressed);
        zwp_virtual_keyboard_v1_key(keyboard_, now(), keys_.key, released);
        for (auto modifier = keys_.modifiers.rbegin(); modifier != keys_.modifiers.rend(); ++modifier) {
            zwp_virtual_keyboard_v1_key(keyboard_, now(), modifier->first, released);
            mask &= ~modifier->second;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, keys_.group);
        }
        // The compositor has handled the keys when this returns.
        return connection_->roundtrip();
    }

  private:
    std::unique_ptr<wayland::Connection> connection_;
    wl_seat* seat_;
    zwp_virtual_keyboard_manager_v1* manager_;
    zwp_virtual_keyboard_v1* keyboard_;
    KeymapKeys keys_;
};

} // namespace

// Each step that fails returns through `fail`, so a non-null result has its keymap uploaded and
// its keys resolved.
std::unique_ptr<PasteKeystroke> createVirtualKeyboardPasteKeystroke(PasteKeystroke::Keys wanted) {
    std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    if (!connection) return nullptr;
    auto* seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 5));
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    // Captures by reference, so it sees the proxies as they are when called and skips whichever
    // was not bound. They are destroyed before the local connection goes out of scope.
    const auto fail = [&]() -> std::unique_ptr<PasteKeystroke> {
        if (manager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat != nullptr) wl_seat_destroy(seat);
        return nullptr;
    };
    if (seat == nullptr || manager == nullptr) return fail();

    // The seat's own keymap, so that the focused client reads our keys as it reads the user's.
    SeatKeymap seatKeymap;
    wl_seat_add_listener(seat, &SeatKeymap::seatListener, &seatKeymap);
    // The seat announces its capabilities after the bind; this wait lets onCapabilities run before
    // `hasKeyboard` is read.
    if (!connection->roundtrip()) return fail();
    if (seatKeymap.hasKeyboard) {
        wl_keyboard* keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(keyboard, &SeatKeymap::keyboardListener, &seatKeymap);
        // The compositor sends the keymap once the keyboard object exists, so a second wait fills
        // `text`. The keyboard is then given up whether or not the wait succeeded.
        const bool answered = connection->roundtrip();
        if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keyboard);
        else
            wl_keyboard_destroy(keyboard);
        if (!answered) return fail();
    }

    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) return fail();
    // A seat without a keyboard has no keymap to tell: the one the compositor compiles for a
    // keyboard with no configuration (the same defaults, XKB_DEFAULT_* included) stands for it.
    xkb_keymap* keymap = seatKeymap.text ? xkb_keymap_new_from_string(context, seatKeymap.text->c_str(),
                                                                      XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                      XKB_KEYMAP_COMPILE_NO_FLAGS)
                                         : xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::optional<KeymapKeys> keys;
    std::string text;
    if (keymap != nullptr) {
        // The result holds plain numbers, so it outlives the keymap released below.
        keys = findKeys(keymap, wanted);
        if (seatKeymap.text) {
            text = *seatKeymap.text;
        } else if (char* compiled = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            // The library hands over an allocated string, hence the copy and the free.
            text = compiled;
            std::free(compiled);
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    // Also catches a keymap that did not compile, which leaves `keys` empty.
    if (!keys || text.empty()) return fail();

    const int fd = keymapFile(text);
    if (fd < 0) return fail();
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    // libwayland duplicates the descriptor while queuing the request, so ours can be closed
    // straight away. The size counts the NUL that keymapFile wrote.
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
    ::close(fd);
    // A compositor that refuses us a virtual keyboard says so with a protocol error.
    if (!connection->roundtrip()) {
        zwp_virtual_keyboard_v1_destroy(keyboard);
        return fail();
    }
    // From here the object owns the connection and proxies, so `fail` must not run after this
    // point.
    return std::make_unique<VirtualKeyboardPasteKeystroke>(std::move(connection), seat, manager, keyboard, *keys);
}

} // namespace vell
