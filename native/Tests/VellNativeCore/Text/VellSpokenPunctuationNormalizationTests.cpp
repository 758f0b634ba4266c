#include "Text/VellSpokenPunctuationNormalization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

struct Case {
    std::string spoken;
    std::string written;
};

void expectRewrites(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(VellSpokenPunctuationNormalization::apply(c.spoken), c.written) << c.spoken;
}

TEST(VellSpokenPunctuationNormalization, JoinsSpokenEmailAddresses) {
    expectRewrites({
        {"email john dot smith at gmail dot com please", "email john.smith@gmail.com please"},
        {"write to jane at the rate example dot com", "write to jane@example.com"},
        {"jane at rate example dot com", "jane@example.com"},
        {"jane at sign example dot com", "jane@example.com"},
        {"jane at symbol example dot com", "jane@example.com"},
        {"jane at the sign example.com", "jane@example.com"},
        {"jane at the symbol example dot co dot uk", "jane@example.co.uk"},
        {"Jane AT SYMBOL Example DOT Com", "Jane@Example.Com"},
        {"jane @ example dot com", "jane@example.com"},
        {"first dot last+tag at mail-host dot org", "first.last+tag@mail-host.org"},
        // A dot after the host is required.
        {"meet at noon", "meet at noon"},
        {"look at that", "look at that"},
        // Times with digits read like addresses and are joined too.
        {"we meet there at 5 dot 30", "we meet there@5.30"},
    });
}

TEST(VellSpokenPunctuationNormalization, WritesSpokenWebAddresses) {
    expectRewrites({
        {"go to https colon slash slash example dot com slash docs", "go to https://example.com/docs"},
        {"http slash slash example dot org", "http://example.org"},
        {"HTTPS Colon Slash Slash Example Dot Com", "HTTPS://Example.Com"},
        {"https slash slash docs.example.com slash a slash b", "https://docs.example.com/a/b"},
        {"see https://example.com slash docs slash intro", "see https://example.com/docs/intro"},
        {"visit www dot example dot com", "visit www.example.com"},
        {"visit WWW dot example dot com slash help", "visit WWW.example.com/help"},
        // www needs at least two spoken dots.
        {"visit www dot example", "visit www dot example"},
    });
}

TEST(VellSpokenPunctuationNormalization, RepairsSlashWordBeforeTheEndOfAClause) {
    expectRewrites({
        {"open https://example.com/slash docs, then close", "open https://example.com/docs, then close"},
        {"open https://example.com/slash docs and more", "open https://example.com/docs and more"},
        {"open https://example.com/slash docs then more", "open https://example.com/docs then more"},
        {"open https://example.com/slash docs or more", "open https://example.com/docs or more"},
        {"open https://example.com/slash docs!", "open https://example.com/docs!"},
        {"open https://example.com/slash docs", "open https://example.com/docs"},
        {"open https://example.com/slash docs please", "open https://example.com/slash docs please"},
    });
}

TEST(VellSpokenPunctuationNormalization, LeavesOtherTextAlone) {
    expectRewrites({
        {"", ""},
        {"nothing to see here", "nothing to see here"},
        {"caf\u00e9 at example dot com", "caf\u00e9 at example dot com"},
        // The match would end inside the last character (a letter carrying a skin-tone modifier).
        {"jane at example dot com\U0001F3FD", "jane at example dot com\U0001F3FD"},
        {"jane at example dot com \U0001F3FD", "jane@example.com \U0001F3FD"},
    });
}

} // namespace
} // namespace vell
