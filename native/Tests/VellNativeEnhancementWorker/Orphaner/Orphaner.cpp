// Test helper: starts argv[1] with this process's descriptors, writes its pid and a newline to
// standard output, gives it a second to start (so it records this process as its parent), then
// exits without waiting for it.
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        return 1;
    }
    dprintf(STDOUT_FILENO, "%d\n", static_cast<int>(pid));
    sleep(1);
    return 0;
}
