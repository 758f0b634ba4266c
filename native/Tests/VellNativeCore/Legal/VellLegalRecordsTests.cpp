/*
 * Exercises the legal store's acceptance log and its delivery of the cleanup texts, on real files
 * in temporary folders. Each test builds its own LegalFixture, takes a store from it, records
 * acceptances, and then checks both what the store answers and what records.json holds on disk.
 * Several tests rewrite the log or the document files behind the store's back and ask the same
 * store object again, so they rely on it looking at the disk for each call. Failures are told
 * apart by type: VellLegalError cases for documents, agreements and unreadable logs, FileError for
 * folders that can't be used.
 */
#include "LegalTestSupport.hpp"

#include "Base/FileError.hpp"
#include "Legal/VellLegalError.hpp"
#include "Legal/VellLegalStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Event = VellLegalRecord::Event;
using test::FixtureDocument;
using test::LegalFixture;

// The half second shows that fractions survive the log. It is exact in binary, so tests can
// compare the value read back with plain equality instead of a tolerance.
constexpr double kNow = 760'000'000.5; // seconds since 2001

// Runs the call and returns the case of the VellLegalError it throws. When nothing is thrown,
// ADD_FAILURE marks the test as failed before the placeholder is returned, so a caller that
// expects unavailable can't pass by accident. An unrelated exception type is not caught here and
// fails the test through gtest.
VellLegalErrorCase recordsFailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const VellLegalError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "expected a VellLegalError";
    return VellLegalErrorCase::unavailable;
}

// Copies the store's constant list into the vector of strings that recordOne and isCurrent are
// called with.
std::vector<std::string> cleanupIDs() {
    return {VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end()};
}

// Records a single entry under a fixed action and app version, so tests vary only the event, ids,
// model, artifact and time. Each call adds one record; tests that need several entries in one
// write call store.record themselves.
void recordOne(const VellLegalStore& store, Event event, std::vector<std::string> ids,
               std::optional<std::string> modelID = std::nullopt,
               std::optional<std::string> artifactVersion = std::nullopt, double now = kNow) {
    store.record({{event, std::move(ids)}}, "Agree & Continue", "1.4.2", modelID, artifactVersion, now);
}

// Parses the log straight from disk, so expectations about the file don't depend on the store's
// own decoder. This json type sorts object keys, so it can't be used to check the order in which
// keys were written.
nlohmann::json logJson(const LegalFixture& fixture) {
    return nlohmann::json::parse(test::readFile(fixture.recordsFile()));
}

TEST(VellLegalRecordsTest, WithoutALogNothingIsAcceptedAndRecordingCreatesPrivateFolderAndFile) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    EXPECT_TRUE(store.records().empty());
    EXPECT_FALSE(store.isCurrent(Event::termsAccepted, {"vell-terms"}));
    EXPECT_FALSE(store.onboardingAccepted());
    EXPECT_FALSE(store.cleanupAccepted());
    // The queries above must leave no trace: folders appear with the first record, not with a
    // read.
    EXPECT_FALSE(fs::exists(fixture.root() / "Data"));

    // A umask that would leave the owner without write or search: the modes are set, not left to it.
    const test::ScopedUmask umask(0277);
    // With this mask, creating a folder with 0700 would yield 0500 and a file with 0600 would
    // yield 0400. The exact modes expected below therefore hold only if they are set explicitly
    // after creation.
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    EXPECT_EQ(test::modeOf(fixture.root() / "Data"), 0700u);
    EXPECT_EQ(test::modeOf(fixture.root() / "Data" / "com.vell.app"), 0700u);
    EXPECT_EQ(test::modeOf(fixture.directory()), 0700u);
    EXPECT_EQ(test::modeOf(fixture.recordsFile()), 0600u);
    EXPECT_EQ(store.records().size(), 1u);
    EXPECT_TRUE(store.isCurrent(Event::termsAccepted, {"vell-terms"}));
    // Only the log is in the folder: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fixture.directory()), fs::directory_iterator()), 1);
}

