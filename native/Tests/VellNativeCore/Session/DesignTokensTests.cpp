/*
 * Checks the mapping between token values and raw strings, then the colour each token gives in
 * light and dark appearance. A few entries are pinned with literals, and loops over allCases hold
 * the general rules, so a token added to that list is covered by the loops, though the expected
 * count must change with it.
 */
#include "Session/DesignTokens.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vell {
namespace {

TEST(DesignTokensTests, RawStringsAreExactAndRoundTrip) {
    EXPECT_EQ(VellToken::fromRawValue("surface-2"), VellToken(VellToken::surface2));
    EXPECT_EQ(VellToken::fromRawValue("signal-ready"), VellToken(VellToken::signalReady));
    // Lookup is exact: the enumerator's spelling without the hyphen finds nothing, and neither
    // does a capitalised form.
    EXPECT_FALSE(VellToken::fromRawValue("surface2"));
    EXPECT_FALSE(VellToken::fromRawValue("Surface"));
    EXPECT_FALSE(VellToken::fromRawValue(""));

    ASSERT_EQ(VellToken::allCases().size(), 24u);
    std::set<std::string> seen;
    for (std::size_t index = 0; index < VellToken::allCases().size(); ++index) {
        const VellToken token = VellToken::allCases()[index];
        // A token's numeric value is also its position in allCases, so the two orders must change
        // together.
        EXPECT_EQ(static_cast<std::size_t>(token.value()), index);
        EXPECT_EQ(VellToken::fromRawValue(token.rawValue()), token);
        // insert gives false for a repeat, which exposes two tokens sharing one raw string.
        EXPECT_TRUE(seen.insert(std::string(token.rawValue())).second) << token.rawValue();
    }
    EXPECT_EQ(VellToken(VellToken::processingSoft).rawValue(), "processing-soft");
}

TEST(DesignTokensTests, ColorFollowsAppearanceAndIsOpaque) {
    EXPECT_EQ(VellToken(VellToken::surface).color(false), (VellColor{1.0, 1.0, 1.0, 1.0}));
    EXPECT_EQ(VellToken(VellToken::surface).color(true), (VellColor{0.098, 0.0941, 0.0784, 1.0}));
    EXPECT_EQ(VellToken(VellToken::accent).color(false), (VellColor{0.8196, 0.5294, 0.0, 1.0}));
    EXPECT_EQ(VellToken(VellToken::processingSoft).color(true), (VellColor{0.0706, 0.1255, 0.2275, 1.0}));
    // Shared values, separate tokens.
    EXPECT_EQ(VellToken(VellToken::work).color(true), VellToken(VellToken::ok).color(true));
    EXPECT_EQ(VellToken(VellToken::danger).color(false), VellToken(VellToken::rec).color(false));
    for (const VellToken token : VellToken::allCases()) {
        for (const bool dark : {false, true}) {
            const VellColor color = token.color(dark);
            EXPECT_EQ(color.opacity, 1.0) << token.rawValue();
            for (const double component : {color.red, color.green, color.blue}) {
                EXPECT_GE(component, 0.0);
                EXPECT_LE(component, 1.0);
            }
        }
        // Different tokens may share a colour, but one token must differ between its light and
        // dark versions.
        EXPECT_NE(token.color(false), token.color(true)) << token.rawValue();
    }
}

} // namespace
} // namespace vell
