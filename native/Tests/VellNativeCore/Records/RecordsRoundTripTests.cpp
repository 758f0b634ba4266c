/*
 * Generates random transcript records and settings, writes them in the store's JSON form and
 * checks that nothing changes on the way back. Each batch is decoded twice, once directly and once
 * after a separate Python reader has parsed and rewritten it, so an error shared by our own writer
 * and reader can still be noticed. The generator leans towards values that tend to break such
 * formats: escapes, extreme integers and awkward doubles. A last test feeds the Python reader bad
 * files, to show that its approval means something.
 */
#include "RecordsTestSupport.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellSettings.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace vell {
namespace {

using records_test::readWithPython;
using records_test::storeJson;

// Random data whose seed is printed, so a failure can be replayed.
class RandomRecords {
  public:
    // The seed governs everything drawn from engine_, but the identifiers come from Uuid::random
    // and differ on each run.
    explicit RandomRecords(std::uint64_t seed) : engine_(seed) {}

    bool coin() { return pick(0, 1) == 1; }
    // Both ends are included, and low must not exceed high.
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }

    // Well-formed UTF-8 mixing what JSON escapes ("/", quotes, controls) with multi-byte text.
    std::string text() {
        static const char32_t kInteresting[] = {U'/',      U'"',          U'\\',    U'\n',     U'\t',
                                                U'\x01',   U'\x7f',       U' ',     U'\u00e9', U'\u2028',
                                                U'\u2019', U'\U0001F600', U'\uFEFF'};
        std::string out;
        // Counts code points, not bytes; zero is possible, so empty strings are covered as well.
        const auto length = pick(0, 12);
        for (std::int64_t i = 0; i < length; ++i) {
            char32_t c;
            // The last two ranges stop at U+D7FF and resume at U+E000. The gap is the surrogates,
            // which well-formed UTF-8 cannot contain, and drawing one would make the file invalid.
            switch (pick(0, 3)) {
            case 0:
                c = kInteresting[pick(0, std::size(kInteresting) - 1)];
                break;
            case 1:
                c = static_cast<char32_t>(pick(0x20, 0x7e));
                break;
            case 2:
                c = static_cast<char32_t>(pick(0xa0, 0xd7ff));
                break;
            default:
                c = static_cast<char32_t>(pick(0xe000, 0x10ffff));
                break;
            }
            appendUtf8(out, c);
        }
        return out;
    }
    std::optional<std::string> optionalText() { return coin() ? std::optional(text()) : std::nullopt; }

