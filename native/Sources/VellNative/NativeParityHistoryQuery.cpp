// The history list's query, read apart from the list so that it needs no GTK.
#include "NativeParityHistoryPayloads.hpp"

#include "Base/UnicodeText.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace vell {

std::optional<std::int64_t> NativeParityHistoryPayloads::parseInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The sign goes back on before parsing, so that the most negative value is in range.
    std::string signedDigits = negative ? "-" : "";
    signedDigits.append(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

NativeParityHistoryPayloads::ListQuery
NativeParityHistoryPayloads::ListQuery::parse(const std::vector<QueryItem>& items) {
    std::map<std::string, std::string> values;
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
    query.limit = std::clamp<std::int64_t>(integer("limit").value_or(defaultLimit), 1, maximumLimit);
    query.offset = std::max<std::int64_t>(integer("offset").value_or(0), 0);
    return query;
}

} // namespace vell
