#pragma once

#include <cstdint>
#include <optional>

// The process's own figures for the page's health panel and the diagnostic report.
namespace vell {

namespace NativeProcessCPU {
// Processor use (user + system, percent of one core, can exceed 100) since the previous reading;
// none on the first reading, when the usage cannot be read, or when no time has passed. Each call
// takes a new sample. Main thread only.
std::optional<double> percent();
// The computation, for a sample of processor seconds at an uptime reading.
std::optional<double> percent(double now, double processorSeconds);
// Forgets the previous reading, so that the next is a first one again: for tests, whose cases
// share one process.
void forgetPreviousReading();
} // namespace NativeProcessCPU

namespace NativeProcessMemory {
// Resident memory in bytes from /proc/self/statm; 0 when it cannot be read.
std::uint64_t residentBytes();
} // namespace NativeProcessMemory

} // namespace vell
