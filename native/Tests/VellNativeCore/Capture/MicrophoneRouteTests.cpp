/*
 * Checks how MicrophoneRoute::select picks one microphone from a list. Routes that are
 * unavailable, virtual or excluded by identifier drop out first. A preferred UID is tried next
 * and, when one is given, the name is not consulted; a name alone counts only if exactly one
 * candidate matches. Otherwise the order is system default, first route that is not built-in,
 * first route. Tests describe routes as RouteSpec values, which makeAll converts and selectedID
 * passes to select.
 */
#include "Capture/MicrophoneRoute.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

// The defaults describe a usable, ordinary route, so a test names only what differs. Designated
// initializers must follow the order of these fields, so reordering them breaks specs that set
// several.
struct RouteSpec {
    std::uint32_t id;
    const char* name;
    bool isDefault = false;
    bool isBuiltIn = false;
    bool isVirtual = false;
    bool isAvailable = true;
    std::optional<std::string> uid = std::nullopt;
};

MicrophoneRoute make(const RouteSpec& spec) {
    // The constructor takes virtual before built-in, the opposite of RouteSpec. A spec without a
    // UID gets one from its identifier, such as uid-1 for 1, so a test can prefer it by UID
    // without setting one.
    return MicrophoneRoute(spec.id, spec.name, spec.isDefault, spec.isVirtual, spec.isBuiltIn,
                           spec.uid ? spec.uid : std::optional<std::string>("uid-" + std::to_string(spec.id)),
                           false, spec.isAvailable);
}

std::vector<MicrophoneRoute> makeAll(const std::vector<RouteSpec>& specs) {
    std::vector<MicrophoneRoute> routes;
    for (const RouteSpec& spec : specs)
        routes.push_back(make(spec));
    return routes;
}

std::optional<std::uint32_t> selectedID(const std::vector<RouteSpec>& specs,
                                        std::optional<std::string> name = std::nullopt,
                                        std::optional<std::string> uid = std::nullopt,
                                        std::set<std::uint32_t> excluding = {}) {
    const auto route = MicrophoneRoute::select(makeAll(specs), name, uid, excluding);
    if (!route) return std::nullopt;
    return route->id;
}

TEST(MicrophoneRouteSelect, NoCandidatesGivesNone) {
    EXPECT_EQ(selectedID({}), std::nullopt);
    EXPECT_EQ(selectedID({{.id = 1, .name = "A", .isAvailable = false},
                          {.id = 2, .name = "B", .isAvailable = false}}),
              std::nullopt);
    // Being the system default does not save a virtual route, and there is no last resort that
    // would return one.
    EXPECT_EQ(selectedID({{.id = 1, .name = "A", .isDefault = true, .isVirtual = true},
                          {.id = 2, .name = "B", .isVirtual = true}}),
              std::nullopt);
    EXPECT_EQ(
        selectedID({{.id = 1, .name = "A"}, {.id = 2, .name = "B"}}, std::nullopt, std::nullopt, {1, 2}),
        std::nullopt);
    // A preferred route that is not a candidate is never chosen.
    EXPECT_EQ(selectedID({{.id = 1, .name = "A", .isVirtual = true}}, "A", "uid-1"), std::nullopt);
}

TEST(MicrophoneRouteSelect, PreferredUIDWinsOverDefaultAndComparesExactly) {
    const std::vector<RouteSpec> routes = {
        {.id = 1, .name = "Built-in", .isDefault = true, .isBuiltIn = true},
        {.id = 2, .name = "USB Mic", .uid = "USB-ABC"}};
    EXPECT_EQ(selectedID(routes, std::nullopt, "USB-ABC"), 2u);
    // UIDs are not case-folded, unlike names, so nothing matches and the default, 1, is chosen.
    EXPECT_EQ(selectedID(routes, std::nullopt, "usb-abc"), 1u);
    // A preferred UID that is excluded falls through to the default.
    EXPECT_EQ(selectedID(routes, std::nullopt, "USB-ABC", {2}), 1u);
}

TEST(MicrophoneRouteSelect, UnknownUIDSkipsTheNameStep) {
    const std::vector<RouteSpec> routes = {
        {.id = 1, .name = "Studio"},
        {.id = 2, .name = "USB Mic", .isAvailable = false, .uid = "USB-1"},
        {.id = 3, .name = "Headset"},
        {.id = 4, .name = "Built-in", .isDefault = true, .isBuiltIn = true}};
    // The UID's route is unavailable; "Headset" matches the name but the default is chosen.
    EXPECT_EQ(selectedID(routes, "Headset", "USB-1"), 4u);
    EXPECT_EQ(selectedID(routes, "Headset", "missing"), 4u);
    // Without a UID the same name does select 3, so in the two calls above it was the given UID
    // that kept the name from being used.
    EXPECT_EQ(selectedID(routes, "Headset"), 3u);
}