TEST(VellLegalRecordsTest, ExistingFoldersKeepTheirModeAndAWiderLogIsReplacedPrivate) {
    LegalFixture fixture;
    fs::create_directories(fixture.directory());
    // Setting permissions explicitly makes the mode exactly 0755 whatever umask the test runs
    // under, which create_directories alone would not guarantee.
    fs::permissions(fixture.directory(), fs::perms(0755));
    test::writeFile(fixture.recordsFile(), "[]");
    fs::permissions(fixture.recordsFile(), fs::perms(0644));
    recordOne(fixture.store(), Event::termsAccepted, {"vell-terms"});
    // A folder that already exists is not tightened, while the log comes out as 0600 although the
    // old file was 0644: the mode of the file being replaced is not carried over.
    EXPECT_EQ(test::modeOf(fixture.directory()), 0755u);
    EXPECT_EQ(test::modeOf(fixture.recordsFile()), 0600u);
}

TEST(VellLegalRecordsTest, EveryEventIsWrittenAsItsRawValueAndReadBack) {
    // The raw strings are spelled out here instead of being derived, because they are the stored
    // format: renaming one would make existing logs unreadable.
    const struct {
        Event event;
        const char* raw;
    } events[] = {
        {Event::termsAccepted, "app_terms_accepted"},
        {Event::privacyAcknowledged, "privacy_notice_acknowledged"},
        {Event::speechNoticeShown, "speech_notice_shown"},
        {Event::cleanupAccepted, "cleanup_agreement_accepted"},
    };
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    std::vector<VellLegalStore::Entry> entries;
    for (const auto& e : events) {
        EXPECT_EQ(VellLegalRecord::rawValue(e.event), e.raw);
        EXPECT_EQ(VellLegalRecord::eventFromRaw(e.raw), e.event);
        entries.push_back({e.event, {"vell-terms"}});
    }
    // Near misses give nullopt instead of throwing: one lacks the app_ prefix and the other
    // differs only in case, so matching is exact.
    EXPECT_EQ(VellLegalRecord::eventFromRaw("terms_accepted"), std::nullopt);
    EXPECT_EQ(VellLegalRecord::eventFromRaw("APP_TERMS_ACCEPTED"), std::nullopt);

    // One call with four entries must write four separate records, in the order of the entries,
    // since the loop below compares them by index.
    store.record(entries, "Agree", "1.0", std::nullopt, std::nullopt, kNow);
    const nlohmann::json log = logJson(fixture);
    ASSERT_EQ(log.size(), 4u);
    const auto records = store.records();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i]["event"], events[i].raw);
        EXPECT_EQ(records[i].event, events[i].event);
    }
}

TEST(VellLegalRecordsTest, ARecordIsWrittenCompactWithItsKeysInOrderAndItsCopiesWhole) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    // The two documents are chosen to differ: speech-notice has no url, so that key must be
    // absent, while vell-terms has one. Both model fields are set so that all eight keys appear.
    store.record({{Event::speechNoticeShown, {"speech-notice", "vell-terms"}}}, "Download", "2.0 (45)",
                 std::string("parakeet-tdt-0.6b-v2"), std::string("owner/repo@ee09"), kNow);
    const std::string text = test::readFile(fixture.recordsFile());
    EXPECT_EQ(text.find('\n'), std::string::npos); // newlines inside texts are escaped
    // Looks for the space a pretty printer puts after a colon. It searches the whole file, so a
    // fixture text containing a colon and a space would trip it as well.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.front(), '[');

    // ordered_json keeps keys in file order; the plain json type would sort them and hide a wrong
    // order.
    const auto log = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : log[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "event", "documents", "appVersion", "modelID",
                                              "artifactVersion", "recordedAt", "action"}));
    EXPECT_EQ(log[0]["schemaVersion"], 1);
    EXPECT_EQ(log[0]["appVersion"], "2.0 (45)");
    EXPECT_EQ(log[0]["action"], "Download");
    EXPECT_EQ(log[0]["modelID"], "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(log[0]["artifactVersion"], "owner/repo@ee09");
    EXPECT_EQ(log[0]["recordedAt"].get<double>(), kNow);
    ASSERT_EQ(log[0]["documents"].size(), 2u);
    EXPECT_EQ(log[0]["documents"][0]["document"]["id"], "speech-notice");
    EXPECT_FALSE(log[0]["documents"][0]["document"].contains("url"));
    EXPECT_EQ(log[0]["documents"][1]["document"]["url"], "https://quendle.app/terms");
    EXPECT_EQ(log[0]["documents"][1]["text"], "Terms of use.\nUse it well.\n");

    const auto records = store.records();
    ASSERT_EQ(records.size(), 1u);
    // The stored copies must decode to the same values that the store builds from its current
    // resources, in the requested order.
    EXPECT_EQ(records[0].documents, store.copies({"speech-notice", "vell-terms"}));
}

