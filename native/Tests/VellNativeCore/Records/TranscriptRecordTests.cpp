/*
 * Pins how a transcript record is built, decoded from JSON and encoded in the store's form. Most
 * tests go through decodeRecord and encodeRecord, starting from a fixture file or from
 * sampleFields, and compare whole records, exact bytes or the key path carried by the error. The
 * last test sets two ways of reading a history file side by side: the store's
 * decodeHistoryEntries, and a reference built here from a parsed JSON value and
 * TranscriptRecord::decode. Both are reduced to one string, so records and error messages are
 * compared alike.
 */
#include "RecordsTestSupport.hpp"
#include "Store/HistoryDecoding.hpp"
#include "Store/TranscriptRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vell {
namespace {

using records_test::readFixture;
using records_test::storeJson;

// Works in two steps, parsing and then decoding, so a text that is valid JSON but not an object
// fails in the second step.
TranscriptRecord decodeRecord(std::string_view text) {
    const nlohmann::json value = parseJson(text);
    return TranscriptRecord::decode(JsonObjectReader(value));
}

// Keys come out sorted, so the byte comparisons below do not depend on the order in which encode()
// adds them.
std::string encodeRecord(const TranscriptRecord& record) {
    return storeJson(record.encode().value());
}

// The parse result is dereferenced unchecked, so this literal must stay a well-formed UUID. The
// expected JSON texts below repeat it in upper case, the form in which it is written.
const Uuid kFixtureID = *Uuid::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");

// Both fixtures must give the same record: an optional key holding null counts as a missing one.
// The raw text is the one default taken from another field, since it repeats the text.
TEST(TranscriptRecord, OnlyRequiredKeysTakeTheDefaults) {
    for (const char* file : {"transcript-required-only.json", "transcript-optional-nulls.json"}) {
        SCOPED_TRACE(file);
        const TranscriptRecord r = decodeRecord(readFixture(file));
        EXPECT_EQ(r.id(), kFixtureID); // written lower-case in the file
        EXPECT_EQ(r.text(), "Meet at 5");
        EXPECT_EQ(r.createdAt(), 0.0); // the reference date itself
        EXPECT_EQ(r.qualityID(), "whisper-small");
        EXPECT_EQ(r.durationMilliseconds(), 1500);
        EXPECT_EQ(r.transcriptionMilliseconds(), 220);
        EXPECT_FALSE(r.wasAutoPasted());
        EXPECT_EQ(r.application(), std::nullopt);
        EXPECT_EQ(r.language(), std::nullopt);
        EXPECT_EQ(r.deviceName(), std::nullopt);
        EXPECT_EQ(r.rawText(), "Meet at 5");
        EXPECT_EQ(r.formattedText(), std::nullopt);
        EXPECT_EQ(r.vocabularyMilliseconds(), 0);
        EXPECT_EQ(r.vocabularyCorrection(), VocabularyCorrectionOutcome::off);
        EXPECT_FALSE(r.replacementApplied());
        EXPECT_EQ(r.grammarMilliseconds(), 0);
        EXPECT_EQ(r.grammarModelID(), std::nullopt);
        EXPECT_EQ(r.correction(), GrammarCorrectionOutcome::off);
        EXPECT_FALSE(r.wasManuallyEdited());
    }
}

TEST(TranscriptRecord, EveryKeyIsReadAsStoredInAnyOrder) {
    const TranscriptRecord r = decodeRecord(readFixture("transcript-every-key.json"));
    // The expected record comes from the constructor and not from a second decode, so a mistake in
    // decoding cannot hide on both sides. INT64_MAX is the largest duration the field can hold and
    // must arrive without passing through a double, which would round it to 2^63.
    const TranscriptRecord expected({
        .id = *Uuid::parse("a0b1c2d3-e4f5-4a6b-8c7d-8e9f0a1b2c3d"),
        .text = "Ship it to a/b. Then rest.",
        .createdAt = 760123456.789,
        .qualityID = "parakeet-tdt-0.6b-v2",
        .durationMilliseconds = INT64_MAX,
        .transcriptionMilliseconds = -3, // no range check
        .wasAutoPasted = true,
        .application = "Text Editor",
        .language = "en",
        .deviceName = "USB Mic \u00e9",
        .rawText = "ship it to a slash b then rest",
        .formattedText = "Ship it to a/b.\n\nThen rest.",
        .vocabularyMilliseconds = 12,
        .vocabularyCorrection = VocabularyCorrectionOutcome::applied,
        .replacementApplied = true,
        .grammarMilliseconds = 845,
        .grammarModelID = "light-cleanup",
        .correction = GrammarCorrectionOutcome::tooShort,
        .wasManuallyEdited = true,
    });
    EXPECT_EQ(r, expected);
    // The way back through the store's form must lose nothing, including the fraction of
    // createdAt, the line breaks and the non-ASCII letter.
    EXPECT_EQ(decodeRecord(encodeRecord(r)), r);
}

TEST(TranscriptRecord, MalformedRecordsFailNamingTheKey) {
    // Each fixture is paired with the path its error must carry. The path is empty when the
    // top-level value itself has the wrong type, as no key has been entered yet.
    const std::pair<const char*, const char*> cases[] = {
        {"transcript-bad-correction-case-name.json", "correction"},
        {"transcript-bad-created-at-iso-text.json", "createdAt"},
        {"transcript-bad-auto-pasted-missing.json", "wasAutoPasted"},
        {"transcript-bad-text-null.json", "text"},
        {"transcript-bad-id-not-uuid.json", "id"},
        {"transcript-bad-vocabulary-capitalised.json", "vocabularyCorrection"},
        {"transcript-bad-duration-fraction.json", "durationMilliseconds"},
        {"transcript-bad-duration-past-int64.json", "durationMilliseconds"},
        {"transcript-bad-transcription-text.json", "transcriptionMilliseconds"},
        {"transcript-bad-manually-edited-number.json", "wasManuallyEdited"},
        {"transcript-bad-application-number.json", "application"},
        {"transcript-bad-grammar-milliseconds-bool.json", "grammarMilliseconds"},
        {"transcript-bad-top-level-array.json", ""},
    };
    for (const auto& [file, path] : cases) {
        SCOPED_TRACE(file);
        try {
            (void)decodeRecord(readFixture(file));
            // Reached only if a malformed file was accepted. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.path(), path) << error.what();
        }
    }
}

// Sets the seven fields that have no default and leaves the others to Fields. The slash in the
// text exercises the escaping in the byte comparisons, and .25 is exact in binary, so the time has
// one plain decimal form. Tests that expect literal JSON depend on these values.
TranscriptRecord::Fields sampleFields() {
    return {.id = kFixtureID,
            .text = "Send it to a/b",
            .createdAt = 760000000.25,
            .qualityID = "whisper-small",
            .durationMilliseconds = 4200,
            .transcriptionMilliseconds = 310,
            .wasAutoPasted = true};
}

TEST(TranscriptRecord, ConstructorTakesTheTextForAMissingRawTextOnly) {
    auto fields = sampleFields();
    EXPECT_EQ(TranscriptRecord(fields).rawText(), "Send it to a/b");
    // An empty raw text is a given value, not a missing one, so it must not be replaced by the
    // text.
    fields.rawText = "";
    EXPECT_EQ(TranscriptRecord(fields).rawText(), "");
    fields.rawText = "send it to a slash b";
    EXPECT_EQ(TranscriptRecord(fields).rawText(), "send it to a slash b");
}

TEST(TranscriptRecord, EditedCopyKeepsIdentityButNotEquality) {
    const TranscriptRecord original(sampleFields());
    // This is a copy in which the constructor has already filled in rawText with "Send it to a/b".
    // That is why changing the text below leaves the raw text alone.
    auto fields = original.fields();
    EXPECT_EQ(TranscriptRecord(fields), original);
    fields.text = "Send it to Bob";
    fields.wasManuallyEdited = true;
    const TranscriptRecord edited(fields);
    EXPECT_EQ(edited.id(), original.id());
    EXPECT_EQ(edited.rawText(), "Send it to a/b"); // the recognised text stays
    EXPECT_NE(edited, original);

    // Equality compares the exact instant.
    auto later = original.fields();
    // The next double after 760000000.25 is about 0.00000012 greater, the smallest step the type
    // can hold there. A comparison with any tolerance would call the two records equal.
    later.createdAt = std::nextafter(later.createdAt, 1e12);
    EXPECT_NE(TranscriptRecord(later), original);
}

TEST(TranscriptRecord, RequiredOnlyRecordEncodesByteForByte) {
    const TranscriptRecord r(sampleFields());
    const std::string text = encodeRecord(r);
    // In a raw string the backslash is an ordinary character, so \/ stands for the two bytes in
    // the file. The five optional texts are absent and therefore have no key, while numbers, flags
    // and outcomes are written even at their defaults.
    EXPECT_EQ(text,
              R"({"correction":"off","createdAt":760000000.25,"durationMilliseconds":4200,)"
              R"("grammarMilliseconds":0,"id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",)"
              R"("qualityID":"whisper-small","rawText":"Send it to a\/b","replacementApplied":false,)"
              R"("text":"Send it to a\/b","transcriptionMilliseconds":310,"vocabularyCorrection":"off",)"
              R"("vocabularyMilliseconds":0,"wasAutoPasted":true,"wasManuallyEdited":false})");
    EXPECT_EQ(decodeRecord(text), r);
}

TEST(TranscriptRecord, FullRecordEncodesByteForByte) {
    auto fields = sampleFields();
    // A negative time must be accepted in both directions.
    fields.createdAt = -0.5; // before the reference date
    fields.application = "Mail";
    fields.language = "en";
    fields.deviceName = "Desk \"Mic\"";
    fields.rawText = "send it to a slash b";
    fields.formattedText = "Send it\nto a/b";
    fields.vocabularyMilliseconds = 7;
    fields.vocabularyCorrection = VocabularyCorrectionOutcome::unavailable;
    fields.replacementApplied = true;
    fields.grammarMilliseconds = 1234;
    fields.grammarModelID = "light-cleanup";
    fields.correction = GrammarCorrectionOutcome::timedOut;
    fields.wasManuallyEdited = true;
    const TranscriptRecord r(fields);
    const std::string text = encodeRecord(r);
    // With the optional texts set, their keys take their sorted places among the others. The
    // quotes in the device name and the line break in the formatted text appear as two-character
    // escapes.
    EXPECT_EQ(
        text,
        R"({"application":"Mail","correction":"timed_out","createdAt":-0.5,"deviceName":"Desk \"Mic\"",)"
        R"("durationMilliseconds":4200,"formattedText":"Send it\nto a\/b","grammarMilliseconds":1234,)"
        R"("grammarModelID":"light-cleanup","id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B","language":"en",)"
        R"("qualityID":"whisper-small","rawText":"send it to a slash b","replacementApplied":true,)"
        R"("text":"Send it to a\/b","transcriptionMilliseconds":310,)"
        R"("vocabularyCorrection":"unavailable","vocabularyMilliseconds":7,"wasAutoPasted":true,)"
        R"("wasManuallyEdited":true})");
    EXPECT_EQ(decodeRecord(text), r);
}

