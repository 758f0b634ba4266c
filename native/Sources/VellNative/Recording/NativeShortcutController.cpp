/*
 * Turns shortcut texts such as "Option+Space" into key codes and modifier bits, and holds one key
 * grab whose presses go to the main executor. A text is cut into tokens by split(), and parse()
 * then reads the last token as the key and those before it as modifiers. registerShortcut() parses
 * before it touches the current grab, swaps the grabs, and goes back to the old text when the new
 * one is refused. matches() and isSupportedCancelShortcut() reuse parse() but handle a lone Escape
 * themselves, because parse() demands a modifier.
 */
#include "Recording/NativeShortcutController.hpp"

#include <array>
#include <utility>
#include <vector>

namespace vell {

namespace {

// A piece made only of blanks stays as an empty token, and the modifier and key lookups refuse it.
// So parse() rejects "Option+ +Space" but reads "Option++Space" as Option and Space.
std::vector<std::string> split(std::string_view text, std::string_view blanks) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(start, end - start);
        if (!token.empty()) { // empty tokens are dropped before trimming: "Option+ +Space" keeps a blank one
            const std::size_t first = token.find_first_not_of(blanks);
            const std::size_t last = token.find_last_not_of(blanks);
            tokens.emplace_back(first == std::string_view::npos ? std::string_view{}
                                                                : token.substr(first, last - first + 1));
        }
        // After the last piece `end` is the text's size, so `start` passes it and the loop ends.
        // An empty text gives no tokens.
        start = end + 1;
    }
    return tokens;
}

// parse() trims with this narrower set, so a newline beside a key name stays in the token and the
// lookup fails, though canonical() would strip it.
constexpr std::string_view spacesAndTabs = " \t";
constexpr std::string_view whiteSpace = " \t\n\r\v\f";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Indexed by the letter's distance from 'A': 'D' is index 3 and gives 2. The order of the entries
// is the lookup, so none may be moved.
constexpr std::array<int, 26> letterCodes{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                          45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// Indexed by the digit itself, starting at '0': '0' gives 29 and '6' gives 22.
constexpr std::array<int, 10> digitCodes{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
// Names are in upper case because keyCode() upper-cases its input before comparing. Escape is
// absent, so parse() refuses "Ctrl+Escape".
constexpr std::array<std::pair<std::string_view, int>, 15> namedCodes{{
    {"SPACE", 49},
    {"COMMA", 43},
    {"PERIOD", 47},
    {"SLASH", 44},
    {"SEMICOLON", 41},
    {"QUOTE", 39},
    {"MINUS", 27},
    {"EQUAL", 24},
    {"LEFTBRACKET", 33},
    {"RIGHTBRACKET", 30},
    {"BACKSLASH", 42},
    {"ARROWUP", 126},
    {"ARROWDOWN", 125},
    {"ARROWLEFT", 123},
    {"ARROWRIGHT", 124},
}};

// Several spellings share one bit, in any letter case. An unknown or empty word gives none, which
// parse() turns into an unsupported shortcut.
std::optional<std::uint32_t> modifierBit(const std::string& word) {
    const std::string name = lower(word);
    if (name == "command" || name == "cmd" || name == "super") return NativeShortcutController::commandBit;
    if (name == "option" || name == "alt" || name == "opt") return NativeShortcutController::optionBit;
    if (name == "shift") return NativeShortcutController::shiftBit;
    if (name == "control" || name == "ctrl") return NativeShortcutController::controlBit;
    return std::nullopt;
}

// Labels for displayName(), keyed like namedCodes, plus Escape, which can be shown as a cancel
// shortcut although it has no entry there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> namedKeyLabels{{
    {"SPACE", "Space"},
    {"COMMA", "Comma"},
    {"PERIOD", "Period"},
    {"SLASH", "Slash"},
    {"SEMICOLON", "Semicolon"},
    {"QUOTE", "Apostrophe"},
    {"MINUS", "Minus"},
    {"EQUAL", "Equal"},
    {"LEFTBRACKET", "Left Bracket"},
    {"RIGHTBRACKET", "Right Bracket"},
    {"BACKSLASH", "Backslash"},
    {"ARROWUP", "Up"},
    {"ARROWDOWN", "Down"},
    {"ARROWLEFT", "Left"},
    {"ARROWRIGHT", "Right"},
    {"ESCAPE", "Esc"},
}};

