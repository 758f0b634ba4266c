#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vell {

// The file formats the whole history can be exported as; travels as its raw string.
enum class HistoryExportFormat {
    json,
    csv,
    markdown,
    text,
};

namespace HistoryExportFormats {

// Every case in declaration order.
inline constexpr std::array<HistoryExportFormat, 4> allCases = {
    HistoryExportFormat::json,
    HistoryExportFormat::csv,
    HistoryExportFormat::markdown,
    HistoryExportFormat::text,
};

} // namespace HistoryExportFormats

std::string_view rawValue(HistoryExportFormat format) noexcept;
// Exact and case-sensitive: "markdown" is markdown; "Markdown" and "txt" are nothing.
std::optional<HistoryExportFormat> historyExportFormatFromRawValue(std::string_view raw) noexcept;
// "md" for markdown, the raw value otherwise (plain text is "text", not "txt").
std::string_view fileExtension(HistoryExportFormat format) noexcept;

} // namespace vell
