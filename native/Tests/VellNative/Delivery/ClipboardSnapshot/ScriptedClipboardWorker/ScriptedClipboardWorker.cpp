// Stands in for the clipboard worker where a real one cannot show a case (a hang, a huge line, a
// runaway allocation). Its one argument is the pasteboard name, read as "MODE@MARKER": it first
// writes its pid into the file MARKER (so a test sees that it was started and can look for the
// process afterwards), then acts out MODE:
//   text            one item {"UTF8_STRING": "hello"}, then exits
//   linger          the same line, then sleeps 30 s without exiting
//   empty           {"items":[]}
//   items:N         N items without types
//   line:N          a valid empty snapshot padded with spaces to exactly N bytes before the newline
//   garbage         a line that is not JSON
//   exit            exits at once without output
//   hang            writes nothing and sleeps 30 s
//   delay:MS        sleeps MS ms, then as text
//   allocate:MIB:MS touches MIB MiB of memory, sleeps MS ms, then as text
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

void writeLine(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = write(1, text.data() + done, text.size() - done);
        if (count <= 0) _exit(3);
        done += static_cast<std::size_t>(count);
    }
}

void sleepMilliseconds(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char* const kText = R"({"items":[{"values":{"UTF8_STRING":"aGVsbG8="}}]})";

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const std::string argument = argv[1];
    const std::size_t at = argument.rfind('@');
    if (at == std::string::npos) return 64;
    {
        std::ofstream marker(argument.substr(at + 1));
        marker << getpid() << '\n';
    }
    const std::string mode = argument.substr(0, at);
    const std::size_t colon = mode.find(':');
    const std::string kind = mode.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : mode.substr(colon + 1);

    if (kind == "text") {
        writeLine(kText);
    } else if (kind == "linger") {
        writeLine(kText);
        sleepMilliseconds(30'000);
    } else if (kind == "empty") {
        writeLine(R"({"items":[]})");
    } else if (kind == "items") {
        std::string line = R"({"items":[)";
        for (long i = 0, n = std::atol(rest.c_str()); i < n; ++i)
            line += i == 0 ? R"({"values":{}})" : R"(,{"values":{}})";
        writeLine(line + "]}");
    } else if (kind == "line") {
        const std::size_t size = std::strtoul(rest.c_str(), nullptr, 10);
        std::string line = R"({"items":[])";
        line.append(size - line.size() - 1, ' ');
        writeLine(line + "}");
    } else if (kind == "garbage") {
        writeLine("not a snapshot");
    } else if (kind == "exit") {
        return 0;
    } else if (kind == "hang") {
        sleepMilliseconds(30'000);
    } else if (kind == "delay") {
        sleepMilliseconds(std::atol(rest.c_str()));
        writeLine(kText);
    } else if (kind == "allocate") {
        const std::size_t mebibytes = std::strtoul(rest.c_str(), nullptr, 10);
        // Populated by the kernel in one call: page by page is slow on a busy machine.
        const std::size_t size = mebibytes << 20;
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory == MAP_FAILED) return 70;
        sleepMilliseconds(std::atol(rest.substr(rest.find(':') + 1).c_str()));
        writeLine(kText);
    } else {
        return 64;
    }
    return 0;
}
