/*
 * Measures the process's own load. Processor use is a rate, so each reading is stored and compared
 * with the one before it, while resident memory is read afresh from procfs on each call.
 */
#include "Support/NativeProcessFigures.hpp"

#include "Base/Clock.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace vell {

namespace NativeProcessCPU {

namespace {
struct Sample {
    double at;
    double processorSeconds;
};
// Process-wide and main-thread only, like the callers.
std::optional<Sample> previous;
} // namespace

std::optional<double> percent(double now, double processorSeconds) {
    const std::optional<Sample> before = previous;
    // Stored before the checks below, so even a reading that answers none becomes the base of the
    // next one.
    previous = Sample{now, processorSeconds};
    if (!before) return std::nullopt;
    // Elapsed on the uptime clock: an interval, which a wall-clock change must not bend.
    const double elapsed = now - before->at;
    if (!(elapsed > 0)) return std::nullopt;
    // From 2.0 processor seconds at uptime 10 to 5.0 at uptime 12: 3.0 / 2 * 100 = 150, one and a
    // half cores.
    const double value = (processorSeconds - before->processorSeconds) / elapsed * 100;
    return std::isnan(value) || value < 0 ? 0.0 : value;
}

void forgetPreviousReading() { previous.reset(); }

std::optional<double> percent() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 +
                           static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    return percent(uptimeNow(), seconds);
}

} // namespace NativeProcessCPU

namespace NativeProcessMemory {

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The first two numbers are total and resident size, counted in pages: 2500 resident pages of
    // 4096 bytes give 10240000.
    if (!(statm >> size >> resident)) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

} // namespace NativeProcessMemory

} // namespace vell