TEST(TranscriptRecord, OutcomesTravelAsTheirRawTexts) {
    const std::pair<GrammarCorrectionOutcome, const char*> corrections[] = {
        {GrammarCorrectionOutcome::applied, "applied"},
        {GrammarCorrectionOutcome::unchanged, "unchanged"},
        {GrammarCorrectionOutcome::rejected, "rejected"},
        {GrammarCorrectionOutcome::tooShort, "too_short"},
        {GrammarCorrectionOutcome::tooLong, "too_long"},
        {GrammarCorrectionOutcome::protected_, "protected"},
        {GrammarCorrectionOutcome::downloading, "downloading"},
        {GrammarCorrectionOutcome::preparing, "preparing"},
        {GrammarCorrectionOutcome::unavailable, "unavailable"},
        {GrammarCorrectionOutcome::timedOut, "timed_out"},
        {GrammarCorrectionOutcome::failed, "failed"},
        {GrammarCorrectionOutcome::off, "off"},
    };
    for (const auto& [outcome, raw] : corrections) {
        SCOPED_TRACE(raw);
        auto fields = sampleFields();
        fields.correction = outcome;
        const TranscriptRecord r(fields);
        // The encoded text is parsed again so that one key can be checked by itself.
        const nlohmann::json written = parseJson(encodeRecord(r));
        EXPECT_EQ(written.at("correction"), raw);
        // dump() is nlohmann's own writer and leaves "/" unescaped, so this also shows that
        // decoding does not need the store's exact form.
        EXPECT_EQ(decodeRecord(written.dump()).correction(), outcome);
    }
    // Enumerator names, a wrong capital and an empty text are errors and do not fall back to
    // "off". For example, tooShort is stored as "too_short", so "tooShort" must be refused.
    for (const char* caseName : {"tooShort", "tooLong", "timedOut", "Applied", ""}) {
        // Starting from a valid record leaves the replaced key as the one possible cause of the
        // exception.
        nlohmann::json value = parseJson(encodeRecord(TranscriptRecord(sampleFields())));
        value["correction"] = caseName;
        EXPECT_THROW((void)decodeRecord(value.dump()), JsonDecodingError) << caseName;
    }

    // These outcomes are single lower-case words, and each must survive writing and reading in the
    // same way.
    const std::pair<VocabularyCorrectionOutcome, const char*> vocabulary[] = {
        {VocabularyCorrectionOutcome::off, "off"},
        {VocabularyCorrectionOutcome::paused, "paused"},
        {VocabularyCorrectionOutcome::unchanged, "unchanged"},
        {VocabularyCorrectionOutcome::applied, "applied"},
        {VocabularyCorrectionOutcome::unavailable, "unavailable"},
    };
    for (const auto& [outcome, raw] : vocabulary) {
        SCOPED_TRACE(raw);
        auto fields = sampleFields();
        fields.vocabularyCorrection = outcome;
        const nlohmann::json written = parseJson(encodeRecord(TranscriptRecord(fields)));
        EXPECT_EQ(written.at("vocabularyCorrection"), raw);
        EXPECT_EQ(decodeRecord(written.dump()).vocabularyCorrection(), outcome);
    }
}

