// Prints the folder of the process's shared support log, records one event through it and
// returns once the record is on disk.
#include "Support/VellSupportLog.hpp"

#include <cstdio>

int main() {
    const auto& log = vell::VellSupportLog::shared();
    log->record("probe_started", "notice", {{"source", "probe"}});
    log->ensureDirectory();
    std::printf("%s\n", log->directory().c_str());
    return 0;
}
