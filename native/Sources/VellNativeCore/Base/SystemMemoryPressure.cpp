#include "Base/SystemMemoryPressure.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace vell {
namespace {

// Small /proc files only; a failed read gives none.
std::optional<std::string> readSmallFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 1 << 20) break;
    }
    close(fd);
    return text;
}

std::string_view lineStartingWith(std::string_view text, std::string_view prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, prefix.size()) == prefix) return line;
        at = end + 1;
    }
    return {};
}

// The number after `key=` in a pressure line ("some avg10=1.23 avg60=...").
std::optional<double> fieldValue(std::string_view line, std::string_view key) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = line.data() + at + key.size();
    const char* last = line.data() + line.size();
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first || value < 0) return std::nullopt;
    return value;
}

// The kB count of a meminfo line ("MemAvailable:   123 kB").
std::optional<double> meminfoKilobytes(std::string_view text, std::string_view key) {
    std::string_view line = lineStartingWith(text, key);
    if (line.empty()) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data()) return std::nullopt;
    return static_cast<double>(value);
}

} // namespace

std::optional<MemoryPressureLevel> SystemMemoryPressure::fromPressureStall(std::string_view text) {
    const auto some = fieldValue(lineStartingWith(text, "some "), "avg10=");
    if (!some) return std::nullopt;
    // Kernels before 5.13 have no "full" line for memory in some configurations: treat as 0.
    const double full = fieldValue(lineStartingWith(text, "full "), "avg10=").value_or(0.0);
    if (full >= kCriticalFullAvg10 || *some >= kCriticalSomeAvg10) return MemoryPressureLevel::critical;
    if (full >= kWarningFullAvg10 || *some >= kWarningSomeAvg10) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

std::optional<MemoryPressureLevel> SystemMemoryPressure::fromMeminfo(std::string_view text) {
    const auto total = meminfoKilobytes(text, "MemTotal:");
    const auto available = meminfoKilobytes(text, "MemAvailable:");
    if (!total || !available || *total <= 0) return std::nullopt;
    const double ratio = *available / *total;
    if (ratio < kCriticalAvailableRatio) return MemoryPressureLevel::critical;
    if (ratio < kWarningAvailableRatio) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

std::optional<MemoryPressureLevel> SystemMemoryPressure::read(const std::string& pressurePath,
                                                              const std::string& meminfoPath) {
    if (const auto text = readSmallFile(pressurePath)) {
        if (const auto level = fromPressureStall(*text)) return level;
    }
    if (const auto text = readSmallFile(meminfoPath)) return fromMeminfo(*text);
    return std::nullopt;
}

} // namespace vell
