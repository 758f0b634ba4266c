#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/VellError.hpp"
#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

enum class ShortcutErrorCase { unsupported, unavailable };

class ShortcutError : public CaseError<ShortcutError, ShortcutErrorCase> {
  public:
    static constexpr std::string_view unsupportedDescription =
        "Choose one of Quendle\u2019s available shortcuts.";
    static constexpr std::string_view unavailableDescription =
        "That shortcut is already being used by another app. Choose a different one.";

    static ShortcutError unsupported() {
        return ShortcutError(ShortcutErrorCase::unsupported, std::string(unsupportedDescription));
    }
    static ShortcutError unavailable() {
        return ShortcutError(ShortcutErrorCase::unavailable, std::string(unavailableDescription));
    }

  private:
    using CaseError::CaseError;
};

// The user's dictation shortcut ("Option+Space") as a system-wide hot key, and the shortcut grammar
// the rest of the application shares: parsing, key names, the canonical form, matching a key event
// against a shortcut text and the test of an acceptable cancel shortcut.
//
// Main thread: construction, register(), destruction. Each press is handed to `onPressed` on a
// later turn of the main executor, never inside the keyboard's event handling. There is never more
// than one hot key. The static functions are pure and may be called from any thread.
class NativeShortcutController {
  public:
    using ShortcutError = vell::ShortcutError;

    // Hot-key modifier bits of the parsed form.
    static constexpr std::uint32_t commandBit = 0x0100;
    static constexpr std::uint32_t shiftBit = 0x0200;
    static constexpr std::uint32_t optionBit = 0x0800;
    static constexpr std::uint32_t controlBit = 0x1000;
    static constexpr std::uint16_t escapeKeyCode = 53;

    struct ParsedShortcut {
        int keyCode = 0;
        std::uint32_t modifiers = 0;
        friend bool operator==(const ParsedShortcut&, const ParsedShortcut&) = default;
    };

    // `context` is where the keyboard connection is read (nullptr: the default main context);
    // `mainExecutor` runs the presses.
    explicit NativeShortcutController(Executor& mainExecutor, GMainContext* context = nullptr);
    ~NativeShortcutController();
    NativeShortcutController(const NativeShortcutController&) = delete;
    NativeShortcutController& operator=(const NativeShortcutController&) = delete;

    std::function<void()> onPressed;
    // On a later turn of the main executor when a keymap change takes the hot key away (false:
    // another application holds the combination on the new keymap) or gives it back (true). It
    // is tried again at every keymap change until then.
    std::function<void(bool available)> onAvailabilityChanged;

    // Registers the shortcut in place of the current one. Throws ShortcutError::unsupported for a
    // text outside the grammar (nothing changes) and ShortcutError::unavailable when the system
    // refuses the combination (the previous shortcut is registered again where possible). Where the
    // keymap lacks the key, it is registered but not available until a keymap with the key comes
    // (onAvailabilityChanged(true)).
    void registerShortcut(const std::string& shortcut);

    // The canonical text last registered (or kept after a refused change).
    const std::optional<std::string>& registeredShortcut() const noexcept { return registeredShortcut_; }
    bool hasHotKey() const noexcept { return hotKey_.has_value(); }
    // Registered and in force on the current keymap (or bound by the desktop with a key).
    bool isHotKeyAvailable() const noexcept { return hotKey_ && keyboard_->isHeld(*hotKey_); }
    // The keys the desktop holds for the shortcut where it binds it ("Meta+D"), which the user may
    // have chosen there; empty elsewhere.
    std::string desktopKeys() const { return hotKey_ ? keyboard_->desktopKeys(*hotKey_) : std::string(); }

    // Whether a key-down event with this key code and these flags is `shortcut`. Only Shift,
    // Control, Option and Command count; "Escape" alone is key 53 without any of them.
    static bool matches(std::string_view shortcut, std::uint16_t keyCode, std::uint64_t modifierFlags);
    // Escape alone, or a text parse() accepts.
    static bool isSupportedCancelShortcut(std::string_view text);

    // Key code and hot-key modifier bits; throws ShortcutError::unsupported.
    static ParsedShortcut parse(std::string_view text);
    static std::optional<int> keyCode(std::string_view name);
    // Tokens trimmed of all white space, lower-cased, joined by "+", in the order written.
    static std::string canonical(std::string_view text);
    // Hot-key modifier bits as key-event flags.
    static std::uint64_t eventFlags(std::uint32_t modifiers);
    // The text as this desktop names its keys ("Option+Space" reads "Alt+Space"), for every text a
    // person reads; stored settings keep the form they were written in. Tokens stay in the order
    // written; a word outside the tables is shown as written.
    static std::string displayName(std::string_view text);

  private:
    void fire();
    void grabChanged(ShortcutKeys::GrabId id, bool held);
    std::optional<ShortcutKeys::GrabId> grab(const ParsedShortcut& parsed);

    Executor& mainExecutor_;
    std::unique_ptr<ShortcutKeys> keyboard_;
    std::optional<ShortcutKeys::GrabId> hotKey_;
    std::optional<std::string> registeredShortcut_;
};

} // namespace vell
