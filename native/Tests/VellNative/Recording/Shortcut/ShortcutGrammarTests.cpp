#include "Recording/NativeShortcutController.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vell {
namespace {

using Controller = NativeShortcutController;
constexpr auto option = Controller::optionBit;
constexpr auto command = Controller::commandBit;
constexpr auto shift = Controller::shiftBit;
constexpr auto control = Controller::controlBit;

TEST(ShortcutGrammar, ParsesKeyCodeAndModifierBits) {
    struct Case {
        std::string text;
        int keyCode;
        std::uint32_t modifiers;
    };
    const Case cases[] = {
        {"Option+Space", 49, option},
        {" option + space ", 49, option},
        {"Cmd+Shift+Space", 49, command | shift},
        {"Option+Space+", 49, option},           // a trailing plus is dropped
        {"Option++Space", 49, option},           // so is an empty token in the middle
        {"\tCTRL\t+alt+x", 7, control | option}, // tabs are trimmed, case does not matter
        {"Super+Opt+Control+Shift+ArrowRight", 124, command | option | control | shift},
        {"Option+Option+A", 0, option}, // repeated modifiers are harmless
        {"Shift+0", 29, shift},
        {"Shift+9", 25, shift},
        {"Alt+quote", 39, option},
        {"Ctrl+LeftBracket", 33, control},
        {"Command+ArrowUp", 126, command},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Controller::parse(c.text);
        EXPECT_EQ(parsed.keyCode, c.keyCode);
        EXPECT_EQ(parsed.modifiers, c.modifiers);
    }
}

TEST(ShortcutGrammar, RejectsTextsOutsideTheTablesAsUnsupported) {
    const std::string texts[] = {
        "",
        "Space",          // no modifier
        "Hyper+Space",    // unknown modifier
        "Option+F1",      // no code for function keys
        "Option+Escape",  // Escape is only the whole cancel shortcut
        "Option+ ",       // a blank last token
        "Option+\nSpace", // line breaks are not trimmed by the parser
        "Space+Option",
        "+++",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        try {
            Controller::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const ShortcutError& error) {
            EXPECT_EQ(error.errorCase(), ShortcutErrorCase::unsupported);
        }
    }
}

TEST(ShortcutGrammar, ErrorTextsAreTheUsersSentences) {
    EXPECT_STREQ(ShortcutError::unsupported().what(),
                 "Choose one of Quendle\xE2\x80\x99s available shortcuts.");
    EXPECT_STREQ(ShortcutError::unavailable().what(),
                 "That shortcut is already being used by another app. Choose a different one.");
}

TEST(ShortcutGrammar, KeyCodesCoverLettersDigitsAndNamedKeys) {
    EXPECT_EQ(Controller::keyCode("a"), 0);
    EXPECT_EQ(Controller::keyCode("Z"), 6);
    EXPECT_EQ(Controller::keyCode("i"), 34);
    EXPECT_EQ(Controller::keyCode("5"), 23);
    EXPECT_EQ(Controller::keyCode("space"), 49);
    EXPECT_EQ(Controller::keyCode("Backslash"), 42);
    EXPECT_EQ(Controller::keyCode("arrowdown"), 125);
    EXPECT_EQ(Controller::keyCode("Escape"), std::nullopt);
    EXPECT_EQ(Controller::keyCode("Return"), std::nullopt);
    EXPECT_EQ(Controller::keyCode("AA"), std::nullopt);
    EXPECT_EQ(Controller::keyCode(""), std::nullopt);
}

TEST(ShortcutGrammar, CanonicalFormTrimsLowerCasesAndKeepsOrder) {
    EXPECT_EQ(Controller::canonical("Option+Space"), "option+space");
    EXPECT_EQ(Controller::canonical(" option + space "), "option+space");
    EXPECT_EQ(Controller::canonical("OPTION+SPACE+"), "option+space");
    EXPECT_EQ(Controller::canonical("Option\n+\r\nSpace"), "option+space");
    EXPECT_NE(Controller::canonical("Shift+Option+Space"), Controller::canonical("Option+Shift+Space"));
}

TEST(ShortcutGrammar, DisplayNamesAreThisDesktopsKeyNamesInTheOrderWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"Option+Space", "Alt+Space"},
        {"Control+Option+Space", "Ctrl+Alt+Space"},
        {"Option+Shift+Space", "Alt+Shift+Space"},
        {"Command+Shift+Space", "Super+Shift+Space"},
        {" cmd + opt + ctrl + x ", "Super+Alt+Ctrl+X"},
        {"Option+X", "Alt+X"},
        {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
        {"escape", "Esc"},
        {"Option+ArrowUp+", "Alt+Up"},
        {"Shift+Quote", "Shift+Apostrophe"},
        {"Ctrl+leftbracket", "Ctrl+Left Bracket"},
        {"Hyper+F1", "Hyper+F1"}, // outside the tables: shown as written
        {"Option+option", "Alt+option"}, // only a token before the key is a modifier
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Controller::displayName(text), shown) << text;
}

TEST(ShortcutGrammar, MatchesKeyEventsOnTheFourModifiersOnly) {
    constexpr std::uint64_t capsLockFlag = KeyEventFlag::capsLock;
    constexpr std::uint64_t optionFlag = KeyEventFlag::option;
    constexpr std::uint64_t shiftFlag = KeyEventFlag::shift;
    constexpr std::uint64_t functionFlag = 1ull << 23;
    struct Case {
        std::string shortcut;
        std::uint16_t keyCode;
        std::uint64_t flags;
        bool matches;
    };
    const Case cases[] = {
        {"Escape", 53, 0, true},
        {" escape\n", 53, capsLockFlag, true},
        {"Escape", 53, shiftFlag, false},
        {"Escape", 7, 0, false},
        {"Option+X", 7, optionFlag | capsLockFlag, true},
        {"Option+X", 7, optionFlag | functionFlag, true},
        {"Option+X", 7, optionFlag | shiftFlag, false},
        {"Option+X", 8, optionFlag, false},
        {"Option+X", 7, 0, false},
        {"Shift+Option+X", 7, optionFlag | shiftFlag, true},
        {"X", 7, 0, false},                // a single letter is no shortcut
        {"Hyper+X", 7, optionFlag, false}, // unparsable texts match nothing
        {"", 53, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortcut + " key " + std::to_string(c.keyCode) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(Controller::matches(c.shortcut, c.keyCode, c.flags), c.matches);
    }
}

TEST(ShortcutGrammar, AcceptsEscapeAloneOrAParsableCombinationAsCancelShortcut) {
    for (const char* text : {"Escape", "escape", "ESCAPE", " Escape ", "Option+X", "Ctrl+Shift+Period"})
        EXPECT_TRUE(Controller::isSupportedCancelShortcut(text)) << text;
    for (const char* text : {"", " ", "+", "X", "Space", "Option+Escape", "Option+F1", "Escape+Escape"})
        EXPECT_FALSE(Controller::isSupportedCancelShortcut(text)) << text;
}

} // namespace
} // namespace vell
