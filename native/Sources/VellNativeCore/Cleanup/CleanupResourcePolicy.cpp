#include "Cleanup/CleanupResourcePolicy.hpp"

#include <unistd.h>

namespace vell::CleanupResourcePolicy {

bool isAllowed(std::string_view modelID, std::int64_t physicalMemoryMB) {
    if (modelID == "light-cleanup") {
        return physicalMemoryMB >= lightCleanupMinimumMemoryMB;
    }
    if (modelID == "smart-cleanup") {
        return physicalMemoryMB >= smartCleanupMinimumMemoryMB;
    }
    return false;
}

std::string unavailableMessage(std::string_view modelID) {
    if (modelID == "smart-cleanup") {
        return "This model needs at least 16 GB of memory, so it isn\u2019t available on this computer.";
    }
    return "Writing Cleanup needs at least 12 GB of memory on this computer. Dictation remains available "
           "without cleanup.";
}

std::int64_t physicalMemoryMB() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    const auto bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    return static_cast<std::int64_t>(bytes >> 20);
}

} // namespace vell::CleanupResourcePolicy