TEST(VellLegalRecordsTest, RecordedAtCountsSecondsFromTheStartOf2001) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::termsAccepted, {"vell-terms"}, std::nullopt, std::nullopt, 60);
    // 86'460 is one day (86'400) plus one minute. The number must reach the file unchanged, with
    // no shift to another epoch and no conversion to milliseconds.
    recordOne(store, Event::termsAccepted, {"vell-terms"}, std::nullopt, std::nullopt, 86'460);
    const nlohmann::json log = logJson(fixture);
    EXPECT_EQ(log[0]["recordedAt"].get<double>(), 60.0);
    EXPECT_EQ(log[1]["recordedAt"].get<double>(), 86'460.0);
    EXPECT_EQ(store.records()[1].recordedAt, 86'460.0);
}

TEST(VellLegalRecordsTest, AbsentAndNullModelKeysDecodeTheSameAndAbsentOnesAreLeftOut) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    nlohmann::json log = logJson(fixture);
    EXPECT_FALSE(log[0].contains("modelID"));
    EXPECT_FALSE(log[0].contains("artifactVersion"));

    // The second record starts as an exact copy, so after the edits any difference in the decoded
    // records could come only from the null values or the unknown key.
    log.push_back(log[0]);
    log[1]["modelID"] = nullptr;
    log[1]["artifactVersion"] = nullptr;
    // The braces make a JSON array, [1,2]. A key the decoder doesn't know must be ignored and must
    // not make the log count as damaged.
    log[1]["someFutureKey"] = {1, 2};
    test::writeFile(fixture.recordsFile(), log.dump());
    const auto records = store.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], records[0]);
    EXPECT_EQ(records[1].modelID, std::nullopt);
}

TEST(VellLegalRecordsTest, AnAcceptanceCountsOnlyForItsEventModelAndArtifactVersion) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    // This record also holds vell-privacy, yet the table expects privacyAcknowledged to be false:
    // a document accepted under one event doesn't count for another.
    recordOne(store, Event::termsAccepted, {"vell-terms", "vell-privacy"});
    recordOne(store, Event::speechNoticeShown, {"speech-notice"}, std::string("model-a"), std::nullopt);
    recordOne(store, Event::speechNoticeShown, {"speech-notice"}, std::string("model-b"),
              std::string("rev-1"));

    const std::optional<std::string> none;
    // Model and artifact must match exactly, and an absent value matches only an absent one. For
    // example, model-a was recorded without an artifact, so asking for model-a with rev-1 is
    // false, and so is asking for the speech notice with no model. An empty id list asks for no
    // particular document but still needs a record of that event and model, which is why
    // cleanupAccepted with no ids is false and termsAccepted with no ids is true.
    const struct {
        const char* name;
        Event event;
        std::vector<std::string> ids;
        std::optional<std::string> modelID;
        std::optional<std::string> artifactVersion;
        bool current;
    } cases[] = {
        {"same event and documents", Event::termsAccepted, {"vell-terms"}, none, none, true},
        {"another event with the same documents",
         Event::privacyAcknowledged,
         {"vell-privacy"},
         none,
         none,
         false},
        {"another event, no ids", Event::cleanupAccepted, {}, none, none, false},
        {"same event, no ids", Event::termsAccepted, {}, none, none, true},
        {"terms with a model id", Event::termsAccepted, {"vell-terms"}, "model-a", none, false},
        {"model without artifact", Event::speechNoticeShown, {"speech-notice"}, "model-a", none, true},
        {"model with an artifact it was not recorded with",
         Event::speechNoticeShown,
         {"speech-notice"},
         "model-a",
         "rev-1",
         false},
        {"no model at all", Event::speechNoticeShown, {"speech-notice"}, none, none, false},
        {"model and artifact", Event::speechNoticeShown, {"speech-notice"}, "model-b", "rev-1", true},
        {"model and a newer artifact",
         Event::speechNoticeShown,
         {"speech-notice"},
         "model-b",
         "rev-2",
         false},
        {"model id compared exactly", Event::speechNoticeShown, {"speech-notice"}, "Model-A", none, false},
        {"same ids, no ids asked", Event::speechNoticeShown, {}, "model-b", "rev-1", true},
        {"a document the record lacks",
         Event::speechNoticeShown,
         {"speech-notice", "speech-licence"},
         "model-a",
         none,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.isCurrent(c.event, c.ids, c.modelID, c.artifactVersion), c.current);
    }
}