TEST(MicrophoneRouteSelect, UniqueTrimmedNameMatchIgnoringCase) {
    const std::vector<RouteSpec> routes = {
        {.id = 1, .name = "Built-in", .isDefault = true, .isBuiltIn = true},
        {.id = 2, .name = "USB Mic"},
        {.id = 3, .name = "Studio"}};
    EXPECT_EQ(selectedID(routes, "  usb mic\n"), 2u);
    // Trimming goes beyond ASCII: the no-break space U+00A0 and the line separator U+2028 are
    // removed as well.
    EXPECT_EQ(selectedID(routes, "\t\u00A0STUDIO\u2028"), 3u);
    EXPECT_EQ(selectedID(routes, "USB"), 1u);   // equality, not containment
    EXPECT_EQ(selectedID(routes, "   \n"), 1u); // empty after trimming
    EXPECT_EQ(selectedID(routes, ""), 1u);
}

TEST(MicrophoneRouteSelect, NameComparisonFoldsCaseButKeepsDiacritics) {
    const std::vector<RouteSpec> routes = {{.id = 1, .name = "Default", .isDefault = true},
                                           {.id = 2, .name = "Caf\u00E9 Mic"},
                                           {.id = 3, .name = "STRASSE"}};
    EXPECT_EQ(selectedID(routes, "CAF\u00C9 MIC"), 2u);
    EXPECT_EQ(selectedID(routes, "cafe\u0301 mic"), 2u); // decomposed spelling of the same name
    EXPECT_EQ(selectedID(routes, "cafe mic"), 1u);
    // Folding can change the length: the sharp s becomes ss, which makes the name equal to
    // STRASSE. Lower-casing one character at a time would miss this.
    EXPECT_EQ(selectedID(routes, "stra\u00DFe"), 3u);
}

TEST(MicrophoneRouteSelect, CandidateNamesAreNotTrimmed) {
    const std::vector<RouteSpec> routes = {{.id = 1, .name = "Default", .isDefault = true},
                                           {.id = 2, .name = " USB Mic "}};
    // Only the preferred name is trimmed. The candidate keeps its outer spaces, so the two differ
    // and the default is chosen.
    EXPECT_EQ(selectedID(routes, "USB Mic"), 1u);
}

TEST(MicrophoneRouteSelect, TwoNameMatchesFallThroughToTheOrder) {
    const std::vector<RouteSpec> withDefault = {
        {.id = 1, .name = "USB Mic"},
        {.id = 2, .name = "Built-in", .isDefault = true, .isBuiltIn = true},
        {.id = 3, .name = "usb mic"}};
    // Routes 1 and 3 both match, so neither is taken and the default, 2, wins.
    EXPECT_EQ(selectedID(withDefault, "USB Mic"), 2u);
    const std::vector<RouteSpec> noDefault = {{.id = 1, .name = "USB Mic", .isBuiltIn = true},
                                              {.id = 2, .name = "Headset"},
                                              {.id = 3, .name = "USB MIC", .isBuiltIn = true}};
    // Routes 1 and 3 match again, but there is no default, so 2 is chosen as the first route that
    // is not built-in.
    EXPECT_EQ(selectedID(noDefault, "usb mic"), 2u);
    // Excluding one of the twins makes the other unique.
    EXPECT_EQ(selectedID(noDefault, "USB Mic", std::nullopt, {1}), 3u);
}

TEST(MicrophoneRouteSelect, FallbackOrderIsDefaultThenFirstNonBuiltInThenFirst) {
    struct Case {
        std::vector<RouteSpec> routes;
        std::uint32_t expected;
    };
    // In turn: 2 is the first that is not built-in; with only built-in routes the first wins; a
    // built-in default beats an earlier USB route; a virtual default is dropped and 3 comes before
    // 4; an unavailable default is dropped, which leaves only 2.
    const std::vector<Case> cases = {
        {{{.id = 1, .name = "Built-in", .isBuiltIn = true}, {.id = 2, .name = "USB"}}, 2},
        {{{.id = 1, .name = "Built-in A", .isBuiltIn = true},
          {.id = 2, .name = "Built-in B", .isBuiltIn = true}},
         1},
        {{{.id = 1, .name = "USB"}, {.id = 2, .name = "Built-in", .isDefault = true, .isBuiltIn = true}}, 2},
        {{{.id = 1, .name = "Virtual Default", .isDefault = true, .isVirtual = true},
          {.id = 2, .name = "Built-in", .isBuiltIn = true},
          {.id = 3, .name = "USB"},
          {.id = 4, .name = "Headset"}},
         3},
        {{{.id = 1, .name = "Gone default", .isDefault = true, .isAvailable = false},
          {.id = 2, .name = "Built-in", .isBuiltIn = true}},
         2},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(selectedID(cases[index].routes), cases[index].expected) << "case " << index;
    }
}

TEST(MicrophoneRouteSelect, ReturnsTheWholeRoute) {
    const auto routes = makeAll({{.id = 7, .name = "USB Mic", .uid = "U7"}});
    const auto selected = MicrophoneRoute::select(routes, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(selected.has_value());
    // Compares the full route, since selectedID looks only at the identifier and would not notice
    // a changed UID or flag.
    EXPECT_EQ(*selected, routes.front());
}

} // namespace
} // namespace vell
