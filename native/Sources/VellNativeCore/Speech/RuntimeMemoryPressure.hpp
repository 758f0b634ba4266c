#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The machine's memory-pressure level and what each level permits. Levels compare in case order:
// normal < warning < critical (through the conversion to Value). Read from the kernel as SystemMemoryPressure
// describes.
class RuntimeMemoryPressure {
  public:
    enum Value { normal, warning, critical };

    constexpr RuntimeMemoryPressure(Value value) noexcept : value_(value) {}
    constexpr Value value() const noexcept { return value_; }
    constexpr operator Value() const noexcept { return value_; }

    std::string_view rawValue() const noexcept;
    static std::optional<RuntimeMemoryPressure> fromRawValue(std::string_view raw) noexcept;

    // The level the system reports, or `fallback` when it reports none.
    static RuntimeMemoryPressure current(RuntimeMemoryPressure fallback);
    // The same from given files (tests point these at fixtures).
    static RuntimeMemoryPressure read(RuntimeMemoryPressure fallback, const std::string& pressurePath,
                                      const std::string& meminfoPath);

    // "critical_memory" under critical pressure; none otherwise.
    std::optional<std::string> speechStartBlockReason() const;
    bool allowsOptionalCleanup() const noexcept { return value_ == normal; }
    bool shouldReleaseIdleModels() const noexcept { return value_ != normal; }

  private:
    Value value_;
};

} // namespace vell