    std::int64_t integer() {
        // Mixes ordinary durations, the full range, the two extremes and values around zero.
        // Integers beyond 2^53 matter because a reader that goes through double would change them:
        // INT64_MAX would come back as 9223372036854775808.
        switch (pick(0, 3)) {
        case 0:
            return pick(0, 100'000);
        case 1:
            return pick(INT64_MIN, INT64_MAX);
        case 2:
            return coin() ? INT64_MAX : INT64_MIN;
        default:
            return pick(-5, 5);
        }
    }

    // Any finite double: realistic dates, integral values, extremes and raw bit patterns.
    double date() {
        // The numbers 3 and 4 both fall to the default, so two draws in five are raw bit patterns.
        switch (pick(0, 4)) {
        case 0:
            return std::uniform_real_distribution<double>(-1e9, 2e9)(engine_);
        case 1:
            return static_cast<double>(pick(-4'000'000'000, 4'000'000'000));
        case 2: {
            // Includes both zeros, the limits of the type and neighbours of 1e-7 and 1e21, where
            // some number writers switch to exponent form. 9007199254740993 is 2^53 + 1, which no
            // double can hold, so the literal itself is rounded to 9007199254740992.
            static const double kEdges[] = {0.0,
                                            -0.0,
                                            1e-7,
                                            9.999999999999999e-8,
                                            1e21,
                                            9.999999999999999e20,
                                            9007199254740993.0,
                                            18446744073709551616.0,
                                            -9223372036854775808.0,
                                            std::numeric_limits<double>::max(),
                                            std::numeric_limits<double>::lowest(),
                                            std::numeric_limits<double>::min(),
                                            std::numeric_limits<double>::denorm_min(),
                                            0.1,
                                            760000000.1};
            return kEdges[pick(0, std::size(kEdges) - 1)];
        }
        default:
            // A pattern with all exponent bits set is an infinity or NaN, which JSON cannot
            // express. That is one pattern in 2,048, so a redraw is rarely needed.
            for (;;) {
                const double d =
                    std::bit_cast<double>(static_cast<std::uint64_t>(pick(INT64_MIN, INT64_MAX)));
                if (std::isfinite(d)) return d;
            }
        }
    }

    // Returns a copy of a random element. The array must not be empty, because the upper bound
    // would then fall below the lower one.
    template <typename Array> auto oneOf(const Array& all) { return all[pick(0, std::size(all) - 1)]; }

    TranscriptRecord record() {
        static const char* kQualities[] = {"parakeet-tdt-0.6b-v2", "whisper-small", "whisper-large-v3-turbo"};
        // Braced initialisers are evaluated in the order written, so moving or adding a field
        // changes every value drawn after it for a given seed. Unlike the settings, a record may
        // carry any text as its quality identifier and must still come back unchanged.
        return TranscriptRecord({
            .id = Uuid::random(),
            .text = text(),
            .createdAt = date(),
            .qualityID = coin() ? std::string(oneOf(kQualities)) : text(),
            .durationMilliseconds = integer(),
            .transcriptionMilliseconds = integer(),
            .wasAutoPasted = coin(),
            .application = optionalText(),
            .language = coin() ? std::optional<std::string>("en") : optionalText(),
            .deviceName = optionalText(),
            .rawText = optionalText(),
            .formattedText = optionalText(),
            .vocabularyMilliseconds = integer(),
            .vocabularyCorrection = oneOf(allVocabularyCorrectionOutcomes),
            .replacementApplied = coin(),
            .grammarMilliseconds = integer(),
            .grammarModelID = optionalText(),
            .correction = oneOf(GrammarCorrectionOutcomes::allCases),
            .wasManuallyEdited = coin(),
        });
    }

    // Only records whose profile is canonical and whose style is known survive the file unchanged.
    VellSettings settings() {
        static const char* kQualities[] = {"parakeet-tdt-0.6b-v2", "whisper-small", "whisper-large-v3-turbo"};
        static const char* kStyles[] = {"off", "soft", "classic"};
        VellSettings s;
        s.selectedQualityID = oneOf(kQualities);
        s.shortcut = text();
        s.cancelShortcut = text();
        s.autoPaste = coin();
        s.autoPastePromptDismissed = coin();
        s.keepClipboardCopy = coin();
        s.appendTrailingSpace = coin();
        s.formatOutput = coin();
        s.removeFillerWords = coin();
        s.launchAtLogin = coin();
        s.soundFeedback = coin();
        s.soundFeedbackStyle = oneOf(kStyles);
        s.recordingStartSound = text();
        s.recordingStopSound = text();
        s.recordingCancelSound = text();
        s.recordingErrorSound = text();
        s.preferredInputDeviceUID = optionalText();
        s.preferredInputDeviceID = optionalText();
        s.grammarLevel = oneOf(VellSettings::allCases<VellSettings::GrammarLevel>());
        s.grammarModelID = text();
        s.spellModeArmed = coin();
        // The count is drawn once, in the loop's initialiser, and may be zero, so empty lists are
        // written too.
        for (auto n = pick(0, 4); n > 0; --n)
            s.personalVocabulary.push_back(text());
        for (auto n = pick(0, 3); n > 0; --n)
            s.wordReplacements.push_back({Uuid::random(), text(), text()});
        s.appearance = oneOf(VellSettings::allCases<VellSettings::Appearance>());
        s.onboardingComplete = coin();
        s.dictationMode = oneOf(VellSettings::allCases<VellSettings::DictationMode>());
        s.showRecordingWidget = coin();
        s.recordingWidgetStyle = oneOf(VellSettings::allCases<VellSettings::RecordingWidgetStyle>());
        s.recordingWidgetPosition = oneOf(VellSettings::allCases<VellSettings::RecordingOverlayPosition>());
        s.liveTranscriptDisplay = oneOf(VellSettings::allCases<VellSettings::LiveTranscriptDisplay>());
        s.liveTranscriptPosition = oneOf(VellSettings::allCases<VellSettings::LiveTranscriptPosition>());
        s.developerOptions = coin();
        s.autoStopAfterSilence = coin();
        s.automaticallyCleanHistory = coin();
        // No limit and any integer, negative ones included, must both survive the file.
        s.historyLimit = coin() ? std::nullopt : std::optional(integer());
        return s;
    }

  private:
    // Appends one code point as one to four bytes: the lead byte carries the top bits and each
    // following byte six more. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9; U+1F600 gives F0
    // 9F 98 80. Surrogates are not checked for, so callers must keep them out.
    static void appendUtf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }

    // Shared by all the draws, so the order of calls decides what a seed produces.
    std::mt19937_64 engine_;
};

std::uint64_t freshSeed() {
    return std::random_device{}();
}

// Reads our own text and Python's output alike, so any difference between the two results must
// come from the text.
std::vector<TranscriptRecord> decodeHistory(std::string_view text) {
    const nlohmann::json value = parseJson(text);
    return JsonArrayReader(value).mapObjects(&TranscriptRecord::decode);
}

