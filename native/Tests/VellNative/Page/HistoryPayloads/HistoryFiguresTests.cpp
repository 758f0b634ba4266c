/*
 * Checks the JSON built from history figures, first through direct calls and then through a
 * running controller. The direct tests fill insights or summaries by hand, pass them to the
 * payload functions, with a stub icon resolver where icons matter, and compare the result. The
 * controller test needs its history file on disk before the start, then asks for a list, the
 * insights and the display name. It works out the expected name from the account record itself, so
 * the name helpers tested earlier are not used to check themselves.
 */
#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"

#include "HistoryPayloadsTestSupport.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

#include <pwd.h>
#include <unistd.h>

namespace vell {
namespace {

using json = nlohmann::json;
using Payloads = NativeParityHistoryPayloads;

// Counts fall from `count` to 1, so the applications are already in descending order: for 10, "App
// 0" has 10 and "App 9" has 1. The peak hour stays unset, which the null check in the next test
// relies on.
HistoryInsights insightsWithApplications(int count) {
    HistoryInsights insights;
    insights.summary.total = 55;
    insights.summary.words = 400;
    for (int i = 0; i < count; ++i)
        insights.summary.applications.push_back({"App " + std::to_string(i), count - i});
    insights.days.push_back({"2026-12-14", 0, 3, 40});
    insights.hours.assign(24, 0);
    insights.active_days = 1;
    insights.best_day_words = 40;
    insights.window_ends_at = "2026-12-15T00:00:00Z";
    return insights;
}

TEST(HistoryFiguresTest, InsightsKeepSixApplicationsWithTheirIconsAndANullPeakHour) {
    std::vector<std::string> asked;
    // Records each name it is asked for. "App 8" would have an icon but lies past the sixth place,
    // so a lookup made before the list is cut would show up in `asked`.
    const auto resolver = [&](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        return name == "App 2" || name == "App 8" ? std::optional<std::string>("data:image/png;base64,AA==")
                                                  : std::nullopt;
    };
    const json payload = Payloads::historyInsightsBridge(insightsWithApplications(10), resolver);
    // Checked apart from the value, because the key has to be present and null, not left out.
    EXPECT_TRUE(payload.contains("peak_hour"));
    EXPECT_EQ(payload.at("peak_hour"), nullptr);
    const json& summary = payload.at("summary");
    // The count is taken before the cut: 10 applications are reported while the list below holds
    // six.
    EXPECT_EQ(summary.at("application_count"), 10);
    const json expectedApplications =
        json::array({{{"name", "App 0"}, {"count", 10}},
                     {{"name", "App 1"}, {"count", 9}},
                     {{"name", "App 2"}, {"count", 8}, {"icon", "data:image/png;base64,AA=="}},
                     {{"name", "App 3"}, {"count", 7}},
                     {{"name", "App 4"}, {"count", 6}},
                     {{"name", "App 5"}, {"count", 5}}});
    EXPECT_EQ(summary.at("applications"), expectedApplications);
    EXPECT_EQ(asked, (std::vector<std::string>{"App 0", "App 1", "App 2", "App 3", "App 4", "App 5"}));
    // Everything else passes through the insights' own encoding.
    for (const char* key : {"days", "hours", "active_days", "best_day_words", "window_ends_at"})
        EXPECT_TRUE(payload.contains(key)) << key;
    EXPECT_EQ(payload.at("days"),
              json::array({{{"date", "2026-12-14"}, {"weekday", 0}, {"dictations", 3}, {"words", 40}}}));
    EXPECT_EQ(summary.at("total"), 55);

    // Six or fewer stay whole; a present peak hour stays a number.
    HistoryInsights six = insightsWithApplications(6);
    six.peak_hour = 9;
    const json sixPayload =
        Payloads::historyInsightsBridge(six, [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(sixPayload.at("peak_hour"), 9);
    EXPECT_EQ(sixPayload.at("summary").at("application_count"), 6);
    EXPECT_EQ(sixPayload.at("summary").at("applications").size(), 6U);
    // Seven is the smallest count that gets cut: "App 6" drops out of the list, yet the
    // application count still says 7.
    const json seven = Payloads::historyInsightsBridge(insightsWithApplications(7),
                                                       [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(seven.at("summary").at("application_count"), 7);
    EXPECT_EQ(seven.at("summary").at("applications").size(), 6U);
}

TEST(HistoryFiguresTest, StatisticsAreTheSummarysOwnKeys) {
    HistorySummary summary;
    summary.total = 3;
    summary.words = 17;
    summary.spoken_ms = 9000;
    summary.avg_transcribe_ms = 120;
    summary.avg_total_ms = 150;
    summary.corrected = 1;
    summary.unhelpful = 2;
    summary.applications = {{"Mail", 2}, {"Unknown app", 1}};
    // Whole objects are compared, so an added key fails too. Unlike the insights payload, this one
    // carries no `application_count` and no icons.
    EXPECT_EQ(Payloads::encodedHistoryPayload(summary),
              (json{{"total", 3},
                    {"words", 17},
                    {"spoken_ms", 9000},
                    {"avg_transcribe_ms", 120},
                    {"avg_total_ms", 150},
                    {"corrected", 1},
                    {"unhelpful", 2},
                    {"applications", json::array({{{"name", "Mail"}, {"count", 2}},
                                                  {{"name", "Unknown app"}, {"count", 1}}})}}));
}

TEST(HistoryFiguresTest, DisplayNameIsTheFirstWordOfTheFullName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> fullNames = {
        {"   Ada Lovelace King", "Ada"},
        {"Grace", "Grace"},
        {"\n\tLinus\n", "Linus"},
        {"Jean-Luc   Picard", "Jean-Luc"},
        {"Zoë Ångström", "Zoë"},
        {"Ada\u00a0Lovelace", "Ada\u00a0Lovelace"}, // a no-break space does not part words
        {"", std::nullopt},
        {"   \n ", std::nullopt},
    };
    for (const auto& [fullName, first] : fullNames) {
        SCOPED_TRACE(fullName);
        // A blank name must give no value at all, not an empty string; the optional comparison
        // tells the two apart.
        EXPECT_EQ(Payloads::firstWordOfFullName(fullName), first);
    }
    // The full name is whatever stands before the first comma. A field that starts with a comma
    // gives an empty string here, which `firstWordOfFullName` then turns into no value.
    const std::vector<std::pair<std::string, std::string>> gecos = {
        {"Ada Lovelace,Room 12,555-0100,,", "Ada Lovelace"},
        {",Room 12", ""},
        {"Grace Hopper", "Grace Hopper"},
        {"", ""},
    };
    for (const auto& [field, fullName] : gecos)
        EXPECT_EQ(Payloads::fullNameOfGecos(field), fullName) << field;
}

class HistoryControllerTest : public test::ControllerFixture {
  protected:
    // Runs a command by name with an empty argument object and hands back its JSON result.
    json call(const std::string& command) {
        return test::runOnMain(controller->invoke(command, json::object()));
    }
};

TEST_F(HistoryControllerTest, TheControllersHistoryAndDisplayNameRow) {
    test::writeHistoryFile(dataDirectory(), test::historyFixture(30));
    start();

    // The limit travels as text. It shortens `items` to 4, while `total` still counts all 10
    // matches.
    const json list = test::runOnMain(controller->historyPayload({{"q", "grocery"}, {"limit", "4"}}));
    EXPECT_EQ(list.at("total"), 10);
    ASSERT_EQ(list.at("items").size(), 4U);
    EXPECT_EQ(test::fixtureIndex(list.at("items").front()), 28);

    // The fixture's records are from 2023: outside the 180 days up to now.
    const json insights = test::runOnMain(controller->historyInsightsPayload());
    EXPECT_EQ(insights.at("peak_hour"), nullptr);
    EXPECT_EQ(insights.at("summary").at("total"), 0);
    EXPECT_EQ(insights.at("summary").at("application_count"), 0);
    // Days without dictations keep their entries, so an empty window still yields 180 of them.
    EXPECT_EQ(insights.at("days").size(), 180U);

    // The account's GECOS full name, read here on its own.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, since the record lives in static storage that a later account lookup may
    // overwrite. A null field becomes an empty string because building a string from null is
    // undefined.
    std::string fullName = entry->pw_gecos != nullptr ? entry->pw_gecos : "";
    fullName = fullName.substr(0, fullName.find(','));
    const std::size_t start = fullName.find_first_not_of(" \t\n");
    // For "  Ada Lovelace" the start is 2 and the next blank is at 5, so three characters are
    // taken. With no later blank the subtraction leaves a huge length, which `substr` clamps to
    // the end of the text. A blank name is expected as JSON null.
    const json expected = start == std::string::npos
                              ? json(nullptr)
                              : json(fullName.substr(start, fullName.find_first_of(" \t\n", start) - start));
    EXPECT_EQ(call("user_display_name"), expected);
}

} // namespace
} // namespace vell