TEST(TranscriptRecord, AbsentOptionalTextsAreLeftOutAndRawTextAlwaysWritten) {
    const nlohmann::json written = parseJson(encodeRecord(TranscriptRecord(sampleFields())));
    for (const char* key : {"application", "language", "deviceName", "formattedText", "grammarModelID"}) {
        EXPECT_FALSE(written.contains(key)) << key;
    }
    EXPECT_EQ(written.at("rawText"), "Send it to a/b");
    // A record has 19 keys; without the five optional texts 14 remain. The count also catches a
    // key written by mistake, which the checks by name would miss.
    EXPECT_EQ(written.size(), 14u);
}

// A history file's records, or its error, as the store reads them.
std::string historyFileOutcome(const std::string& text) {
    try {
        // Made an array explicitly because a default-constructed value is null, and an empty
        // history would then be written as "null" instead of "[]".
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const TranscriptRecord& record : decodeHistoryEntries(text, "history.json"))
            array.push_back(record.encode().value());
        return storeJson(array);
    } catch (const JsonDecodingError& error) {
        // The prefix keeps the two results apart, since a successful one starts with "[". The
        // message is compared whole, so path and wording must both agree. Records decoded before
        // the error are not part of the result.
        return std::string("error: ") + error.what();
    }
}

// The same through nlohmann's value and TranscriptRecord::decode.
std::string recordDecoderOutcome(const std::string& text) {
    try {
        // The whole text is parsed before any entry is decoded. A syntax error late in the file
        // therefore wins over a wrong value in an earlier entry, and the store's reader has to
        // report the same one.
        const nlohmann::json value = parseJson(text, "history.json");
        // Must come before the loop: an empty object has size 0 and would otherwise pass as an
        // empty history.
        if (!value.is_array())
            throw JsonDecodingError("history.json", "expected an array of history entries");
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The entry's index goes into the path, so an error in the second entry is not
            // reported as one in the first.
            const JsonObjectReader entry(value[i], jsonIndexPath("history.json", i));
            array.push_back(TranscriptRecord::decode(entry).encode().value());
        }
        return storeJson(array);
    } catch (const JsonDecodingError& error) {
        return std::string("error: ") + error.what();
    }
}

