// Stands in for a recognition worker that misbehaves on cue. Plays the JSON script named by its
// first argument: {"pidLog": path (optional; gets this process's pid appended), "commandLog": path
// (optional; gets every command line appended), "steps": [...]}.
// Each step first reads one command line (unless "read" is false), then writes its "lines" and
// then does its "then": "read" (the default: on to the next step), "stall" (wait until killed),
// "exit" (with "status"). "allocateMiB" dirties that much memory before "then". In a line,
// "{session}" and "{request}" become the command's values and "{fill:N}" N letters "x".
// After the last step the worker stalls.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string expand(std::string text, const nlohmann::json& command) {
    const auto replace = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("{session}", command.value("session", std::string()));
    replace("{request}", command.value("request", std::string()));
    for (std::size_t at = text.find("{fill:"); at != std::string::npos; at = text.find("{fill:")) {
        const std::size_t end = text.find('}', at);
        const std::size_t count = std::strtoull(text.c_str() + at + 6, nullptr, 10);
        text.replace(at, end - at + 1, std::string(count, 'x'));
    }
    return text;
}

[[noreturn]] void stall() {
    for (;;)
        ::pause();
}

void writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (count <= 0) ::_exit(71);
        done += static_cast<std::size_t>(count);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1]);
    const nlohmann::json script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) return 2;
    if (script.contains("pidLog")) {
        std::ofstream log(script.at("pidLog").get<std::string>(), std::ios::app);
        log << ::getpid() << '\n';
    }
    for (const auto& step : script.value("steps", nlohmann::json::array())) {
        nlohmann::json command = nlohmann::json::object();
        if (step.value("read", true)) {
            std::string line;
            char byte = 0;
            while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n')
                line.push_back(byte);
            if (script.contains("commandLog")) {
                std::ofstream log(script.at("commandLog").get<std::string>(), std::ios::app);
                log << line << '\n';
            }
            command = nlohmann::json::parse(line, nullptr, false);
            if (!command.is_object()) ::_exit(75);
        }
        for (const auto& line : step.value("lines", nlohmann::json::array()))
            writeAll(expand(line.get<std::string>(), command) + "\n");
        if (const std::size_t mebibytes = step.value("allocateMiB", std::size_t{0}); mebibytes > 0) {
            auto* block = static_cast<char*>(std::malloc(mebibytes << 20));
            if (!block) return 3;
            std::memset(block, 1, mebibytes << 20);
            // Kept: the memory must stay dirty while the worker stalls.
            asm volatile("" : : "r"(block) : "memory");
        }
        const std::string then = step.value("then", std::string("read"));
        if (then == "stall") stall();
        if (then == "exit") ::_exit(step.value("status", 0));
    }
    stall();
}
