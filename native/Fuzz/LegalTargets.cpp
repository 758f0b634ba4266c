// The legal folder's manifest and the user's acceptance log, read through the legal store from
// real files in a private folder.
#include "FuzzTargets.hpp"

#include "Base/JsonDecodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/Utf8.hpp"
#include "Legal/VellLegalError.hpp"
#include "Legal/VellLegalStore.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vell::Fuzz {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTermsText = "Terms of use, for the fuzz targets only.\n";

// The legal store reads its files from `resources`; the acceptance log lives in `records`.
struct LegalFolders {
    fs::path resources;
    fs::path records;
};

LegalFolders legalFolders() {
    const fs::path base = freshFolder("legal");
    LegalFolders folders{base / "resources", base / "records"};
    fs::create_directories(folders.resources);
    writeBytes(folders.resources / "Terms.txt", kTermsText);
    return folders;
}

// A manifest that makes the terms document current, for appending to a log.
std::string termsManifest() {
    return R"({"schemaVersion":1,"releaseApproved":true,"documents":[{"id":"vell-terms","title":"Terms",)"
           R"("version":"1","effectiveDate":"today","filename":"Terms.txt","sha256":")" +
           VellLegalStore::hash(kTermsText) + R"(","approved":true}]})";
}

// manifest.json: the store's manifest is the decoded file when that has schema 1 and unique ids,
// and is otherwise refused as unavailable. Every copy it then hands out is a bare file of the
// folder whose bytes match the manifest's digest and are non-empty UTF-8.
void legalManifest(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = bytes(data, size);
    std::optional<VellLegalManifest> decoded;
    try {
        decoded = VellLegalManifest::decode(input);
    } catch (const JsonDecodingError&) {
    }
    if (decoded)
        for (const VellLegalDocument& document : decoded->documents) {
            const nlohmann::json encoded = document.encode();
            VELL_FUZZ_CHECK(VellLegalDocument::decode(JsonObjectReader(encoded)) == document);
        }

    static const LegalFolders folders = legalFolders();
    writeBytes(folders.resources / "manifest.json", input);
    const VellLegalStore store(folders.resources, folders.records);
    VellLegalManifest manifest;
    try {
        manifest = store.manifest();
    } catch (const VellLegalError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == VellLegalErrorCase::unavailable);
        if (decoded) {
            std::set<std::string> ids;
            for (const VellLegalDocument& document : decoded->documents)
                ids.insert(document.id);
            VELL_FUZZ_CHECK(decoded->schemaVersion != 1 || ids.size() != decoded->documents.size());
        }
        return;
    }
    VELL_FUZZ_CHECK(decoded && manifest == *decoded && manifest.schemaVersion == 1);

    std::vector<std::string> ids;
    for (const VellLegalDocument& document : manifest.documents)
        ids.push_back(document.id);
    ids.push_back("vell-terms");
    for (const std::string& id : ids) {
        std::vector<VellLegalCopy> copies;
        try {
            copies = store.copies({id});
        } catch (const VellLegalError& error) {
            VELL_FUZZ_CHECK(error.errorCase() != VellLegalErrorCase::recordUnavailable);
            continue;
        }
        VELL_FUZZ_CHECK(copies.size() == 1);
        const VellLegalCopy& copy = copies.front();
        VELL_FUZZ_CHECK(copy.document.id == id && copy.document.approved);
        VELL_FUZZ_CHECK(fs::path(copy.document.filename).filename() == copy.document.filename);
        VELL_FUZZ_CHECK(readBytes(folders.resources / copy.document.filename) == copy.text);
        VELL_FUZZ_CHECK(VellLegalStore::hash(copy.text) == copy.document.sha256);
        VELL_FUZZ_CHECK(!copy.text.empty() && isValidUtf8(copy.text));
    }
}

// records.json: what decodes encodes to a log that decodes to the same records, stably. The
// store reads the log or refuses it as unavailable records, and appending to a log it reads
// keeps every earlier record as it was.
void legalRecords(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = bytes(data, size);
    std::optional<std::vector<VellLegalRecord>> decoded;
    try {
        decoded = VellLegalRecord::decodeLog(input);
    } catch (const JsonDecodingError&) {
    }
    if (decoded) {
        const std::string text = VellLegalRecord::encodeLog(*decoded);
        VELL_FUZZ_CHECK(isValidUtf8(text));
        const std::vector<VellLegalRecord> again = VellLegalRecord::decodeLog(text);
        VELL_FUZZ_CHECK(again == *decoded);
        VELL_FUZZ_CHECK(VellLegalRecord::encodeLog(again) == text);
    }

    static const LegalFolders folders = [] {
        LegalFolders made = legalFolders();
        writeBytes(made.resources / "manifest.json", termsManifest());
        fs::create_directories(made.records);
        return made;
    }();
    writeBytes(folders.records / "records.json", input);
    const VellLegalStore store(folders.resources, folders.records);
    std::vector<VellLegalRecord> log;
    try {
        log = store.records();
    } catch (const VellLegalError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == VellLegalErrorCase::recordUnavailable);
        return;
    }
    VELL_FUZZ_CHECK(decoded && log == *decoded);
    for (const VellLegalRecord& record : log) {
        VELL_FUZZ_CHECK(record.schemaVersion == 1 && !record.documents.empty());
        for (const VellLegalCopy& copy : record.documents)
            VELL_FUZZ_CHECK(VellLegalStore::hash(copy.text) == copy.document.sha256);
    }

    store.record({{VellLegalRecord::Event::termsAccepted, {"vell-terms"}}}, "fuzz", "1.0", std::nullopt,
                 std::nullopt, 7.5e8);
    const std::vector<VellLegalRecord> after = store.records();
    VELL_FUZZ_CHECK(after.size() == log.size() + 1);
    VELL_FUZZ_CHECK(std::equal(log.begin(), log.end(), after.begin()));
    VELL_FUZZ_CHECK(store.isCurrent(VellLegalRecord::Event::termsAccepted, {"vell-terms"}));
}

} // namespace

std::vector<Target> legalTargets() {
    return {
        {"legal-manifest", legalManifest},
        {"legal-records", legalRecords},
    };
}

} // namespace vell::Fuzz