// The first two records cover the three ids between them, but coverage is not added up across
// records. The third holds all of them at once, in another order and with an unrelated document
// added, and that is enough.
TEST(VellLegalRecordsTest, OneRecordMustCoverAllRequestedDocuments) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    const std::vector<std::string> ids = cleanupIDs();
    recordOne(store, Event::cleanupAccepted, {ids[0], ids[1]});
    recordOne(store, Event::cleanupAccepted, {ids[2]});
    EXPECT_FALSE(store.isCurrent(Event::cleanupAccepted, ids));
    EXPECT_FALSE(store.cleanupAccepted());

    recordOne(store, Event::cleanupAccepted, {"vell-terms", ids[2], ids[0], ids[1]});
    EXPECT_TRUE(store.isCurrent(Event::cleanupAccepted, ids));
    EXPECT_TRUE(store.cleanupAccepted());
}

TEST(VellLegalRecordsTest, ANewVersionMakesAnAcceptanceStaleButANewTextUnderTheSameVersionDoesNot) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    store.record({{Event::termsAccepted, {"vell-terms"}}, {Event::privacyAcknowledged, {"vell-privacy"}}},
                 "Agree", "1.0", std::nullopt, std::nullopt, kNow);
    EXPECT_TRUE(store.onboardingAccepted());

    // Documents are picked by position, so this depends on vell-terms being first in
    // standardDocuments.
    FixtureDocument terms = test::standardDocuments()[0];
    terms.text = "Terms of use, with a typo fixed.\n";
    fixture.replaceDocument(terms);
    // The text changed but the version did not, so the earlier acceptance still counts. Currency
    // is decided by version, not by comparing the stored text with today's.
    EXPECT_TRUE(store.onboardingAccepted());

    terms.version = "2.0";
    fixture.replaceDocument(terms);
    EXPECT_FALSE(store.onboardingAccepted());
    // Only the replaced document goes stale; the privacy record from the same call remains valid.
    EXPECT_TRUE(store.isCurrent(Event::privacyAcknowledged, {"vell-privacy"}));

    // Accepting again appends to the log: two records from the first call plus this one give the
    // three counted below.
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    EXPECT_TRUE(store.onboardingAccepted());
    // The superseded acceptance stays in the log.
    EXPECT_EQ(store.records().size(), 3u);
}

// Privacy comes first here, so the test also shows that the two acceptances may arrive in either
// order and in separate calls.
TEST(VellLegalRecordsTest, OnboardingNeedsBothTermsAndPrivacy) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::privacyAcknowledged, {"vell-privacy"});
    EXPECT_FALSE(store.onboardingAccepted());
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    EXPECT_TRUE(store.onboardingAccepted());
}

