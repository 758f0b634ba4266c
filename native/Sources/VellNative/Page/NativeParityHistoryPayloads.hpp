#pragma once

#include "Base/Async/Task.hpp"
#include "Store/HistoryInsights.hpp"
#include "Store/HistoryRecoveryNotice.hpp"
#include "Store/HistorySummary.hpp"
#include "Store/TranscriptRecord.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

class VellDataStore;

// The page's history dictionaries: the filtered, paged list, one item, the application icons, the
// statistics and the insights, and the user's display name. Main thread only (icons are drawn
// through GTK); the list and the insights await the data store.
class NativeParityHistoryPayloads {
  public:
    // One URL query item: a name and its value, none for an item written without "=".
    using QueryItem = std::pair<std::string, std::optional<std::string>>;
    // From an application name to its icon data URL, or none.
    using IconResolver = std::function<std::optional<std::string>(const std::string&)>;

    static constexpr std::int64_t defaultLimit = 50;
    static constexpr std::int64_t maximumLimit = 200;
    static constexpr std::size_t maximumIconNames = 24;
    static constexpr std::int32_t maximumIconNameCharacters = 256;

    // The list's query, read from its items: valueless items ignored, a repeated name's last value
    // counts; texts trimmed; limit and offset decimal with an optional sign, else their defaults.
    struct ListQuery {
        std::string text;
        std::string application;
        std::int64_t limit = defaultLimit; // 1 ... 200
        std::int64_t offset = 0;           // not below 0

        static ListQuery parse(const std::vector<QueryItem>& items);
    };

    // An optional sign and decimal digits only, within 64 bits; anything else is none.
    static std::optional<std::int64_t> parseInteger(std::string_view text);

    // {"items", "total"}: the records (newest first) that contain the query's texts, ignoring case
    // in the user's locale, one page of them, each row with its icon when one is found; and
    // "notice" when the store dealt with a damaged history file that nobody was told of yet.
    // `waiting`: delivered entries a failed save kept back for a later one; those the store does
    // not hold are listed too, by their time, their rows marked "unsaved": true.
    static Task<nlohmann::json> historyPayload(std::shared_ptr<VellDataStore> store,
                                               std::vector<QueryItem> items, IconResolver resolver = {},
                                               std::vector<TranscriptRecord> waiting = {});
    // The same over records already read.
    static nlohmann::json listPayload(const std::vector<TranscriptRecord>& records, const ListQuery& query,
                                      const IconResolver& resolver,
                                      const std::vector<TranscriptRecord>& waiting = {});

    // What the user is told of a damaged history file: which file, what became of the history,
    // and where the damaged copy was kept.
    static std::string historyNoticeText(const HistoryRecoveryNotice& notice);

    // The 23 keys of one record; whether it was pasted is not among them.
    static nlohmann::json historyItemPayload(const TranscriptRecord& record);
    // The same with "unsaved": true, for an entry still waiting to be saved.
    static nlohmann::json unsavedItemPayload(const TranscriptRecord& record);

    // Adds "application_icon" to each row whose application has an icon; one lookup per distinct
    // name in this call.
    static nlohmann::json historyRowsWithIcons(nlohmann::json rows, const IconResolver& resolver = {});

    // "data:image/png;base64,..." of the application's 64 × 64 icon, or none.
    static std::optional<std::string> historyApplicationIcon(const std::string& name);
    // A resolver that lists the running applications and desktop entries once for all its names.
    static IconResolver iconResolver();

    // {"icons": {name: data URL}} for the first 24 names; empty names, names over 256 characters,
    // names holding "/" and repeats are skipped without a lookup.
    static nlohmann::json historyApplicationIcons(const std::vector<std::string>& names,
                                                  IconResolver resolver = {});

    // The summary's own encoding, as a dictionary. Throws what encoding or parsing throws.
    static nlohmann::json encodedHistoryPayload(const HistorySummary& summary);
    // The insights' encoding, with "peak_hour" always present, "application_count" in the summary,
    // at most 6 applications (when 7 or more) and each application's icon when found.
    static nlohmann::json historyInsightsBridge(const HistoryInsights& insights, IconResolver resolver = {});
    // The store's insights up to `now` (seconds since 2001) in the machine's time zone, converted.
    static Task<nlohmann::json> historyInsightsPayload(std::shared_ptr<VellDataStore> store, double now,
                                                       IconResolver resolver = {});

    // The first word of the current user's full name (the passwd entry's GECOS field up to its
    // first comma), or none.
    static std::optional<std::string> userDisplayName();
    // The first word of a full name, trimmed; none when it holds no word.
    static std::optional<std::string> firstWordOfFullName(std::string_view fullName);
    // The full-name part of a GECOS field: everything before the first comma.
    static std::string fullNameOfGecos(std::string_view gecos);
};

} // namespace vell