// The store reads history files without nlohmann's value: every fixture and every edge of the
// record's rules gives the same records, or fails with the same path and problem, small or large.
TEST(TranscriptRecord, HistoryFilesReadAsTheRecordDecoderReadsThem) {
    // Texts with no usable record: an empty array, a wrong top-level type, entries that are not
    // objects, an empty file and an object without its required keys.
    std::vector<std::string> texts = {"[]", "{}", "[1]", "[null]", "", "[{}]"};
    // Walks the fixture directory, so a new file whose name starts with "transcript-" is covered
    // without being listed here. Malformed ones are wanted too, because their errors must match.
    for (const auto& file : std::filesystem::directory_iterator(records_test::fixturePath(""))) {
        const std::string name = file.path().filename().string();
        if (name.starts_with("transcript-")) texts.push_back("[" + readFixture(name) + "]");
    }
    // The object is left open on purpose. Each extra text below has to close it with "}", after
    // adding or overriding keys.
    const std::string required = R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","text":"t","createdAt":0,)"
                                 R"("qualityID":"q","durationMilliseconds":1,"transcriptionMilliseconds":2,)"
                                 R"("wasAutoPasted":false)";
    // A later key replaces the one in `required`.
    const auto history = [&](const std::string& extra) { return "[" + required + extra + "]"; };
    // nested(2) gives "[[]]". The enclosing history array and record object add two more levels to
    // the given depth.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    for (const std::string& extra : {
             std::string("}"),
             std::string(R"(,"text":"later","createdAt":5.5,"te\u0078t":"escaped key"})"),
             std::string(R"(,"text":"a\"b\u00e9\ud83d\ude00\/","application":null,"correction":null})"),
             std::string(R"(,"text":null})"),
             std::string(R"(,"qualityID":[]})"),
             std::string(R"(,"wasAutoPasted":"true"})"),
             std::string(R"(,"vocabularyMilliseconds":2.0,"grammarMilliseconds":1e2})"),
             std::string(R"(,"vocabularyMilliseconds":-9223372036854775808,"grammarMilliseconds":-0})"),
             std::string(R"(,"grammarMilliseconds":9.3e18})"),
             std::string(R"(,"grammarMilliseconds":2.5})"),
             std::string(R"(,"createdAt":-12})"),
             std::string(R"(,"createdAt":18446744073709551615})"),
             std::string(R"(,"createdAt":-0.0})"),
             std::string(R"(,"createdAt":"2024-01-01"})"),
             std::string(R"(,"createdAt":{}})"),
             std::string(R"(,"correction":"tooShort","vocabularyCorrection":"applied"})"),
             std::string(R"(,"correction":"TooShort"})"),
             std::string(R"(,"vocabularyCorrection":3})"),
             std::string(R"(,"id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"})"),
             std::string(R"(,"id":"nope"})"),
             std::string(R"(,"id":7})"),
             std::string(R"(,"extra":{"deep":[1,{"a":null}]}})"),
             std::string(R"(,"extra":123456789012345678901234567890})"), // past 64 bits: nlohmann's parse
             R"(,"extra":)" + nested(510) + "}",                         // 512 levels in all
             R"(,"extra":)" + nested(511) + "}",
             R"(,"text":1},)" + required + R"(,"extra":)" + nested(600) + "}",
             std::string(R"(,"text":1},)"),
         })
        texts.push_back(history(extra));
    // The three bytes are the UTF-8 byte order mark, placed before an otherwise valid history.
    texts.push_back("\xEF\xBB\xBF" + history("}"));
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_EQ(historyFileOutcome(text), recordDecoderOutcome(text));
        // Trailing spaces are legal in JSON and leave the records unchanged, but they make each
        // text at least 40 KiB long.
        std::string large = text + std::string(40 * 1024, ' ');
        // Worked out again for the padded text instead of being reused, as an error message may
        // depend on the text around it.
        const std::string expected = recordDecoderOutcome(large);
        EXPECT_EQ(historyFileOutcome(large), expected);
        // The contents stay the same and only the spare capacity behind them grows to at least
        // kJsonParsePadding bytes. The result must not depend on that room being there.
        large.reserve(large.size() + kJsonParsePadding);
        EXPECT_EQ(historyFileOutcome(large), expected);
    }
}

} // namespace
} // namespace vell
