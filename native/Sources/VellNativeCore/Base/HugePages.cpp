#include "Base/HugePages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vell {

void adviseHugePages(void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (bytes < kHugePage || first >= last) return;
    // A refusal (no transparent huge pages in this kernel) leaves ordinary pages, which work as well.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace vell
