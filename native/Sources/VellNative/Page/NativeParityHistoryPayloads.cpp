/*
 * Turns dictation records, statistics and recovery notices into the JSON the page reads.
 * historyPayload awaits the records from the store, and listPayload merges them with the waiting
 * ones, filters them, cuts out one page and adds icons; historyInsightsPayload awaits the insights
 * and leaves the reshaping to historyInsightsBridge. Icons come through an IconResolver, which
 * maps an application name to a data URL or to none; where a caller passes an empty one, a default
 * from iconResolver takes its place. The last functions derive a display name from the user's
 * password entry.
 */
#include "Page/NativeParityHistoryPayloads.hpp"

#include "ApplicationIcon/ApplicationIconLookup.hpp"
#include "Base/Base64.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/UnicodeText.hpp"
#include "Store/HistoryExport.hpp"
#include "Store/HistoryStatistics.hpp"
#include "Store/VellDataStore.hpp"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace vell {

namespace {

using json = nlohmann::json;

bool isAscii(std::string_view text) noexcept {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the test.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) noexcept {
    // Changes A to Z alone, whatever the C locale says, so bytes of multi-byte characters stay
    // whole.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "Contains", ignoring letter case by the user's locale (Turkic dotted and dotless i in Turkish
// and Azerbaijani) while accents still count; canonically equivalent spellings match.
class ContainsMatcher {
  public:
    // The needle is prepared once here, since matches() runs for record after record.
    explicit ContainsMatcher(std::string_view needle) {
        const std::string_view language = icu::Locale::getDefault().getLanguage();
        turkic_ = language == "tr" || language == "az";
        // Turkic languages are kept off the fast path because there "I" is the capital of dotless
        // i, which is not ASCII.
        asciiFast_ = !turkic_ && isAscii(needle);
        if (asciiFast_) {
            asciiNeedle_.reserve(needle.size());
            for (const char c : needle)
                asciiNeedle_.push_back(asciiLower(c));
        }
        // Filled even when the fast path is available, because a haystack with other characters
        // still needs it.
        foldedNeedle_ = fold(UnicodeText::fromUtf8(needle));
    }

    bool matches(std::string_view haystack) const {
        // Plain ASCII on both sides folds by ASCII rules alone; the common case stays cheap.
        if (asciiFast_ && isAscii(haystack)) {
            // Only the haystack's character is lowered in the comparison; the needle was lowered
            // in the constructor.
            const auto found =
                std::search(haystack.begin(), haystack.end(), asciiNeedle_.begin(), asciiNeedle_.end(),
                            [](char a, char b) { return asciiLower(a) == b; });
            // In an empty haystack the search for an empty needle answers the end, which would
            // otherwise read as no match.
            return found != haystack.end() || asciiNeedle_.empty();
        }
        return fold(UnicodeText::fromUtf8(haystack)).indexOf(foldedNeedle_) >= 0;
    }

  private:
    icu::UnicodeString fold(const icu::UnicodeString& text) const {
        // Composing first lets "E" plus a combining acute and the single character "É" fold alike.
        // Folding can leave text that is no longer composed, hence the second pass. A plain "e"
        // still differs from "é".
        icu::UnicodeString folded = UnicodeText::nfc(text);
        folded.foldCase(turkic_ ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
        return UnicodeText::nfc(folded);
    }

    bool turkic_ = false;
    bool asciiFast_ = false;
    // Stays empty unless asciiFast_ is set.
    std::string asciiNeedle_;
    icu::UnicodeString foldedNeedle_;
};

std::optional<std::string> dataURL(const std::optional<std::vector<std::uint8_t>>& png) {
    if (!png) return std::nullopt;
    std::string url = "data:image/png;base64,";
    Base64::appendEncoded(url, *png);
    return url;
}

NativeParityHistoryPayloads::IconResolver orDefault(NativeParityHistoryPayloads::IconResolver resolver) {
    return resolver ? std::move(resolver) : NativeParityHistoryPayloads::iconResolver();
}

// Encodes with the record's own encoder and reads the text back, as the page will.
json reparsed(const nlohmann::ordered_json& encoded) {
    json parsed = parseJson(writeJson(encoded));
    // Anything but an object becomes {}, so callers can look up and add keys without checking the
    // type.
    return parsed.is_object() ? std::move(parsed) : json::object();
}

json payloadOptionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

json NativeParityHistoryPayloads::listPayload(const std::vector<TranscriptRecord>& records,
                                              const ListQuery& query, const IconResolver& resolver,
                                              const std::vector<TranscriptRecord>& waiting) {
    // A waiting entry the store holds already (a save that ended after its time limit) is saved.
    std::vector<const TranscriptRecord*> unsaved;
    for (const TranscriptRecord& record : waiting)
        if (std::none_of(records.begin(), records.end(),
                         [&](const TranscriptRecord& stored) { return stored.id() == record.id(); }))
            unsaved.push_back(&record);
    // These pointers lead into `records` and `waiting`, so neither vector may change while the
    // list is built.
    std::vector<const TranscriptRecord*> all;
    all.reserve(records.size() + unsaved.size());
    for (const TranscriptRecord& record : records)
        all.push_back(&record);
    // Without unsaved entries the store's own order is kept. Otherwise the merged list is sorted
    // newest first, and the stable sort leaves a stored entry ahead of a waiting one with the same
    // time.
    if (!unsaved.empty()) {
        all.insert(all.end(), unsaved.begin(), unsaved.end());
        std::stable_sort(all.begin(), all.end(), [](const TranscriptRecord* a, const TranscriptRecord* b) {
            return a->createdAt() > b->createdAt();
        });
    }
    // An empty filter makes no matcher and lets each record pass; when both are set, a record must
    // match both.
    std::optional<ContainsMatcher> text, application;
    if (!query.text.empty()) text.emplace(query.text);
    if (!query.application.empty()) application.emplace(query.application);
    std::vector<const TranscriptRecord*> kept;
    kept.reserve(all.size());
    for (const TranscriptRecord* record : all) {
        if (text && !text->matches(record->text())) continue;
        // Compares with the same derived name that the row shows, not with the raw value in the
        // record.
        if (application && !application->matches(HistoryStatistics::applicationName(record->application())))
            continue;
        kept.push_back(record);
    }
    json rows = json::array();
    // Counts all matches before the page is cut, so it can exceed the number of items returned.
    const auto total = static_cast<std::int64_t>(kept.size());
    // With offset 20, limit 10 and 25 matches, this gives rows 20 to 24. Subtracting the offset
    // avoids the overflow that offset + limit could cause. The offset must not be negative,
    // because the index is used as an unsigned position below.
    for (std::int64_t index = query.offset; index < total && index - query.offset < query.limit; ++index) {
        const TranscriptRecord* record = kept[static_cast<std::size_t>(index)];
        // Compares addresses, not contents: `kept` and `unsaved` hold the same pointers.
        const bool waits = std::find(unsaved.begin(), unsaved.end(), record) != unsaved.end();
        rows.push_back(waits ? unsavedItemPayload(*record) : historyItemPayload(*record));
    }
    // Icons are added after the cut, so they are looked up for this page's rows and not for all
    // matches.
    return json{{"items", historyRowsWithIcons(std::move(rows), resolver)}, {"total", total}};
}

// The parameters are taken by value because the coroutine still uses them after it suspends;
// references to a caller's temporaries could dangle by then.
Task<json> NativeParityHistoryPayloads::historyPayload(std::shared_ptr<VellDataStore> store,
                                                       std::vector<QueryItem> items, IconResolver resolver,
                                                       std::vector<TranscriptRecord> waiting) {
    const ListQuery query = ListQuery::parse(items);
    const std::vector<TranscriptRecord> records = co_await store->history();
    json payload = listPayload(records, query, orDefault(std::move(resolver)), waiting);
    // Several notices are joined with single spaces into one text, and the key is left out when
    // there are none.
    std::string notice;
    for (const HistoryRecoveryNotice& recovery : store->takeHistoryRecoveryNotices())
        notice += (notice.empty() ? "" : " ") + historyNoticeText(recovery);
    if (!notice.empty()) payload["notice"] = std::move(notice);
    co_return payload;
}

std::string NativeParityHistoryPayloads::historyNoticeText(const HistoryRecoveryNotice& notice) {
    const std::string file = notice.damagedFile.filename().string();
    const std::string kept = notice.keptAs.filename().string();
    // The folder named to the user is the one that holds the kept copy, not the one of the damaged
    // file.
    const std::string folder = notice.keptAs.parent_path().string();
    const std::string where = " in Quendle's data folder (" + folder + ").";
    switch (notice.kind) {
    case HistoryRecoveryNotice::Kind::restoredFromBackup:
        return "Quendle could not read your history file " + file +
               ", so it restored History from its backup. The last dictation or edit saved before "
               "that may be missing. The unreadable file was kept as " +
               kept + where;
    case HistoryRecoveryNotice::Kind::startedEmpty: {
        std::string text = "Quendle could not read your history file " + file +
                           " and had no usable backup of it, so History starts again empty. The "
                           "unreadable file was kept as " +
                           kept + where;
        // The backup is mentioned only if it too was set aside, which is why the text is built in
        // two steps.
        if (notice.backupKeptAs)
            text += " Its unreadable backup was kept as " + notice.backupKeptAs->filename().string() + ".";
        return text;
    }
    case HistoryRecoveryNotice::Kind::pruningDropped:
        return "Quendle could not read " + file +
               ", the record of an unfinished change to History, so that change was not made: "
               "entries it was removing may still be listed. The unreadable file was kept as " +
               kept + where;
    }
    // Reached only by a kind that the switch does not list.
    return {};
}

json NativeParityHistoryPayloads::historyItemPayload(const TranscriptRecord& record) {
    // An unset language reads as "en", and an unset formatted text falls back to the record's
    // text, while grammar_model and device stay present as null. total_ms is processing time and
    // leaves out duration_ms: 400 + 20 + 80 gives 500. The engine, the sample rate and the two
    // false flags are constants, not read from the record.
    return json{
        {"id", record.id().string()},
        {"timestamp", HistoryExport::dateText(record.createdAt())},
        {"application", HistoryStatistics::applicationName(record.application())},
        {"language", record.language().value_or("en")},
        {"transcript", record.text()},
        {"raw_transcript", record.rawText()},
        {"formatted_transcript", record.formattedText().value_or(record.text())},
        {"duration_ms", record.durationMilliseconds()},
        {"model", record.qualityID()},
        {"transcribe_ms", record.transcriptionMilliseconds()},
        {"vocabulary_ms", record.vocabularyMilliseconds()},
        {"vocabulary_correction", std::string(rawValue(record.vocabularyCorrection()))},
        {"grammar_ms", record.grammarMilliseconds()},
        {"replacement_applied", record.replacementApplied()},
        {"total_ms",
         record.transcriptionMilliseconds() + record.vocabularyMilliseconds() + record.grammarMilliseconds()},
        {"engine", "native"},
        {"grammar_model", payloadOptionalText(record.grammarModelID())},
        {"correction", std::string(rawValue(record.correction()))},
        {"manually_edited", record.wasManuallyEdited()},
        {"device", payloadOptionalText(record.deviceName())},
        {"sample_rate", 48000},
        {"noise_suppression", false},
        {"silence_detection", false},
    };
}

json NativeParityHistoryPayloads::unsavedItemPayload(const TranscriptRecord& record) {
    json item = historyItemPayload(record);
    // Saved rows have no such key at all, rather than false.
    item["unsaved"] = true;
    return item;
}

json NativeParityHistoryPayloads::historyRowsWithIcons(json rows, const IconResolver& resolver) {
    if (!rows.is_array()) return rows;
    const IconResolver resolve = resolver ? resolver : iconResolver();
    // Remembers misses as well as icons: 50 rows from 3 applications cost 3 lookups, even if one
    // of them has no icon.
    std::unordered_map<std::string, std::optional<std::string>> icons;
    for (json& row : rows) {
        if (!row.is_object()) continue;
        const auto application = row.find("application");
        if (application == row.end() || !application->is_string()) continue;
        const std::string name = application->get<std::string>();
        auto found = icons.find(name);
        if (found == icons.end()) found = icons.emplace(name, resolve(name)).first;
        // A row whose application has no icon stays without the key.
        if (found->second) row["application_icon"] = *found->second;
    }
    return rows;
}

std::optional<std::string> NativeParityHistoryPayloads::historyApplicationIcon(const std::string& name) {
    // The lookup lives for this one call. For several names, a function from iconResolver keeps
    // one lookup across them.
    ApplicationIconLookup lookup;
    return dataURL(lookup.pngIcon(name));
}

NativeParityHistoryPayloads::IconResolver NativeParityHistoryPayloads::iconResolver() {
    // Copies of the returned function share this lookup, which lives until the last copy is gone.
    auto lookup = std::make_shared<ApplicationIconLookup>();
    return [lookup](const std::string& name) { return dataURL(lookup->pngIcon(name)); };
}

json NativeParityHistoryPayloads::historyApplicationIcons(const std::vector<std::string>& names,
                                                          IconResolver resolver) {
    json icons = json::object();
    std::unordered_set<std::string> seen;
    // Caps the names examined, not the icons found: skipped and repeated names use up places too.
    const std::size_t count = std::min(names.size(), maximumIconNames);
    for (std::size_t index = 0; index < count; ++index) {
        const std::string& name = names[index];
        // A slash could turn the name into a path, so such a name does not reach the resolver.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        // Counts characters as a reader sees them, so a letter with a combining accent is one.
        if (UnicodeText::graphemeCount(name) > maximumIconNameCharacters) continue;
        if (!seen.insert(name).second) continue;
        if (!resolver) resolver = iconResolver(); // made only once a name needs it
        // A name without an icon is left out of the answer instead of being set to null.
        if (std::optional<std::string> icon = resolver(name)) icons[name] = std::move(*icon);
    }
    return json{{"icons", std::move(icons)}};
}

json NativeParityHistoryPayloads::encodedHistoryPayload(const HistorySummary& summary) {
    return reparsed(summary.encode().value());
}

json NativeParityHistoryPayloads::historyInsightsBridge(const HistoryInsights& insights,
                                                        IconResolver resolver) {
    json payload = reparsed(insights.encode().value());
    // Makes the key present in the result even if the encoder left it out.
    if (!payload.contains("peak_hour")) payload["peak_hour"] = nullptr;
    const auto summary = payload.find("summary");
    if (summary == payload.end() || !summary->is_object()) return payload;
    const auto applications = summary->find("applications");
    if (applications == summary->end() || !applications->is_array()) return payload;
    // All or nothing: a single entry that is not an object leaves the list uncut and without
    // icons.
    if (!std::all_of(applications->begin(), applications->end(),
                     [](const json& entry) { return entry.is_object(); }))
        return payload;
    (*summary)["application_count"] = applications->size();
    // application_count was set before the cut below, so it keeps the full number of applications.
    json& list = (*summary)["applications"];
    // Seven entries become six; a list of six or fewer is left as it is.
    if (list.size() >= 7) list.erase(list.begin() + 6, list.end());
    for (json& entry : list) {
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        // Made at the first entry with a usable name, so an empty list sets up no lookup.
        if (!resolver) resolver = iconResolver();
        if (std::optional<std::string> icon = resolver(name->get<std::string>()))
            entry["icon"] = std::move(*icon);
    }
    return payload;
}

Task<json> NativeParityHistoryPayloads::historyInsightsPayload(std::shared_ptr<VellDataStore> store,
                                                               double now, IconResolver resolver) {
    UErrorCode status = U_ZERO_ERROR;
    // Uses ICU's default locale and time zone. The calendar is held in the coroutine's frame, so
    // the reference passed to the store stays valid while the call is awaited.
    const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !calendar) throw std::runtime_error("The calendar is unavailable.");
    const HistoryInsights insights = co_await store->historyInsights(now, *calendar);
    co_return historyInsightsBridge(insights, std::move(resolver));
}

std::string NativeParityHistoryPayloads::fullNameOfGecos(std::string_view gecos) {
    // The gecos field separates its parts with commas and the full name comes first: "First
    // Last,Room 4" gives "First Last". Without a comma, find answers npos and the whole text is
    // kept.
    return std::string(gecos.substr(0, gecos.find(',')));
}

std::optional<std::string> NativeParityHistoryPayloads::firstWordOfFullName(std::string_view fullName) {
    const std::string name = UnicodeText::trimmed(fullName);
    std::size_t start = name.find_first_not_of(' ');
    // A blank name has no first word, so the answer is none rather than an empty string.
    if (start == std::string::npos) return std::nullopt;
    // "First Last" has its space at 5 and gives the 5 characters "First". For a single word, find
    // answers npos, and substr stops at the end of the text.
    return name.substr(start, name.find(' ', start) - start);
}

std::optional<std::string> NativeParityHistoryPayloads::userDisplayName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no size, and 16384 bytes is then the first try.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated; from
    // 16384 bytes the last try is at 1 MiB.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1U << 20))
        buffer.resize(buffer.size() * 2);
    // `found` is null both when the user has no entry and when the call failed, and both give no
    // name.
    if (found == nullptr || found->pw_gecos == nullptr) return std::nullopt;
    // pw_gecos points into `buffer`, so the name is copied out before the buffer goes away.
    return firstWordOfFullName(fullNameOfGecos(found->pw_gecos));
}

} // namespace vell
