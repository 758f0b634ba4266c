/*
 * Helpers shared by the record tests. Fixtures are read whole from the test source directory, and
 * values are written in the store's JSON form so that tests can compare bytes. readWithPython goes
 * outside the program: it finds python3 on PATH, feeds it a text over one pipe and collects the
 * answer over another. A missing fixture or interpreter throws std::runtime_error, while a reading
 * that fails is reported in the returned struct.
 */
#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Json.hpp"
#include "Base/Signals.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vell::records_test {

// The store's file form: compact, keys sorted by their bytes, "/" escaped.
inline std::string storeJson(const nlohmann::ordered_json& value) {
    return writeJson(value, JsonWriteOptions{.sortKeys = true});
}

inline std::string fixturePath(std::string_view name) {
    return std::string(VELL_TEST_SOURCE_DIR) + "/fixtures/" + std::string(name);
}

inline std::string readFixture(std::string_view name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + std::string(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream entries(path ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(entries, directory, ':')) {
        // An empty PATH entry means the current directory.
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct IndependentReading {
    bool succeeded = false;
    std::string output; // Python's re-encoding of the value, or its "FAULT: ..." line
};

// Runs the Python reader as a child process over `text` (stdin in, stdout out).
inline IndependentReading readWithPython(const std::string& text) {
    // Without this, writing to a reader that has already exited would raise SIGPIPE and end the
    // test process. With it, write fails and the loop below throws.
    ignoreSigpipe();
    const std::string python = findOnPath("python3");
    if (python.empty()) throw std::runtime_error("python3 is not on PATH");
    ChildProcess::Options options;
    options.executable = python;
    options.arguments = {std::string(VELL_TEST_SOURCE_DIR) + "/independent_reader.py"};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    ChildProcess child(std::move(options));

    // The reader takes all its input before it writes, so writing everything first cannot block.
    {
        // The descriptor lives in its own scope so that it is gone before the read loop starts, as
        // the reader waits for the end of its input.
        FileDescriptor input = child.takeStandardInput();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(input.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("writing to python3 failed");
            written += static_cast<std::size_t>(n);
        }
    }
    IndependentReading reading;
    const FileDescriptor output = child.takeStandardOutput();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reading.output.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = child.waitForExit(uptimeNow() + 120);
    // A wait without a result, an end other than a normal exit and a non-zero status each count as
    // failure. The output read so far is still returned.
    reading.succeeded = end && end->reason == ChildProcess::Termination::Reason::exit && end->status == 0;
    return reading;
}

} // namespace vell::records_test
