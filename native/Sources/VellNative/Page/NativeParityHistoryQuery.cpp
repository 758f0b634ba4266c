// The history list's query, read apart from the list so that it needs no GTK.
#include "Page/NativeParityHistoryPayloads.hpp"

#include "Base/DecimalText.hpp"
#include "Base/UnicodeText.hpp"

#include <algorithm>
#include <map>

namespace vell {

// Reads the list's query leniently: the items are gathered into a map by name, then texts are
// trimmed and numbers parsed and clamped, so an unusable number falls back to its default instead
// of failing the request.
std::optional<std::int64_t> NativeParityHistoryPayloads::parseInteger(std::string_view text) {
    return parseSignedDecimal(text);
}

NativeParityHistoryPayloads::ListQuery
NativeParityHistoryPayloads::ListQuery::parse(const std::vector<QueryItem>& items) {
    std::map<std::string, std::string> values;
    // An item without a value does not erase an earlier one: "q=a" followed by a bare "q" keeps
    // "a".
    for (const auto& [name, value] : items)
        if (value) values[name] = *value;
    const auto text = [&](const char* name) -> std::string {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : UnicodeText::trimmed(found->second);
    };
    const auto integer = [&](const char* name) -> std::optional<std::int64_t> {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : parseInteger(found->second);
    };
    ListQuery query;
    query.text = text("q");
    query.application = text("application");
    // The default is filled in before the clamp: 500 becomes 200, 0 becomes 1, and "abc" becomes
    // 50.
    query.limit = std::clamp<std::int64_t>(integer("limit").value_or(defaultLimit), 1, maximumLimit);
    query.offset = std::max<std::int64_t>(integer("offset").value_or(0), 0);
    return query;
}

} // namespace vell
