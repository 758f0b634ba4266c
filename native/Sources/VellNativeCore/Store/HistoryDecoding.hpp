#pragma once

#include "Store/TranscriptRecord.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The records of a history-format file (a JSON array of TranscriptRecord objects), in file order.
// The same records and the same JsonDecodingError (path and problem) as parsing the text with
// parseJsonDocument and decoding each element with TranscriptRecord::decode, without building the
// nlohmann value: each string is copied once, from the parser into its record. `name` starts the
// paths in messages ("history.json[3].text"). As parseJsonDocument, a text with
// kJsonParsePadding spare bytes of capacity is parsed where it lies.
std::vector<TranscriptRecord> decodeHistoryEntries(const std::string& bytes, std::string_view name);

} // namespace vell
