// Started from a desktop entry: writes the executable it runs as and its argument count to the
// file named by VELL_AUTOSTART_PROBE_REPORT (whole, through a rename).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    (void)argv;
    const char* report = getenv("VELL_AUTOSTART_PROBE_REPORT");
    if (report == nullptr) return 2;
    char executable[4096];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length < 0) return 3;
    executable[length] = '\0';
    const std::string partial = std::string(report) + ".partial";
    FILE* out = fopen(partial.c_str(), "w");
    if (out == nullptr) return 4;
    fprintf(out, "%s\n%d\n", executable, argc);
    if (fclose(out) != 0) return 5;
    return rename(partial.c_str(), report) == 0 ? 0 : 6;
}
