#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vell {

// Plain-text diagnostic lines on standard error, for a person reading the worker's log; not part
// of the protocol. A line is the name, one space and the fields as a bracketed list of quoted
// pairs: recognition_empty ["duration_ms": "1840", "model": "parakeet-tdt-0.6b-v2"].
namespace WorkerDiagnostics {

// Field names to values, written in the map's (sorted) order.
using Fields = std::map<std::string, std::string>;

// The whole line with its newline. Inside the quotes a double quote and a backslash get a
// backslash, and control characters are written as escapes (\n, \t, \r, \0, else \u{hex}).
std::string line(std::string_view name, const Fields& fields);

// Writes line() to descriptor 2 in one write. No lock and no size limit: concurrent lines
// interleave only as far as the system splits separate writes. Failures are ignored.
void record(std::string_view name, const Fields& fields) noexcept;

} // namespace WorkerDiagnostics

} // namespace vell
