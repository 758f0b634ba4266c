/*
 * Tests how the legal store reads its manifest, hands out verified document copies and reports
 * failures. Most tests write a fixture folder, damage one thing in it, and compare the error case
 * that the store throws. Two outcomes are kept apart: unavailable for a manifest or entry that
 * cannot be used, and invalidDocument for a file name or content that fails verification. Because
 * the fixture starts with a complete valid set, tests about missing files must clear that set
 * before writing their own.
 */
#include "LegalTestSupport.hpp"

#include "Legal/VellLegalError.hpp"
#include "Legal/VellLegalStore.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using test::FixtureDocument;
using test::LegalFixture;

// Turns the expected exception into a value that can be compared. An exception of another type
// passes through and fails the test in GoogleTest.
VellLegalErrorCase failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const VellLegalError& error) {
        return error.errorCase();
    }
    // Something must be returned after the failure is logged; no test here expects
    // recordUnavailable, so the caller's comparison fails too.
    ADD_FAILURE() << "expected a VellLegalError";
    return VellLegalErrorCase::recordUnavailable;
}

// EXPECT_STREQ compares the characters, not the pointers that what() returns. The last two checks
// compare separately created errors, so equality has to rest on their content.
TEST(VellLegalErrorTest, MessagesNameTheProductAndItsSupportAddress) {
    EXPECT_STREQ(
        VellLegalError::unavailable().what(),
        "The approved legal documents are not available in this build. Contact support@quendle.app.");
    EXPECT_STREQ(VellLegalError::invalidDocument().what(),
                 "A legal document could not be verified. Reinstall Quendle or contact support@quendle.app.");
    EXPECT_STREQ(
        VellLegalError::recordUnavailable().what(),
        "Quendle could not read or save your legal record. Your models and history have not been changed.");
    EXPECT_EQ(VellLegalError::unavailable(), VellLegalError::unavailable());
    EXPECT_FALSE(VellLegalError::unavailable() == VellLegalError::invalidDocument());
}

// The first two digests are fixed SHA-256 values, which pins the function independently of the
// test's own helper.
TEST(VellLegalStoreHashTest, IsLowerCaseHexadecimalSha256) {
    EXPECT_EQ(VellLegalStore::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(VellLegalStore::hash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    const std::string binary("\x00\xff\x80", 3);
    EXPECT_EQ(VellLegalStore::hash(binary), test::sha256Hex(binary));
}

// Covers both forms of the optional url: entry 0 has one, and entry 1 must yield nullopt and write
// no key at all.
TEST(VellLegalManifestTest, DecodesEveryFieldAndLeavesAnAbsentUrlOut) {
    LegalFixture fixture;
    const VellLegalManifest manifest = fixture.store().manifest();
    EXPECT_EQ(manifest.schemaVersion, 1);
    EXPECT_TRUE(manifest.releaseApproved);
    ASSERT_EQ(manifest.documents.size(), test::standardDocuments().size());

    const VellLegalDocument& terms = manifest.documents[0];
    EXPECT_EQ(terms.id, "vell-terms");
    EXPECT_EQ(terms.title, "Title of vell-terms");
    EXPECT_EQ(terms.version, "1.0");
    EXPECT_EQ(terms.effectiveDate, "1 March 2025");
    EXPECT_EQ(terms.filename, "vell-terms.txt");
    EXPECT_EQ(terms.sha256, test::sha256Hex("Terms of use.\nUse it well.\n"));
    EXPECT_EQ(terms.url, "https://quendle.app/terms");
    EXPECT_TRUE(terms.approved);

    const VellLegalDocument& privacy = manifest.documents[1];
    EXPECT_EQ(privacy.url, std::nullopt);
    EXPECT_FALSE(privacy.encode().contains("url"));
    // Written in the order of the manifest's keys, url before approved.
    std::vector<std::string> keys;
    // The plain json type would sort the keys by name and hide their order. The named variable
    // also keeps the object alive, since items() refers to it during the loop.
    const nlohmann::ordered_json encoded = terms.encode();
    for (const auto& item : encoded.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "version", "effectiveDate", "filename", "sha256",
                                              "url", "approved"}));
}

