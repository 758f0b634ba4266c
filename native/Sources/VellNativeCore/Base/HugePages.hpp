#pragma once

#include <cstddef>

namespace vell {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with transparent huge
// pages. A buffer of tens of megabytes filled at once then takes a few dozen page faults instead of
// thousands, which on a virtual machine is most of the cost of reading a large file. Only advice:
// where the system does not allow it (or the range holds no whole huge page) nothing changes.
void adviseHugePages(void* data, std::size_t bytes) noexcept;

} // namespace vell
