// A peer for the child-process tests: a chain of processes started through ChildProcess.
//   VellChildChainPeer N   writes its pid and a newline to standard output; with N > 0 it starts
//                          `VellChildChainPeer N-1` with standard output piped and copies that
//                          child's output to its own until it ends; with N = 0 it waits to be
//                          killed. So the top of a chain of N + 1 tells every pid in it, top first.
#include "Base/ChildProcess.hpp"
#include "Base/Signals.hpp"

#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vell::ignoreSigpipe();
    const int depth = std::stoi(argv[1]);
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    if (depth == 0) {
        for (;;)
            ::pause();
    }
    vell::ChildProcess::Options options;
    options.executable = "/proc/self/exe";
    options.arguments = {std::to_string(depth - 1)};
    options.pipeStandardOutput = true;
    vell::ChildProcess child(std::move(options));
    char buffer[256];
    for (ssize_t count; (count = ::read(child.standardOutput(), buffer, sizeof buffer)) != 0;) {
        if (count < 0) continue;
        if (::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(count)) != count) return 3;
    }
    return 0;
}
