// A second process for the legal tests.
//   VellLegalProbe folders
//       prints the folders this executable resolves from its own location and the environment,
//       and whether its bundled store finds the cleanup agreement accepted, one "key=value" a line.
//   VellLegalProbe read-records RESOURCES DIRECTORY
//       prints "ready", then reads the acceptance log over and over until its standard input
//       closes; fails at once on any unreadable or shrinking log, else prints
//       "reads=N final=M" where M is the number of records in a last read.
#include "Base/ApplicationFolder.hpp"
#include "Legal/VellLegalStore.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

bool inputClosed() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0) return false;
    char byte;
    return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

int printFolders() {
    const vell::VellLegalStore store = vell::VellLegalStore::bundled();
    std::printf(
        "bin=%s\nshare=%s\nsibling=%s\nresources=%s\ndirectory=%s\ncleanupAccepted=%s\n",
        vell::ApplicationFolder::binDirectory().c_str(), vell::ApplicationFolder::shareDirectory().c_str(),
        vell::ApplicationFolder::siblingExecutable("VellNativeEnhancementWorker").c_str(),
        store.resources().c_str(), store.directory().c_str(), store.cleanupAccepted() ? "true" : "false");
    return 0;
}

int readRecords(const char* resources, const char* directory) {
    const vell::VellLegalStore store(resources, directory);
    std::printf("ready\n");
    std::fflush(stdout);
    long reads = 0;
    std::size_t seen = 0;
    try {
        while (!inputClosed()) {
            const std::size_t count = store.records().size();
            if (count < seen) {
                std::printf("shrank from %zu to %zu records\n", seen, count);
                return 1;
            }
            seen = count;
            ++reads;
        }
        std::printf("reads=%ld final=%zu\n", reads, store.records().size());
    } catch (const std::exception& error) {
        std::printf("failed after %ld reads: %s\n", reads, error.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "folders" && argc == 2) return printFolders();
    if (command == "read-records" && argc == 4) return readRecords(argv[2], argv[3]);
    std::fprintf(stderr, "usage: VellLegalProbe folders | read-records RESOURCES DIRECTORY\n");
    return 2;
}