bool equalsIgnoringCase(const std::string& text, std::string_view word) {
    return lower(text) == lower(std::string(word));
}

} // namespace

NativeShortcutController::NativeShortcutController(Executor& mainExecutor, GMainContext* context)
    : mainExecutor_(mainExecutor),
      keyboard_(ShortcutKeys::create("toggle-dictation", "Start or stop dictation", context)) {
    keyboard_->setOnGrabChanged([this](ShortcutKeys::GrabId id, bool held) { grabChanged(id, held); });
}

NativeShortcutController::~NativeShortcutController() {
    if (hotKey_) keyboard_->ungrab(*hotKey_);
}

// The codes in the tables reach at most 126, so the narrowing to 16 bits loses nothing. The
// callback ignores its key and flags because there is a single hot key to report.
std::optional<ShortcutKeys::GrabId> NativeShortcutController::grab(const ParsedShortcut& parsed) {
    return keyboard_->grab(static_cast<std::uint16_t>(parsed.keyCode), eventFlags(parsed.modifiers),
                          [this](std::uint16_t, std::uint64_t) { fire(); });
}

void NativeShortcutController::registerShortcut(const std::string& shortcut) {
    // Parsing comes first so that an unsupported text throws while the present grab and its text
    // are still intact.
    const ParsedShortcut parsed = parse(shortcut);
    const std::string canonicalText = canonical(shortcut);
    // A hot key that a keymap change took away is grabbed again here.
    if (registeredShortcut_ == canonicalText && isHotKeyAvailable()) return;
    // The old grab is released before the new one is requested, which keeps the number of grabs at
    // one or none.
    if (hotKey_) {
        keyboard_->ungrab(*hotKey_);
        hotKey_.reset();
    }
    if (const auto grabbed = grab(parsed)) {
        hotKey_ = grabbed;
        registeredShortcut_ = canonicalText;
        return;
    }
    // registeredShortcut_ still holds the previous text here. If that grab is refused too, hotKey_
    // stays empty, and a later call with the same text tries again instead of returning early.
    if (registeredShortcut_) {
        try {
            hotKey_ = grab(parse(*registeredShortcut_));
        } catch (const ShortcutError&) {
            // A registered text always parses; nothing to restore otherwise.
        }
    }
    // Thrown even when the previous shortcut is back in force, since the requested one is not.
    throw ShortcutError::unavailable();
}

// A notice about any grab other than the current one is dropped. The posted task carries a copy of
// the callback and not `this`, so it can still run after the controller is gone.
void NativeShortcutController::grabChanged(ShortcutKeys::GrabId id, bool held) {
    if (hotKey_ != id) return;
    mainExecutor_.post([changed = onAvailabilityChanged, held] {
        if (changed) changed(held);
    });
}

void NativeShortcutController::fire() {
    mainExecutor_.post([pressed = onPressed] {
        if (pressed) pressed();
    });
}

bool NativeShortcutController::matches(std::string_view shortcut, std::uint16_t keyCode,
                                       std::uint64_t modifierFlags) {
    // Flags outside these four are masked out; the four must match exactly. With Shift also held,
    // "Option+Space" does not match.
    constexpr std::uint64_t relevant =
        KeyEventFlag::shift | KeyEventFlag::control | KeyEventFlag::option | KeyEventFlag::command;
    const auto tokens = split(shortcut, whiteSpace);
    if (tokens.size() == 1 && equalsIgnoringCase(tokens[0], "escape"))
        return keyCode == escapeKeyCode && (modifierFlags & relevant) == 0;
    ParsedShortcut parsed;
    try {
        parsed = parse(shortcut);
    } catch (const ShortcutError&) {
        return false;
    }
    return keyCode == parsed.keyCode && (modifierFlags & relevant) == eventFlags(parsed.modifiers);
}