// A null url must decode like an absent one, and extra keys at both levels must not make the
// manifest unusable.
TEST(VellLegalManifestTest, NullUrlAndUnknownKeysAreAccepted) {
    LegalFixture fixture;
    nlohmann::ordered_json document = LegalFixture::documentJson({.id = "vell-terms", .text = "x"});
    document["url"] = nullptr;
    document["reviewer"] = "someone";
    test::writeFile(fixture.resources() / "vell-terms.txt", "x");
    // releaseApproved is false here to show that the flag is decoded and does not by itself make
    // manifest() fail.
    fixture.writeManifestText(nlohmann::ordered_json{
        {"schemaVersion", 1},
        {"releaseApproved", false},
        {"documents", {document}},
        {"extra", 3}}.dump());
    const VellLegalManifest manifest = fixture.store().manifest();
    EXPECT_FALSE(manifest.releaseApproved);
    ASSERT_EQ(manifest.documents.size(), 1u);
    EXPECT_EQ(manifest.documents[0].url, std::nullopt);
}

// Each case starts from a valid manifest with one defect, or has no parseable manifest. The same
// error is expected whether a caller asks for the manifest, for no documents or for one document.
TEST(VellLegalManifestTest, AnUnusableManifestFailsEveryCallWithUnavailable) {
    const nlohmann::ordered_json good = LegalFixture::documentJson({.id = "vell-terms", .text = "Terms"});
    // A discarded value means "erase the key". Null cannot serve for that, because a null value is
    // a case of its own: with removed, "documents" disappears; with nullptr it stays as null.
    auto manifestWith = [&](const std::string& key, const nlohmann::ordered_json& value) {
        nlohmann::ordered_json manifest = {
            {"schemaVersion", 1}, {"releaseApproved", true}, {"documents", {good}}};
        if (value.is_discarded())
            manifest.erase(key);
        else
            manifest[key] = value;
        return manifest.dump();
    };
    // Works like manifestWith one level down, changing a key of the single document while the top
    // level stays valid.
    auto documentWith = [&](const std::string& key, const nlohmann::ordered_json& value) {
        nlohmann::ordered_json document = good;
        if (value.is_discarded())
            document.erase(key);
        else
            document[key] = value;
        return nlohmann::ordered_json{
            {"schemaVersion", 1}, {"releaseApproved", true}, {"documents", {document}}}
            .dump();
    };
    const nlohmann::ordered_json removed = nlohmann::ordered_json::value_t::discarded;
    const struct {
        const char* name;
        std::optional<std::string> text; // nullopt: no manifest file at all
    } cases[] = {
        {"missing file", std::nullopt},
        {"malformed JSON", "{\"schemaVersion\": 1,"},
        {"not an object", "[]"},
        {"schema version 2", manifestWith("schemaVersion", 2)},
        {"schema version as text", manifestWith("schemaVersion", "1")},
        {"schema version true", manifestWith("schemaVersion", true)},
        {"no releaseApproved", manifestWith("releaseApproved", removed)},
        {"releaseApproved as number", manifestWith("releaseApproved", 1)},
        {"no documents", manifestWith("documents", removed)},
        {"documents null", manifestWith("documents", nullptr)},
        {"document without sha256", documentWith("sha256", removed)},
        {"document with null title", documentWith("title", nullptr)},
        {"approved as number", documentWith("approved", 1)},
        {"url as number", documentWith("url", 7)},
        {"duplicate ids",
         nlohmann::ordered_json{{"schemaVersion", 1}, {"releaseApproved", true}, {"documents", {good, good}}}
             .dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegalFixture fixture;
        // The file matches the digest in the good entry, so a failure can only come from the
        // manifest.
        test::writeFile(fixture.resources() / "vell-terms.txt", "Terms");
        // The fixture's constructor has already written a valid manifest, so the missing-file case
        // has to delete it.
        if (c.text)
            fixture.writeManifestText(*c.text);
        else
            std::filesystem::remove(fixture.resources() / "manifest.json");
        // The store is built outside the checks, so the error must come from the calls and not
        // from the constructor.
        const VellLegalStore store = fixture.store();
        EXPECT_EQ(failureOf([&] { store.manifest(); }), VellLegalErrorCase::unavailable);
        // An empty request has no document to verify, yet it must still load the manifest and
        // fail.
        EXPECT_EQ(failureOf([&] { store.copies({}); }), VellLegalErrorCase::unavailable);
        EXPECT_EQ(failureOf([&] { store.copies({"vell-terms"}); }), VellLegalErrorCase::unavailable);
    }
}

// The second entry has its own file and a matching digest, and the requested id is unique. The
// failure therefore has to come from a check over the whole list, not from the lookup of the
// requested id.
TEST(VellLegalManifestTest, DuplicateIdsFailEvenWhenOtherIdsAreRequested) {
    LegalFixture fixture;
    std::vector<FixtureDocument> documents = test::standardDocuments();
    documents.push_back({.id = "vell-terms", .text = "Another terms text", .filename = "other.txt"});
    fixture.writeManifest(documents);
    EXPECT_EQ(failureOf([&] { fixture.store().copies({"vell-privacy"}); }), VellLegalErrorCase::unavailable);
}

// Something exists at the path but cannot be read as a file; this must give the same error as a
// missing manifest.
TEST(VellLegalManifestTest, AManifestFolderInPlaceOfTheFileIsUnavailable) {
    LegalFixture fixture;
    std::filesystem::remove(fixture.resources() / "manifest.json");
    std::filesystem::create_directory(fixture.resources() / "manifest.json");
    EXPECT_EQ(failureOf([&] { fixture.store().manifest(); }), VellLegalErrorCase::unavailable);
}

// No documents is a valid state, unlike a missing or null list. An id that is not listed gives
// unavailable, not invalidDocument.
TEST(VellLegalCopiesTest, AnEmptyDocumentListIsValid) {
    LegalFixture fixture;
    fixture.writeManifest({});
    EXPECT_TRUE(fixture.store().manifest().documents.empty());
    EXPECT_TRUE(fixture.store().copies({}).empty());
    EXPECT_EQ(failureOf([&] { fixture.store().copies({"vell-terms"}); }), VellLegalErrorCase::unavailable);
}

// One id is requested twice to show that results follow the request: neither manifest order nor
// removal of duplicates applies. The unapproved release flag must not stop the copies.
TEST(VellLegalCopiesTest, CopiesCarryTheManifestEntryAndTheFullTextInRequestOrder) {
    LegalFixture fixture;
    fixture.writeManifest(test::standardDocuments(), 1, /*releaseApproved=*/false);
    const auto copies = fixture.store().copies({"vell-cleanup", "vell-terms", "vell-cleanup"});
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].document.id, "vell-cleanup");
    EXPECT_EQ(copies[0].text, "Light Cleanup agreement \xe2\x80\x94 caf\xc3\xa9.\n");
    EXPECT_EQ(copies[1].document.id, "vell-terms");
    EXPECT_EQ(copies[1].text, "Terms of use.\nUse it well.\n");
    EXPECT_EQ(copies[2], copies[0]);
    // Entry 0 of the manifest is the terms document, although it was requested second.
    EXPECT_EQ(copies[1].document, fixture.store().manifest().documents[0]);
}