TEST(VellLegalRecordsTest, ADamagedLogIsRefusedWholeAndLeftUntouched) {
    // Each case either edits the parsed log through change or replaces the file through raw. The
    // raw cases leave change empty, and calling an empty std::function throws, so the loop must
    // look at raw first. Edits hit record 0 in some cases and record 1 in others: the terms query
    // below needs only record 0, but damage anywhere in the log must stop it.
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::optional<std::string> raw; // replaces the whole file when set
    } cases[] = {
        {"one character of a stored text",
         [](nlohmann::json& log) {
             // The digest stored beside the text is left alone, so the two no longer agree.
             std::string& text = log[1]["documents"][0]["text"].get_ref<std::string&>();
             text[0] = 'X';
         },
         std::nullopt},
        {"a stored digest in upper case",
         [](nlohmann::json& log) {
             // Upper case spells the same hex value, but the stored form must match exactly. The
             // cast to unsigned char is needed because toupper is undefined for negative char
             // values.
             std::string& digest = log[0]["documents"][0]["document"]["sha256"].get_ref<std::string&>();
             for (char& c : digest)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         std::nullopt},
        {"an unknown event", [](nlohmann::json& log) { log[1]["event"] = "terms_accepted"; }, std::nullopt},
        {"schema version 2", [](nlohmann::json& log) { log[0]["schemaVersion"] = 2; }, std::nullopt},
        {"no documents", [](nlohmann::json& log) { log[1]["documents"] = nlohmann::json::array(); },
         std::nullopt},
        {"recordedAt as text", [](nlohmann::json& log) { log[0]["recordedAt"] = "60"; }, std::nullopt},
        {"no action", [](nlohmann::json& log) { log[0].erase("action"); }, std::nullopt},
        {"modelID as number", [](nlohmann::json& log) { log[0]["modelID"] = 3; }, std::nullopt},
        {"a document without approved",
         [](nlohmann::json& log) { log[0]["documents"][0]["document"].erase("approved"); }, std::nullopt},
        {"an object instead of a list", {}, std::string("{}")},
        {"cut short", {}, std::string("[{\"schemaVersion\":1,")},
        {"empty file", {}, std::string("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegalFixture fixture;
        const VellLegalStore store = fixture.store();
        recordOne(store, Event::termsAccepted, {"vell-terms"});
        recordOne(store, Event::privacyAcknowledged, {"vell-privacy"});
        recordOne(store, Event::cleanupAccepted, cleanupIDs());
        // Proves the log was good before the damage, so the false answers further down can be put
        // down to it.
        ASSERT_TRUE(store.onboardingAccepted());
        if (c.raw) {
            test::writeFile(fixture.recordsFile(), *c.raw);
        } else {
            nlohmann::json log = logJson(fixture);
            c.change(log);
            test::writeFile(fixture.recordsFile(), log.dump());
        }
        const std::string damaged = test::readFile(fixture.recordsFile());

        EXPECT_EQ(recordsFailureOf([&] { store.records(); }), VellLegalErrorCase::recordUnavailable);
        EXPECT_EQ(recordsFailureOf([&] { store.isCurrent(Event::termsAccepted, {"vell-terms"}); }),
                  VellLegalErrorCase::recordUnavailable);
        // Recording reads the existing log first and gives up if it can't. Starting a fresh log
        // instead would wipe out the earlier acceptances.
        EXPECT_EQ(recordsFailureOf([&] { recordOne(store, Event::termsAccepted, {"vell-terms"}); }),
                  VellLegalErrorCase::recordUnavailable);
        // Unlike records and isCurrent, these two don't throw on a damaged log; they answer false,
        // so the user counts as not having accepted.
        EXPECT_FALSE(store.onboardingAccepted());
        EXPECT_FALSE(store.cleanupAccepted());
        // Neither the failed reads nor the refused write may repair, truncate or replace the file.
        EXPECT_EQ(test::readFile(fixture.recordsFile()), damaged);
    }
}

TEST(VellLegalRecordsTest, ALogThatCannotBeReadIsRecordUnavailable) {
    LegalFixture fixture;
    // A folder in the log's place exists but can't be read as a file, even by root, whom mode bits
    // would not stop. This must not be taken for a missing log, which reads as an empty list.
    fs::create_directories(fixture.recordsFile());
    EXPECT_EQ(recordsFailureOf([&] { fixture.store().records(); }), VellLegalErrorCase::recordUnavailable);
    EXPECT_FALSE(fixture.store().onboardingAccepted());
}

TEST(VellLegalRecordsTest, ADocumentProblemIsReportedBeforeTheLogIsRead) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    // With this content, any attempt to read the log would give recordUnavailable. Getting a
    // different case below therefore proves that the requested documents are checked first.
    test::writeFile(fixture.recordsFile(), "not json");
    EXPECT_EQ(recordsFailureOf([&] { store.isCurrent(Event::termsAccepted, {"missing-id"}); }),
              VellLegalErrorCase::unavailable);
    // Changing the text file directly, not through replaceDocument, makes the document itself
    // invalid. An unknown id gives unavailable, an altered text invalidDocument.
    test::writeFile(fixture.resources() / "vell-terms.txt", "Altered terms");
    EXPECT_EQ(recordsFailureOf([&] { store.isCurrent(Event::termsAccepted, {"vell-terms"}); }),
              VellLegalErrorCase::invalidDocument);
}

TEST(VellLegalRecordsTest, AFailingEntryWritesNothingAtAll) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::termsAccepted, {"vell-terms"});
    const std::string before = test::readFile(fixture.recordsFile());

    // The first entry is valid and only the second fails, so a store that wrote entries one at a
    // time would leave a privacy record behind. All entries must be resolved before the log is
    // touched.
    EXPECT_EQ(recordsFailureOf([&] {
                  store.record({{Event::privacyAcknowledged, {"vell-privacy"}},
                                {Event::cleanupAccepted, {"no-such-id"}}},
                               "Agree", "1.0", std::nullopt, std::nullopt, kNow);
              }),
              VellLegalErrorCase::unavailable);
    // An empty id list is an error when recording, although isCurrent accepts one: a record
    // without documents would itself make the log count as damaged.
    EXPECT_EQ(recordsFailureOf([&] {
                  store.record({{Event::privacyAcknowledged, {"vell-privacy"}}, {Event::cleanupAccepted, {}}},
                               "Agree", "1.0", std::nullopt, std::nullopt, kNow);
              }),
              VellLegalErrorCase::invalidDocument);
    test::writeFile(fixture.resources() / "vell-privacy.txt", "Altered privacy");
    EXPECT_EQ(recordsFailureOf([&] { recordOne(store, Event::privacyAcknowledged, {"vell-privacy"}); }),
              VellLegalErrorCase::invalidDocument);
    EXPECT_EQ(test::readFile(fixture.recordsFile()), before);
}

