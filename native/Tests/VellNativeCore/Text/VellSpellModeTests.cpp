#include "Text/VellSpellMode.hpp"
#include "Text/VellSpokenPunctuationNormalization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

TEST(VellSpellMode, SpellsOutTokens) {
    struct Case {
        std::string text;
        std::optional<std::string> spelled;
    };
    const std::vector<Case> cases = {
        {"A B C", "ABC"},
        {"double u x dot", "WX."},
        {"Double U", "W"},
        {"DOUBLE-U", "W"},
        {"j dash k", "J-K"},
        {"one two three", "123"},
        {"zero four five six seven eight nine", "0456789"},
        {"oh o", "0O"}, // "oh" is the digit, "o" the letter
        {"a, b.", "AB"},
        {"bee cee dee ef gee aitch jay kay el em en pee", "BCDFGHJKLMNP"},
        {"queue cue ar ess tee vee ex why zee zed", "QQRSTVXYZZ"},
        {"h e l l o underscore w hyphen period at", "HELLO_W-.@"},
        {"i\u2019 m", "IM"}, // the apostrophe is a separator
        // Declined: any word outside the table.
        {"hello", std::nullopt},
        {"", std::nullopt},
        {" ,. ", std::nullopt},
        {"a b 5", std::nullopt},
        {"a \u00bd", std::nullopt},
        {"double x", std::nullopt},
        {"double", std::nullopt},
        {"a b c hello", std::nullopt},
        {"caf\u00e9", std::nullopt},
        {"a\u0301", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VellSpellMode::format(c.text), c.spelled) << c.text;
}

TEST(VellSpellMode, LosesTheJoinsMadeByTheSpokenAddressRewrite) {
    const std::string rewritten = VellSpokenPunctuationNormalization::apply(std::string("j o at g dot c"));
    EXPECT_EQ(rewritten, "j o@g.c");
    EXPECT_EQ(VellSpellMode::format(rewritten), "JOGC");
}

} // namespace
} // namespace vell
