/*
 * Checks how a URL is split into its path and its query items. One table pairs URLs with the
 * expected names and optional values, a second list holds URLs that must not parse at all, and the
 * last lines check the flag for a query's presence.
 */
#include "Session/ParsedURL.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

using Items = std::vector<ParsedURL::QueryItem>;

TEST(ParsedURLTests, QueryItemsSplitBeforeDecodingAndKeepPlus) {
    struct Case {
        std::string url;
        Items items;
    };
    // The raw text is cut at "&" and at the first "=" before percent-decoding, so "a%26b%3Dc"
    // stays one value, "a&b=c". An item without "=" has no value, which differs from an empty one.
    const std::vector<Case> cases = {
        {"vell://localhost/history", {}},
        {"vell://localhost/history?", {}},
        {"vell://localhost/history?q=a&limit=5", {{"q", "a"}, {"limit", "5"}}},
        {"vell://localhost/history?q", {{"q", std::nullopt}}},
        {"vell://localhost/history?q=", {{"q", ""}}},
        {"vell://localhost/history?q=a=b", {{"q", "a=b"}}},
        {"vell://localhost/history?q=a%26b%3Dc&x=1", {{"q", "a&b=c"}, {"x", "1"}}},
        {"vell://localhost/history?q=C++%20x", {{"q", "C++ x"}}},
        {"vell://localhost/history?%71=%C3%A9", {{"q", "\u00e9"}}},
        {"vell://localhost/history?a&&b", {{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
        {"vell://localhost/history?q=1#q=2", {{"q", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<ParsedURL> parsed = ParsedURL::parse(c.url);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->path, "/history");
        EXPECT_EQ(parsed->queryItems(), c.items);
    }
    // What the decoded query cannot hold refuses the whole URL, as before the query was kept.
    for (const char* url : {"vell://localhost/history?q=%00", "vell://localhost/history?q=%FF",
                            "vell://localhost/history?q=%C3"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(ParsedURL::parse(url));
    }
    // Both URLs give an empty item list, so only hasQuery tells a bare "?" from no query.
    EXPECT_FALSE(ParsedURL::parse("vell://localhost/history")->hasQuery);
    EXPECT_TRUE(ParsedURL::parse("vell://localhost/history?")->hasQuery);
}

} // namespace
} // namespace vell