TEST(VellLegalRecordsTest, AnEmptyEntryListRewritesTheLogAsItWas) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    // With no log yet, an empty list still creates the file, holding an empty array.
    store.record({}, "Agree", "1.0", std::nullopt, std::nullopt, kNow);
    EXPECT_EQ(test::readFile(fixture.recordsFile()), "[]");

    recordOne(store, Event::termsAccepted, {"vell-terms"});
    const std::string before = test::readFile(fixture.recordsFile());
    const auto records = store.records();
    // The later time must not show up anywhere, since there is no new record to carry it. Byte
    // equality also shows that decoding and rewriting existing records loses nothing.
    store.record({}, "Agree", "1.0", std::nullopt, std::nullopt, kNow + 5);
    EXPECT_EQ(test::readFile(fixture.recordsFile()), before);
    EXPECT_EQ(store.records(), records);
}

// An identical acceptance is neither merged nor dropped. New records go to the end, so the log
// reads in the order of the calls.
TEST(VellLegalRecordsTest, AcceptingTwiceKeepsBothRecordsInOrder) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::termsAccepted, {"vell-terms"}, std::nullopt, std::nullopt, 100);
    recordOne(store, Event::termsAccepted, {"vell-terms"}, std::nullopt, std::nullopt, 200);
    const auto records = store.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].recordedAt, 100);
    EXPECT_EQ(records[1].recordedAt, 200);
    EXPECT_EQ(records[0].documents, records[1].documents);
}

TEST(VellLegalRecordsTest, AFolderThatCannotBeCreatedIsAFileError) {
    LegalFixture fixture;
    // A regular file where the first folder belongs makes folder creation fail, whichever user
    // runs the test. That surfaces as FileError, while the yes/no query still answers false
    // without throwing.
    test::writeFile(fixture.root() / "Data", "a file where a folder belongs");
    EXPECT_THROW(recordOne(fixture.store(), Event::termsAccepted, {"vell-terms"}), FileError);
    EXPECT_FALSE(fixture.store().onboardingAccepted());
}

