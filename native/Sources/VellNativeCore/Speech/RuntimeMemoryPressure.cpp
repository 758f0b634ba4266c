#include "Speech/RuntimeMemoryPressure.hpp"

#include "Base/SystemMemoryPressure.hpp"

namespace vell {

std::string_view RuntimeMemoryPressure::rawValue() const noexcept {
    switch (value_) {
    case normal:
        return "normal";
    case warning:
        return "warning";
    case critical:
        return "critical";
    }
    return "normal";
}

std::optional<RuntimeMemoryPressure> RuntimeMemoryPressure::fromRawValue(std::string_view raw) noexcept {
    if (raw == "normal") return RuntimeMemoryPressure(normal);
    if (raw == "warning") return RuntimeMemoryPressure(warning);
    if (raw == "critical") return RuntimeMemoryPressure(critical);
    return std::nullopt;
}

RuntimeMemoryPressure RuntimeMemoryPressure::current(RuntimeMemoryPressure fallback) {
    return read(fallback, SystemMemoryPressure::kPressurePath, SystemMemoryPressure::kMeminfoPath);
}

RuntimeMemoryPressure RuntimeMemoryPressure::read(RuntimeMemoryPressure fallback,
                                                  const std::string& pressurePath,
                                                  const std::string& meminfoPath) {
    const auto level = SystemMemoryPressure::read(pressurePath, meminfoPath);
    if (!level) return fallback;
    switch (*level) {
    case MemoryPressureLevel::normal:
        return normal;
    case MemoryPressureLevel::warning:
        return warning;
    case MemoryPressureLevel::critical:
        return critical;
    }
    return fallback;
}

std::optional<std::string> RuntimeMemoryPressure::speechStartBlockReason() const {
    if (value_ == critical) return std::string("critical_memory");
    return std::nullopt;
}

} // namespace vell
