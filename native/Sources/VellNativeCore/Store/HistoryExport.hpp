#pragma once

#include "Store/HistoryExportFormat.hpp"
#include "Store/TranscriptRecord.hpp"

#include <string>
#include <vector>

namespace vell::HistoryExport {

// A stored date (seconds since 2001-01-01 00:00:00 UTC) as ISO 8601 in UTC with whole seconds,
// e.g. "2025-03-07T14:05:09Z". A fraction is dropped (rounded down), never rounded up into the
// next second.
std::string dateText(double secondsSinceReferenceDate);

// The bytes of an export file of `records`, in the order given (the history's order, newest
// first). json: a pretty-printed array with sorted keys and ISO dates; csv: a header and one
// line per record, every field quoted; markdown and text: one block per record. Line feeds
// only, none after the last line. Throws JsonEncodingError only if a record cannot be encoded.
std::string exportBytes(const std::vector<TranscriptRecord>& records, HistoryExportFormat format);

} // namespace vell::HistoryExport
