// A peer process for the pipe and child-process tests. The first argument chooses what it does:
//   echo             copy every line of stdin back to stdout until end of file
//   stall            read nothing, write nothing, wait until killed
//   two-lines        write "first\nsecond\n" in one write, then wait for stdin to close
//   line N           write a line of N 'x' bytes and its newline in one write, then wait for stdin
//   partial          write "partial" without a newline and exit
//   list-fds         write the names in /proc/self/fd as one line, e.g. "0 1 2 3", and exit
//   signals          write "<SIGPIPE action> <blocked mask empty>", e.g. "default empty", and exit
//   env NAME         write the value of NAME (or "<unset>") and exit
//   exit CODE        exit with CODE at once
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (count <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(count);
    }
}

void waitForStdinToClose() {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

int echo() {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(count));
        const std::size_t lastNewline = pending.rfind('\n');
        if (lastNewline == std::string::npos) continue;
        writeAll(pending.substr(0, lastNewline + 1));
        pending.erase(0, lastNewline + 1);
    }
}

int listDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 4;
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        fds.push_back(std::atoi(entry->d_name));
    }
    const int own = dirfd(dir);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) {
        if (!line.empty()) line += ' ';
        line += std::to_string(fd);
        if (fd == own) line += "(dir)";
    }
    closedir(dir);
    writeAll(line + "\n");
    return 0;
}

int reportSignals() {
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool empty = true;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&blocked, sig) == 1) empty = false;
    }
    const char* disposition = action.sa_handler == SIG_DFL   ? "default"
                              : action.sa_handler == SIG_IGN ? "ignored"
                                                             : "handled";
    writeAll(std::string(disposition) + (empty ? " empty\n" : " blocked\n"));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const char* parameter = argc > 2 ? argv[2] : "";
    if (mode == "echo") return echo();
    if (mode == "stall") {
        for (;;)
            pause();
    }
    if (mode == "two-lines") {
        writeAll("first\nsecond\n");
        waitForStdinToClose();
        return 0;
    }
    if (mode == "line") {
        writeAll(std::string(std::strtoul(parameter, nullptr, 10), 'x') + "\n");
        waitForStdinToClose();
        return 0;
    }
    if (mode == "partial") {
        writeAll("partial");
        return 0;
    }
    if (mode == "list-fds") return listDescriptors();
    if (mode == "signals") return reportSignals();
    if (mode == "env") {
        const char* value = std::getenv(parameter);
        writeAll(std::string(value != nullptr ? value : "<unset>") + "\n");
        return 0;
    }
    if (mode == "exit") return std::atoi(parameter);
    return 2;
}
