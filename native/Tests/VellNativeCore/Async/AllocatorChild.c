/* Allocates and touches argv[1] MiB of anonymous memory, writes "ready\n" to stdout, then waits
 * until stdin closes or it is killed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const size_t bytes = (size_t)strtoul(argv[1], NULL, 10) * 1024u * 1024u;
    char* block = malloc(bytes);
    if (block == NULL) return 3;
    for (size_t i = 0; i < bytes; i += 4096)
        block[i] = (char)(i >> 12);
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    /* Keep the block reachable until the end so it is not optimised away. */
    return block[bytes / 2] == 42 ? 0 : 1;
}
