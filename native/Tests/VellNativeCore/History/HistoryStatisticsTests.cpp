/*
 * Covers the figures HistoryStatistics computes over a whole history, whatever the date. Word
 * counting and application labels are tested alone first, because the summary's word total and
 * application list follow the same rules. The summary tests then check sums, means, cleanup
 * outcomes, the order of the application list and the JSON form. Two more guard properties that
 * plain values don't reveal: the input is read in a single pass, and huge times don't overflow.
 */
#include "HistoryTestSupport.hpp"

#include "Base/Json.hpp"
#include "Store/HistoryStatistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ranges>
#include <vector>

namespace vell {
namespace {

using history_test::record;
using history_test::recordWith;
using Application = HistorySummary::Application;

TEST(HistoryStatisticsWordCount, RunsOfNonWhitespaceCharacters) {
    struct Case {
        const char* text;
        std::int64_t words;
    };
    // Words are split at characters with the Unicode White_Space property and nowhere else.
    // Punctuation therefore never splits a word, but counts as one when it stands alone: "a - b"
    // gives 3. The emoji family is held together by U+200D, which isn't White_Space, so with "ok"
    // it makes 2.
    const Case cases[] = {
        {"", 0},
        {" \t\n ", 0},
        {"hello world", 2},
        {"  hello   world  ", 2},
        {"hello, world", 2},
        {"well-known", 1},
        {"a - b", 3},
        {"line\r\nbreak\rand\nfeed", 4},
        {"\r\n", 0},
        {"a\fb\vc", 3},
        {"x\x1Fy", 1},        // unit separator is not White_Space
        {"no\u00A0break", 2}, // no-break space
        {"narrow\u202Fno-break", 2},
        {"ideographic\u3000space", 2},
        {"next\u0085line", 2},
        {"para\u2029graph", 2},
        {"zero\u200Bwidth", 1},       // zero-width space is not White_Space
        {"mongolian\u180Evowel", 1},  // no longer White_Space
        {"cafe\u0301 na\u00EFve", 2}, // combining acute stays in its word
        {"a \u0301b", 2},             // a space carrying a mark is still a space
        {"\u0301", 1},                // a lone mark is a character of its own
        {"\U0001F469\u200D\U0001F469\u200D\U0001F467 ok", 2},
        {"\u00A0\u2003\u3000", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryStatistics::wordCount(c.text), c.words) << c.text;
}

TEST(HistoryStatisticsApplicationName, TrimsAndFoldsUnusableNamesIntoUnknown) {
    struct Case {
        std::optional<std::string> application;
        const char* label;
    };
    // Whitespace is trimmed at the ends alone, so "Visual Studio Code" keeps its inner spaces.
    // "universalAccessAuthWarn" is matched anywhere in the name and in any letter case, which is
    // why the longer dotted name is folded too while "universal access", with its space, is kept.
    const Case cases[] = {
        {std::nullopt, "Unknown app"},
        {"", "Unknown app"},
        {"   ", "Unknown app"},
        {"\t\n\u00A0\u3000\u0085", "Unknown app"},
        {"universalAccessAuthWarn", "Unknown app"},
        {"com.apple.UNIVERSALACCESSAUTHWARN.helper", "Unknown app"},
        {"  Safari ", "Safari"},
        {"\u00A0Notes\r\n", "Notes"},
        {"\u2003Zed\u3000", "Zed"},
        {"mail", "mail"},
        {"Visual Studio Code", "Visual Studio Code"},
        {"\u200BZed", "\u200BZed"}, // zero-width space is a format character, not whitespace
        {"universal access", "universal access"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryStatistics::applicationName(c.application), c.label)
            << (c.application ? *c.application : "(none)");
}

TEST(HistoryStatisticsSummary, NoRecordsGivesZerosAndAnEmptyList) {
    const HistorySummary summary = HistoryStatistics::summary(std::vector<TranscriptRecord>{});
    EXPECT_EQ(summary, HistorySummary{});
    // The means are 0 here, so an empty history must not lead to a division by zero. Sorted keys
    // make the text independent of the order in which encode adds them.
    EXPECT_EQ(writeJson(summary.encode().value(), JsonWriteOptions{.sortKeys = true}),
              R"({"applications":[],"avg_total_ms":0,"avg_transcribe_ms":0,"corrected":0,)"
              R"("spoken_ms":0,"total":0,"unhelpful":0,"words":0})");
}

TEST(HistoryStatisticsSummary, SumsMeansAndOutcomes) {
    std::vector<TranscriptRecord> records;
    // Recognition 100 and 101: the mean rounds down to 100.
    records.push_back(recordWith([](auto& f) {
        f.text = "one two three";
        f.durationMilliseconds = 1000;
        f.transcriptionMilliseconds = 100;
        f.correction = GrammarCorrectionOutcome::applied;
    }));
    records.push_back(recordWith([](auto& f) {
        f.text = "four";
        f.durationMilliseconds = 500;
        f.transcriptionMilliseconds = 101;
        f.vocabularyMilliseconds = 9;
        f.correction = GrammarCorrectionOutcome::rejected;
    }));
    // No recognition time but 40 ms of vocabulary pass: only in the processing mean.
    records.push_back(recordWith([](auto& f) {
        f.durationMilliseconds = -250; // counts as 0
        f.transcriptionMilliseconds = 0;
        f.vocabularyMilliseconds = 40;
        // A timeout counts as neither corrected nor unhelpful, which is why unhelpful is 2 below
        // and not 3.
        f.correction = GrammarCorrectionOutcome::timedOut;
    }));
    // Every time zero or negative: in neither mean, but still a record.
    records.push_back(recordWith([](auto& f) {
        f.transcriptionMilliseconds = -5;
        f.vocabularyMilliseconds = 0;
        f.grammarMilliseconds = -7;
        f.correction = GrammarCorrectionOutcome::unavailable;
    }));

    const HistorySummary summary = HistoryStatistics::summary(records);
    EXPECT_EQ(summary.total, 4);
    // 3 + 1. The last two records set no text and must add nothing, so this relies on the helper's
    // default text having no words.
    EXPECT_EQ(summary.words, 4);
    EXPECT_EQ(summary.spoken_ms, 1500);
    // Divided by the two records with a recognition time above zero, not by all four.
    EXPECT_EQ(summary.avg_transcribe_ms, 100);             // (100 + 101) / 2
    // Processing time adds the passes of one record together: 100, then 101 + 9 = 110, then 40.
    // The fourth record has no positive time and is left out, so 250 / 3 rounds down to 83.
    EXPECT_EQ(summary.avg_total_ms, (100 + 110 + 40) / 3); // 83
    EXPECT_EQ(summary.corrected, 1);
    EXPECT_EQ(summary.unhelpful, 2);
    EXPECT_EQ(summary.applications, (std::vector<Application>{{"Unknown app", 4}}));
}

TEST(HistoryStatisticsSummary, EveryCleanupOutcomeCountsInAtMostOneFigure) {
    // Runs over allCases, so an outcome added later is tested as well and is expected in neither
    // figure until it is named here.
    for (const GrammarCorrectionOutcome outcome : GrammarCorrectionOutcomes::allCases) {
        const std::vector<TranscriptRecord> records = {recordWith([&](auto& f) { f.correction = outcome; })};
        const HistorySummary summary = HistoryStatistics::summary(records);
        const bool corrected = outcome == GrammarCorrectionOutcome::applied;
        const bool unhelpful = outcome == GrammarCorrectionOutcome::rejected ||
                               outcome == GrammarCorrectionOutcome::failed ||
                               outcome == GrammarCorrectionOutcome::unavailable;
        EXPECT_EQ(summary.corrected, corrected ? 1 : 0) << rawValue(outcome);
        EXPECT_EQ(summary.unhelpful, unhelpful ? 1 : 0) << rawValue(outcome);
    }
}

TEST(HistoryStatisticsSummary, ApplicationTallyOrderAndCanonicalEquivalence) {
    std::vector<TranscriptRecord> records;
    // The text and time are the same for each record, so the list can differ by application name
    // alone.
    const auto add = [&](std::optional<std::string> application, int times = 1) {
        for (int i = 0; i < times; ++i)
            records.push_back(record("x", 0, application));
    };
    add("B", 2);
    add("A", 2);
    add("C", 5);
    add("  Mail ");
    add("Mail"); // same label as the trimmed one: Mail x2
    add("zed");
    add("Zed"); // case matters: two labels, upper-case first
    add(std::nullopt);
    add("");
    add("   ");
    add("UniversalAccessAuthWarn"); // Unknown app x4
    add("e\u0301cho");              // NFD spelling, seen first
    add("\u00E9cho");               // NFC spelling of the same label
    add("fjord", 2);                // by NFC code points "fjord" < "écho", although NFD "e..." < "f..."

    const HistorySummary summary = HistoryStatistics::summary(records);
    // Highest count first, then by name. "Unknown app" gets no special place and stands second
    // because of its count of 4. The two spellings of "écho" merge into one entry that keeps the
    // spelling seen first, here the decomposed one, while sorting uses the composed form: U+00E9
    // comes after "f".
    const std::vector<Application> expected = {
        {"C", 5},     {"Unknown app", 4}, {"A", 2},   {"B", 2},   {"Mail", 2},
        {"fjord", 2}, {"e\u0301cho", 2},  {"Zed", 1}, {"zed", 1},
    };
    EXPECT_EQ(summary.applications, expected);
    EXPECT_EQ(summary.total, 21);
}

// A single-pass sequence that hands out every record but one, counting what it hands out, as a
// filtered and transformed view would (written out: clang 14 cannot compile libstdc++ 12's views).
struct CountingRecords {
    struct iterator {
        using value_type = TranscriptRecord;
        using difference_type = std::ptrdiff_t;
        // Both pointers are borrowed: the records and the counter must outlive the iterator. The
        // counter sits outside so that copies of an iterator add to the same number.
        const std::vector<TranscriptRecord>* records = nullptr;
        std::size_t index = 0;
        int* visits = nullptr;
        // Moves on to the next record that isn't hidden, or to the end. It has to follow each
        // change of index, or the hidden record would be handed out.
        void skip() {
            while (index < records->size() && (*records)[index].text() == "skip me please") ++index;
        }
        const TranscriptRecord& operator*() const {
            // Counts reads, not elements, so dereferencing the same position twice also shows up.
            ++*visits;
            return (*records)[index];
        }
        iterator& operator++() {
            ++index;
            skip();
            return *this;
        }
        // Returning void is enough for an input iterator but not for a forward one, so algorithms
        // can't take this sequence for one that may be read twice.
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return index >= records->size(); }
    };
    const std::vector<TranscriptRecord>* records;
    int* visits;
    iterator begin() const {
        iterator first{records, 0, visits};
        // Needed in case the very first record is the hidden one.
        first.skip();
        return first;
    }
    std::default_sentinel_t end() const { return {}; }
};

TEST(HistoryStatisticsSummary, TraversesAFilteredSequenceOnce) {
    std::vector<TranscriptRecord> records = {record("one"), record("two words"), record("skip me please")};
    int visits = 0;
    // Checks the test's own iterator, so that a mistake in it is reported here.
    static_assert(std::ranges::input_range<CountingRecords>);
    const HistorySummary summary = HistoryStatistics::summary(CountingRecords{&records, &visits});
    // Two records handed out, each read once. A second pass, or a second dereference within the
    // same pass, would raise the number.
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(summary.total, 2);
    EXPECT_EQ(summary.words, 3);
}

TEST(HistoryStatisticsSummary, HugeTimesSaturateInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<TranscriptRecord> records;
    for (int i = 0; i < 2; ++i) {
        // The three processing times already exceed the 64-bit range within one record, and the
        // second record does the same to the sum of durations. Wrapping would turn kMax + kMax
        // into -2.
        records.push_back(recordWith([](auto& f) {
            f.durationMilliseconds = kMax;
            f.transcriptionMilliseconds = kMax;
            f.vocabularyMilliseconds = kMax;
            f.grammarMilliseconds = kMax;
        }));
    }
    const HistorySummary summary = HistoryStatistics::summary(records);
    EXPECT_EQ(summary.spoken_ms, kMax);
    // The exact means are left open; a sum that had wrapped to a negative value would fail here.
    EXPECT_GT(summary.avg_transcribe_ms, 0);
    EXPECT_GT(summary.avg_total_ms, 0);
}

TEST(HistoryStatisticsSummary, JsonHasEveryKeyAndApplicationObjects) {
    const std::vector<TranscriptRecord> records = {record("hi there", 0, "Mail"), record("x", 0, "Mail")};
    const HistorySummary summary = HistoryStatistics::summary(records);
    // Both records share one label, so they form one object with a count of 2. Sorting reaches
    // into nested objects too, which puts "count" before "name".
    EXPECT_EQ(writeJson(summary.encode().value(), JsonWriteOptions{.sortKeys = true}),
              R"({"applications":[{"count":2,"name":"Mail"}],"avg_total_ms":0,"avg_transcribe_ms":0,)"
              R"("corrected":0,"spoken_ms":0,"total":2,"unhelpful":0,"words":3})");
}

} // namespace
} // namespace vell
