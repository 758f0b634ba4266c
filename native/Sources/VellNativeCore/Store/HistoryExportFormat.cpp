#include "Store/HistoryExportFormat.hpp"

namespace vell {

std::string_view rawValue(HistoryExportFormat format) noexcept {
    switch (format) {
    case HistoryExportFormat::json:
        return "json";
    case HistoryExportFormat::csv:
        return "csv";
    case HistoryExportFormat::markdown:
        return "markdown";
    case HistoryExportFormat::text:
        return "text";
    }
    return "json";
}

std::optional<HistoryExportFormat> historyExportFormatFromRawValue(std::string_view raw) noexcept {
    for (const HistoryExportFormat format : HistoryExportFormats::allCases) {
        if (rawValue(format) == raw) return format;
    }
    return std::nullopt;
}

std::string_view fileExtension(HistoryExportFormat format) noexcept {
    return format == HistoryExportFormat::markdown ? "md" : rawValue(format);
}

} // namespace vell
