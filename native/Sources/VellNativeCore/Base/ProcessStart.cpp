#include "Base/ProcessStart.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace vell {

namespace {

std::string statLineOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

std::optional<unsigned long long> procStatField(std::string_view statLine, int number) {
    const std::size_t close = statLine.rfind(')');
    if (close == std::string_view::npos || number < 3) return std::nullopt;
    std::string_view rest = statLine.substr(close + 1);
    for (int field = 3; field <= number; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == number) {
            unsigned long long value = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, value);
            if (error != std::errc() || at != rest.data() + end) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<double> processStartTime(pid_t pid) {
    const std::optional<unsigned long long> ticks = procStatField(statLineOf(pid), 22);
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    return static_cast<double>(*ticks) / static_cast<double>(perSecond);
}

std::optional<pid_t> parentProcess(pid_t pid) {
    const std::optional<unsigned long long> parent = procStatField(statLineOf(pid), 4);
    if (!parent) return std::nullopt;
    return static_cast<pid_t>(*parent);
}

} // namespace vell