TEST(VellLegalRecordsTest, AFolderInASharedTemporaryFolderMustBeOurOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder owned by another account needs root";
    // The fixture lives in /tmp, which is sticky and writable by everyone.
    test::TemporaryFolder planted;
    // The test runs as root, which could write into this folder regardless of its owner. The
    // refusal must therefore come from the store's own ownership check, not from the system
    // denying access.
    ASSERT_EQ(::chown(planted.path().c_str(), 65534, 65534), 0);
    LegalFixture fixture;
    // The store is given a path several levels below the planted folder, none of which exist yet,
    // so recording has to create them inside a folder that isn't ours.
    const VellLegalStore intoPlanted(fixture.resources(), planted / "com.vell.app" / "native" / "legal");
    try {
        recordOne(intoPlanted, Event::termsAccepted, {"vell-terms"});
        ADD_FAILURE() << "recorded into a folder owned by another account";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EACCES);
        // The error must name the existing folder with the wrong owner, not the deeper folder that
        // was to be created.
        EXPECT_EQ(error.path(), planted.path());
    }
    EXPECT_FALSE(fs::exists(planted / "com.vell.app" / "native" / "legal" / "records.json"));
}

TEST(VellLegalDeliveryTest, CleanupDocumentsAreDeliveredOnlyAfterTheAgreement) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    const fs::path folder = fixture.root() / "Models" / "cleanup";
    // Without an agreement the delivery stops before it creates any folder, as the next check
    // confirms.
    EXPECT_EQ(recordsFailureOf([&] { store.deliverCleanupDocuments(folder); }), VellLegalErrorCase::unavailable);
    EXPECT_FALSE(fs::exists(fixture.root() / "Models"));

    recordOne(store, Event::cleanupAccepted, cleanupIDs());
    // Two files are seeded with old contents to show that delivery overwrites what is there
    // instead of skipping existing names.
    test::writeFile(folder / "Notice.txt", "an older notice");
    test::writeFile(folder / "gemma-terms.txt", "older terms");
    store.deliverCleanupDocuments(folder);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing. Sorting
    // is by byte value, which puts the capital N ahead of the lower-case names. The full list also
    // rules out leftover temporary files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Notice.txt", "gemma-prohibited-use.txt", "gemma-terms.txt",
                                               "vell-cleanup.txt"}));
    EXPECT_EQ(test::readFile(folder / "Notice.txt"), "Model notice.\n");
    EXPECT_EQ(test::readFile(folder / "gemma-terms.txt"), "Model terms.\n");
    // The non-ASCII characters are written as UTF-8 byte escapes, so the comparison is byte for
    // byte and doesn't depend on the encoding of the source file.
    EXPECT_EQ(test::readFile(folder / "vell-cleanup.txt"),
              "Light Cleanup agreement \xe2\x80\x94 caf\xc3\xa9.\n");
}

TEST(VellLegalDeliveryTest, AStaleAgreementOrABrokenNoticeDeliversNothing) {
    LegalFixture fixture;
    const VellLegalStore store = fixture.store();
    recordOne(store, Event::cleanupAccepted, cleanupIDs());
    const fs::path folder = fixture.root() / "Models" / "cleanup";

    // The agreement is in place here and only the notice is broken. The target folder must still
    // not appear, so the texts have to be checked before the first one is written.
    test::writeFile(fixture.resources() / "gemma-notice.txt", "Altered notice");
    EXPECT_EQ(recordsFailureOf([&] { store.deliverCleanupDocuments(folder); }), VellLegalErrorCase::invalidDocument);
    EXPECT_FALSE(fs::exists(folder));

    // Again picked by position: the entry must be one of the documents the cleanup agreement
    // covers, or the new version would not make it stale.
    FixtureDocument cleanup = test::standardDocuments()[4];
    cleanup.version = "2.0";
    fixture.replaceDocument(cleanup);
    EXPECT_FALSE(store.cleanupAccepted());
    // An agreement to an older version is reported with the same case as no agreement at all.
    EXPECT_EQ(recordsFailureOf([&] { store.deliverCleanupDocuments(folder); }), VellLegalErrorCase::unavailable);
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
} // namespace vell