bool NativeShortcutController::isSupportedCancelShortcut(std::string_view text) {
    const auto tokens = split(text, whiteSpace);
    if (tokens.empty()) return false;
    // A single token other than Escape is refused, so a bare "Space" cannot become the cancel
    // shortcut.
    if (tokens.size() == 1) return equalsIgnoringCase(tokens[0], "escape");
    try {
        parse(text);
        return true;
    } catch (const ShortcutError&) {
        return false;
    }
}

// "Ctrl+Shift+D" gives modifiers 0x1000 | 0x0200 = 0x1200 and key code 2. A repeated modifier
// changes nothing, and "Space+Ctrl" fails because its first token is no modifier.
NativeShortcutController::ParsedShortcut NativeShortcutController::parse(std::string_view text) {
    const auto tokens = split(text, spacesAndTabs);
    if (tokens.size() < 2) throw ShortcutError::unsupported();
    ParsedShortcut parsed;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const auto bit = modifierBit(tokens[i]);
        if (!bit) throw ShortcutError::unsupported();
        parsed.modifiers |= *bit;
    }
    const auto code = keyCode(tokens.back());
    if (!code) throw ShortcutError::unsupported();
    parsed.keyCode = *code;
    return parsed;
}

std::optional<int> NativeShortcutController::keyCode(std::string_view name) {
    const std::string key = upper(std::string(name));
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
        return letterCodes[static_cast<std::size_t>(key[0] - 'A')];
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
        return digitCodes[static_cast<std::size_t>(key[0] - '0')];
    for (const auto& [keyName, code] : namedCodes)
        if (keyName == key) return code;
    return std::nullopt;
}

// Does not check the grammar or merge spellings: "Alt+Space" and "Option+Space" stay different, as
// do two orders of the same modifiers, so registerShortcut() grabs anew when one replaces the
// other.
std::string NativeShortcutController::canonical(std::string_view text) {
    std::string result;
    const auto tokens = split(text, whiteSpace);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) result += '+';
        result += lower(tokens[i]);
    }
    return result;
}

// "cmd+shift+arrowup" reads "Super+Shift+Up".
std::string NativeShortcutController::displayName(std::string_view text) {
    const std::vector<std::string> tokens = split(text, whiteSpace);
    std::string shown;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        std::string label = token;
        // Modifier names are looked up only before the last token, the place where parse() accepts
        // them; the last token is treated as a key.
        if (i + 1 < tokens.size()) {
            if (const std::optional<std::uint32_t> bit = modifierBit(token)) {
                label = *bit == commandBit ? "Super" : *bit == optionBit ? "Alt" : *bit == shiftBit ? "Shift" : "Ctrl";
            }
        } else if (token.size() == 1) {
            label = upper(token);
        } else {
            const std::string name = upper(token);
            for (const auto& [key, named] : namedKeyLabels)
                if (name == key) label = named;
        }
        if (!shown.empty()) shown += "+";
        shown += label;
    }
    return shown;
}

// Translates bit by bit because the two sets are separate encodings; bits outside the four are
// dropped.
std::uint64_t NativeShortcutController::eventFlags(std::uint32_t modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & commandBit) flags |= KeyEventFlag::command;
    if (modifiers & optionBit) flags |= KeyEventFlag::option;
    if (modifiers & shiftBit) flags |= KeyEventFlag::shift;
    if (modifiers & controlBit) flags |= KeyEventFlag::control;
    return flags;
}

} // namespace vell
