// Stands in for the writing-cleanup worker where a real model cannot misbehave on cue. Plays the
// JSON script named by its first argument: {"pidLog": path (optional; gets this process's pid
// appended), "requestLog": path (optional; gets every request line appended), "repeatLast": bool,
// "steps": [...]}. Each step reads one request line, then writes its "lines" and then does its
// "then": "read" (the default: on to the next step), "stall" (wait until killed) or "exit" (with
// "status"). In a line, "{session}" and "{request}" become the request's values and "{text}" its
// text. After the last step the worker stalls, or with "repeatLast" plays that step again for
// every further request.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string expand(std::string text, const nlohmann::json& request) {
    const auto replace = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("{session}", request.value("session", std::string()));
    replace("{request}", request.value("request", std::string()));
    // Dumped, so the text arrives as a JSON string with its quotes.
    replace("\"{text}\"", nlohmann::json(request.value("text", std::string())).dump());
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

// One request line; the worker ends when its input closes.
std::string readLine() {
    std::string line;
    char block[4096];
    static std::string pending;
    for (;;) {
        if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const ssize_t count = ::read(STDIN_FILENO, block, sizeof block);
        if (count <= 0) ::_exit(75);
        pending.append(block, static_cast<std::size_t>(count));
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
    const auto steps = script.value("steps", nlohmann::json::array());
    const bool repeatLast = script.value("repeatLast", false);
    for (std::size_t index = 0; index < steps.size();
         index = (repeatLast && index + 1 == steps.size()) ? index : index + 1) {
        const auto& step = steps[index];
        const std::string line = readLine();
        if (script.contains("requestLog")) {
            std::ofstream log(script.at("requestLog").get<std::string>(), std::ios::app);
            log << line << '\n';
        }
        const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object()) ::_exit(75);
        for (const auto& reply : step.value("lines", nlohmann::json::array()))
            writeAll(expand(reply.get<std::string>(), request) + "\n");
        const std::string then = step.value("then", std::string("read"));
        if (then == "stall") stall();
        if (then == "exit") ::_exit(step.value("status", 0));
    }
    stall();
}