TEST(VellLegalCopiesTest, DocumentsNotApprovedOrIncompletelyDescribedAreUnavailableWithoutReadingTheFile) {
    const struct {
        const char* name;
        FixtureDocument document;
    } cases[] = {
        {"not approved, file intact", {.id = "vell-terms", .text = "Terms", .approved = false}},
        // No file is written: opening one would give invalidDocument instead.
        {"empty version", {.id = "vell-terms", .text = "Terms", .version = "", .writeText = false}},
        {"empty effective date",
         {.id = "vell-terms", .text = "Terms", .effectiveDate = "", .writeText = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegalFixture fixture;
        // The constructor wrote a standard vell-terms.txt; clearing the folder makes writeText =
        // false really mean that no file exists. writeManifest creates the folder again.
        std::filesystem::remove_all(fixture.resources());
        fixture.writeManifest({c.document, {.id = "vell-privacy", .text = "Privacy"}});
        EXPECT_EQ(failureOf([&] { fixture.store().copies({"vell-terms"}); }),
                  VellLegalErrorCase::unavailable);
        // An unusable entry blocks just itself; its neighbour in the same manifest is still
        // served.
        EXPECT_EQ(fixture.store().copies({"vell-privacy"}).size(), 1u);
    }
}

// The digest of the text is right for the names that reach a file, so a refusal must come from the
// name. "sub/", ".." and the empty name lead to folders instead.
TEST(VellLegalCopiesTest, FileNamesThatAreNotBareAreRefusedEvenWhenTheyWouldMatch) {
    LegalFixture fixture;
    const std::string text = "Terms";
    // Files that these names would reach, all with the right digest.
    test::writeFile(fixture.resources() / "sub" / "terms.txt", text);
    // Lies one level above the Resources folder's contents, outside the store's folder, and is
    // reached by its absolute path.
    test::writeFile(fixture.root() / "outside.txt", text);
    const std::string absolute = (fixture.root() / "outside.txt").string();
    for (const std::string& name : {absolute, std::string("sub/terms.txt"), std::string("sub/"),
                                    std::string("../outside.txt"), std::string(""), std::string("..")}) {
        SCOPED_TRACE(name);
        // writeText must be false for "..": it has no slash, so writeManifest would otherwise try
        // to write to a folder and throw.
        fixture.writeManifest({{.id = "vell-terms", .text = text, .filename = name, .writeText = false}});
        EXPECT_EQ(failureOf([&] { fixture.store().copies({"vell-terms"}); }),
                  VellLegalErrorCase::invalidDocument);
    }
}

// Each manifest entry is approved and complete, so the lookup succeeds and the failure has to come
// from the file. An empty or badly encoded text is refused even though its digest matches.
TEST(VellLegalCopiesTest, FilesThatDoNotVerifyAreInvalidDocuments) {
    const struct {
        const char* name;
        FixtureDocument document;
        // Runs after the manifest is written, so it can change the disk without changing the
        // recorded digest.
        std::function<void(const std::filesystem::path&)> afterwards;
    } cases[] = {
        {"missing file", {.id = "vell-terms", .text = "Terms", .writeText = false}, {}},
        {"folder in place of the file",
         {.id = "vell-terms", .text = "Terms", .writeText = false},
         [](const std::filesystem::path& file) { std::filesystem::create_directories(file); }},
        {"altered after the manifest",
         {.id = "vell-terms", .text = "Terms"},
         [](const std::filesystem::path& file) { test::writeFile(file, "Terms."); }},
        {"digest in upper case",
         {.id = "vell-terms",
          .text = "Terms",
          .sha256 =
              [] {
                  // The digits are the same and only their case differs, so this case shows that
                  // the digest comparison is exact. The cast keeps toupper's argument in its valid
                  // range.
                  std::string digest = test::sha256Hex("Terms");
                  for (char& c : digest)
                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return digest;
              }()},
         {}},
        {"empty file with its digest", {.id = "vell-terms", .text = ""}, {}},
        {"not UTF-8, digest matching", {.id = "vell-terms", .text = "caf\xe9"}, {}},
        {"truncated UTF-8 sequence", {.id = "vell-terms", .text = "caf\xc3"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegalFixture fixture;
        // Without this, the standard terms file would remain: "missing file" would test a wrong
        // digest, and the folder case could not create its folder.
        std::filesystem::remove_all(fixture.resources());
        fixture.writeManifest({c.document});
        // Cases without a change hold an empty function, and calling one would throw
        // bad_function_call.
        if (c.afterwards) c.afterwards(fixture.resources() / c.document.file());
        EXPECT_EQ(failureOf([&] { fixture.store().copies({"vell-terms"}); }),
                  VellLegalErrorCase::invalidDocument);
    }
}

// "hidden" fails with unavailable and "altered" with invalidDocument, so the error tells which id
// was reached first.
TEST(VellLegalCopiesTest, TheFirstFailingIdDecidesAndNothingPartialIsReturned) {
    LegalFixture fixture;
    std::vector<FixtureDocument> documents = test::standardDocuments();
    documents.push_back({.id = "hidden", .text = "Hidden", .approved = false});
    documents.push_back({.id = "altered", .text = "Altered"});
    fixture.writeManifest(documents);
    // Overwrites the file after its digest was recorded, so the entry stays approved while its
    // content no longer matches.
    test::writeFile(fixture.resources() / "altered.txt", "Altered!");
    const VellLegalStore store = fixture.store();
    // Swapping the last two ids in the next check swaps the error. The valid first id does not
    // lead to a partial result in either.
    EXPECT_EQ(failureOf([&] {
                  store.copies({"vell-terms", "hidden", "altered"});
              }),
              VellLegalErrorCase::unavailable);
    EXPECT_EQ(failureOf([&] {
                  store.copies({"vell-terms", "altered", "hidden"});
              }),
              VellLegalErrorCase::invalidDocument);
    EXPECT_EQ(failureOf([&] {
                  store.copies({"vell-terms", "no-such-id"});
              }),
              VellLegalErrorCase::unavailable);
}

// first is kept from the original files and compared with copies from new stores, after checking
// that an unchanged read is equal.
TEST(VellLegalCopiesTest, CopiesAreEqualUntilAnyFieldOrTheTextChanges) {
    LegalFixture fixture;
    const VellLegalCopy first = fixture.store().copies({"vell-terms"})[0];
    EXPECT_EQ(fixture.store().copies({"vell-terms"})[0], first);

    const FixtureDocument terms = test::standardDocuments()[0];
    // Six copies of the terms, each given one difference. The text change also changes the digest,
    // because the fixture derives it from the text; the new filename gets its own file.
    std::vector<FixtureDocument> changes(6, terms);
    changes[0].url = "https://quendle.app/terms-2";
    changes[1].url = std::nullopt;
    changes[2].version = "1.1";
    changes[3].effectiveDate = "2 March 2025";
    changes[4].text = "Terms of use.\nUse it very well.\n";
    changes[5].filename = "terms-renamed.txt";
    for (const FixtureDocument& changed : changes) {
        // Each round begins from the standard set, so an inequality is due to this change and not
        // to an earlier one.
        fixture.replaceDocument(changed);
        EXPECT_NE(fixture.store().copies({"vell-terms"})[0], first);
    }
    // The title comes from the manifest only.
    fixture.replaceDocument(terms);
    // documentJson derives the title from the id, so a different title can only be made by editing
    // the written manifest. The digest and file stay valid.
    auto manifest = nlohmann::ordered_json::parse(test::readFile(fixture.resources() / "manifest.json"));
    manifest["documents"][0]["title"] = "Renamed terms";
    fixture.writeManifestText(manifest.dump());
    const VellLegalCopy retitled = fixture.store().copies({"vell-terms"})[0];
    EXPECT_EQ(retitled.document.title, "Renamed terms");
    EXPECT_NE(retitled, first);
}

// The two documents cover a copy with a url and one without.
TEST(VellLegalCopiesTest, ACopyRoundTripsThroughItsJsonForm) {
    LegalFixture fixture;
    for (const VellLegalCopy& copy : fixture.store().copies({"vell-terms", "vell-privacy"})) {
        // Going through dump and parse tests the written text, not just the object in memory.
        const nlohmann::json value = nlohmann::json::parse(copy.encode().dump());
        EXPECT_EQ(VellLegalCopy::decode(JsonObjectReader(value)), copy);
        // The pointer looks inside the nested document. A url written as null would count as
        // present, so an unset one must be left out.
        EXPECT_EQ(value.contains("/document/url"_json_pointer), copy.document.url.has_value());
    }
}

} // namespace
} // namespace vell
