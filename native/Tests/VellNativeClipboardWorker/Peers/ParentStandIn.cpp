// Starts the program named by its arguments as its own child, prints the child's pid and then
// waits to be killed: the parent whose death the worker's watchdog must notice.
#include <cstdio>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t child = 0;
    if (posix_spawn(&child, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 3;
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;)
        pause();
}
