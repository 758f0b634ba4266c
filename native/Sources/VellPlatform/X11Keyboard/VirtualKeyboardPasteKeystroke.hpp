#pragma once

#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"

#include <memory>

namespace vell {

// The paste keystroke on a wlroots compositor's virtual-keyboard protocol, on a Wayland connection
// of its own and the first seat. The virtual keyboard carries the seat's own keymap (from its
// wl_keyboard; a seat with no keyboard yet gets the keymap libxkbcommon compiles from its
// defaults) and sends the real keycodes of the keys (Control_L, Shift_L, v, Insert) there. None when
// the compositor offers no virtual keyboard, refuses one, or the keymap lacks one of the keys.
std::unique_ptr<PasteKeystroke> createVirtualKeyboardPasteKeystroke(PasteKeystroke::Keys keys);

} // namespace vell
