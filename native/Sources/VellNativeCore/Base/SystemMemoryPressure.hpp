#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

enum class MemoryPressureLevel { normal, warning, critical };

// Reads the machine's memory-pressure level.
//
// Primary source: pressure stall information, /proc/pressure/memory. Its "some" line is the share
// of the last 10 s in which at least one task waited for memory (reclaim, swap-in, thrashing);
// "full" the share in which every non-idle task waited at once.
//   critical: full avg10 >= 10 %, or some avg10 >= 40 %: the machine spends a large part of its
//             time stalled on memory and the out-of-memory killer is near.
//   warning:  full avg10 >= 2 %, or some avg10 >= 10 %: sustained reclaim that users notice.
//   normal:   otherwise.
// Fallback when the kernel has no pressure information (file missing, or unreadable when booted
// with psi=0): MemAvailable / MemTotal from /proc/meminfo.
//   critical below 5 %, warning below 15 %, normal otherwise.
// Neither readable: no level (callers fall back to a level of their choosing).
class SystemMemoryPressure {
  public:
    static constexpr double kCriticalFullAvg10 = 10.0;
    static constexpr double kCriticalSomeAvg10 = 40.0;
    static constexpr double kWarningFullAvg10 = 2.0;
    static constexpr double kWarningSomeAvg10 = 10.0;
    static constexpr double kCriticalAvailableRatio = 0.05;
    static constexpr double kWarningAvailableRatio = 0.15;

    static constexpr const char* kPressurePath = "/proc/pressure/memory";
    static constexpr const char* kMeminfoPath = "/proc/meminfo";

    SystemMemoryPressure() = delete;

    static std::optional<MemoryPressureLevel> read(const std::string& pressurePath = kPressurePath,
                                                   const std::string& meminfoPath = kMeminfoPath);
    // The level a pressure-stall text or a meminfo text describes; none when malformed.
    static std::optional<MemoryPressureLevel> fromPressureStall(std::string_view text);
    static std::optional<MemoryPressureLevel> fromMeminfo(std::string_view text);
};

} // namespace vell