std::string encodeHistory(const std::vector<TranscriptRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const TranscriptRecord& r : records)
        array.push_back(r.encode().value());
    return storeJson(array);
}

TEST(RecordsRoundTrip, RandomHistoryReadsBackExactlyHereAndInPython) {
    const std::uint64_t seed = freshSeed();
    // Adds the seed to every failure reported in this scope, including those from the ASSERT
    // lines.
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomRecords random(seed);
    std::vector<TranscriptRecord> history;
    for (int i = 0; i < 400; ++i)
        history.push_back(random.record());

    const std::string text = encodeHistory(history);
    const std::vector<TranscriptRecord> ours = decodeHistory(text);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(ours.size(), history.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        ASSERT_EQ(ours[i], history[i]) << "record " << i << ": " << storeJson(history[i].encode().value());
        // Exact to the bit, apart from the sign of a zero.
        ASSERT_TRUE(ours[i].createdAt() == history[i].createdAt()) << std::hexfloat << history[i].createdAt();
    }
    // Writing what was read gives the same bytes, apart from "-0" read back as 0 (the same instant).
    std::string withoutNegativeZero = text;
    // The match starts at the opening quote; the quoted key and its colon take 12 characters, so
    // at + 12 is the minus sign. The comma in the pattern keeps values such as -0.5 from matching,
    // and each erase removes one match, so the search ends.
    for (std::size_t at; (at = withoutNegativeZero.find("\"createdAt\":-0,")) != std::string::npos;) {
        withoutNegativeZero.erase(at + 12, 1);
    }
    EXPECT_EQ(encodeHistory(ours), withoutNegativeZero);

    const auto python = readWithPython(text);
    // If the reader refused the file, its output holds the reason and not a history, so decoding
    // it would only hide the real message.
    ASSERT_TRUE(python.succeeded) << python.output;
    const std::vector<TranscriptRecord> theirs = decodeHistory(python.output);
    ASSERT_EQ(theirs.size(), history.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        ASSERT_EQ(theirs[i], history[i]) << "record " << i << ": " << storeJson(history[i].encode().value());
    }
}

TEST(RecordsRoundTrip, RandomSettingsReadBackExactlyHereAndInPython) {
    const std::uint64_t seed = freshSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomRecords random(seed);
    std::vector<VellSettings> all;
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
        all.push_back(random.settings());
        files.push_back(storeJson(all.back().encode().value()));
        const nlohmann::json ours = parseJson(files.back());
        // Compares the decoded values first and then, on the next line, the bytes written from
        // them. The second check would catch a change that equality overlooks, such as different
        // key order or number formatting.
        ASSERT_EQ(VellSettings::decode(JsonObjectReader(ours)), all.back()) << files.back();
        EXPECT_EQ(storeJson(VellSettings::decode(JsonObjectReader(ours)).encode().value()), files.back());
    }

    // One Python run over all of them: the files joined as one array are still store-formed.
    std::string joined = "[";
    // The text starts as "[", so a length above 1 means a file has already been added and a comma
    // is due.
    for (const std::string& file : files)
        joined += (joined.size() > 1 ? "," : "") + file;
    joined += "]";
    const auto python = readWithPython(joined);
    ASSERT_TRUE(python.succeeded) << python.output;
    const nlohmann::json theirs = parseJson(python.output);
    const std::vector<VellSettings> decoded = JsonArrayReader(theirs).mapObjects(&VellSettings::decode);
    ASSERT_EQ(decoded.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(decoded[i], all[i]) << files[i];
    }
}

// The independent reader itself must notice what it checks for.
TEST(RecordsRoundTrip, IndependentReaderRejectsFilesOutsideTheConventions) {
    // Each text breaks one convention: keys out of order, an unescaped slash, a trailing line
    // break, a space after a colon, a repeated key, NaN, and the byte FF, which never occurs in
    // UTF-8.
    for (const char* bad : {R"({"b":1,"a":2})", R"({"a":"x/y"})", "{\"a\":1}\n", R"({"a": 1})",
                            R"({"a":1,"a":1})", R"({"a":NaN})", "{\"a\":\"\xff\"}"}) {
        const auto python = readWithPython(bad);
        EXPECT_FALSE(python.succeeded) << bad;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix separates a deliberate refusal from a script that failed for some other
        // reason.
        EXPECT_EQ(python.output.rfind("FAULT: ", 0), 0u) << python.output;
    }
    // A text that keeps the same conventions must pass, or a reader that refused everything would
    // satisfy the loop above.
    EXPECT_TRUE(readWithPython(R"({"a":"x\/y","b":[{"c":null,"d":1.5}]})").succeeded);
}

} // namespace
} // namespace vell
