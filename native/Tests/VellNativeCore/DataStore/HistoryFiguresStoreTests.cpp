#include "DataStoreTestSupport.hpp"

#include "Base/FileError.hpp"
#include "Store/HistoryExport.hpp"
#include "Store/HistoryStatistics.hpp"

#include <gtest/gtest.h>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

namespace vell {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class HistoryFiguresStore : public ::testing::Test {
  protected:
    TemporaryFolder home;
    ScopedEnvironment environment{
        {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}}};
    std::shared_ptr<VellDataStore> store = VellDataStore::create();

    static constexpr double kNow = 819'000'000; // 2026-12-14, seconds since 2001
};

TEST_F(HistoryFiguresStore, SummaryInsightsAndExportsReadTheStoredHistoryNewestFirst) {
    runTask(store->appendTranscript(makeRecord("old words here", kNow - 400 * 86'400), std::nullopt));
    runTask(store->appendTranscript(makeRecord("yesterday", kNow - 86'400), std::nullopt));
    runTask(store->appendTranscript(makeRecord("just now", kNow - 60), std::nullopt));
    const std::vector<TranscriptRecord> stored = runTask(store->history());

    const HistorySummary summary = runTask(store->historySummary());
    EXPECT_EQ(summary, HistoryStatistics::summary(stored));
    EXPECT_EQ(summary.total, 3);
    EXPECT_EQ(summary.words, 6);

    // A calendar that is gone before the queue runs the request must not matter.
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::unique_ptr<icu::Calendar>(
        icu::Calendar::createInstance(icu::TimeZone::createTimeZone("Europe/Berlin"), status));
    ASSERT_TRUE(U_SUCCESS(status));
    auto insightsTask = store->historyInsights(kNow, *calendar);
    calendar.reset();
    const HistoryInsights insights = runTask(std::move(insightsTask));
    std::unique_ptr<icu::TimeZone> berlin(icu::TimeZone::createTimeZone("Europe/Berlin"));
    EXPECT_EQ(insights, HistoryStatistics::insights(stored, kNow, *berlin));
    EXPECT_EQ(insights.summary.total, 2);

    for (const HistoryExportFormat format : HistoryExportFormats::allCases)
        EXPECT_EQ(runTask(store->exportHistory(format)), HistoryExport::exportBytes(stored, format))
            << rawValue(format);
    const std::string text = runTask(store->exportHistory(HistoryExportFormat::text));
    EXPECT_TRUE(text.starts_with(HistoryExport::dateText(kNow - 60) + "\njust now\n\n")) << text;
}

TEST_F(HistoryFiguresStore, AnUnreadableHistoryFailsInsteadOfGivingEmptyFigures) {
    runTask(store->appendTranscript(makeRecord("a", 100), std::nullopt));
    // Out of reach rather than damaged (a damaged one is kept aside and the history starts again).
    fs::remove(store->historyURL());
    fs::create_directory(store->historyURL());
    EXPECT_THROW(runTask(store->historySummary()), FileError);
    EXPECT_THROW(runTask(store->exportHistory(HistoryExportFormat::csv)), FileError);
    std::unique_ptr<icu::Calendar> calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.reset(icu::Calendar::createInstance(icu::TimeZone::createTimeZone("UTC"), status));
    EXPECT_THROW(runTask(store->historyInsights(kNow, *calendar)), FileError);
}

} // namespace
} // namespace vell
