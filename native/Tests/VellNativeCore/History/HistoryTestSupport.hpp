/*
 * Builds transcript records for the history tests and reads exported bytes back through a Python
 * child process. Records start as plain fields with a fresh id, can be changed by a callback, and
 * are then handed to the record's constructor. For an export, the interpreter is looked up on
 * PATH, the bytes go in through one pipe, and the parsed text comes back through another. Writing,
 * reading and waiting must keep that order, or parent and child can block on each other.
 */
#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Base/Uuid.hpp"
#include "Store/TranscriptRecord.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vell::history_test {

// Seconds since 2001-01-01 00:00:00 UTC of a UTC wall time, computed without ICU.
inline double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever the machine's time zone is, and the subtraction
    // moves the epoch from 1970 to 2001. For example, utc(2001, 1, 2) gives 86400.
    return static_cast<double>(::timegm(&t)) - kReferenceDateUnixSeconds;
}

// The id is random, so two records with equal text still differ; a test that needs a known id must
// set it through recordWith.
inline TranscriptRecord record(std::string text, double createdAt = 0,
                               std::optional<std::string> application = std::nullopt) {
    TranscriptRecord::Fields fields;
    fields.id = Uuid::random();
    fields.text = std::move(text);
    fields.createdAt = createdAt;
    fields.qualityID = "balanced";
    fields.application = std::move(application);
    return TranscriptRecord(std::move(fields));
}

// The edit gets the fields by reference before the record is built, so whatever it sets passes
// through the constructor.
template <typename Edit> TranscriptRecord recordWith(Edit&& edit) {
    TranscriptRecord::Fields fields = record("").fields();
    fields.rawText.reset(); // follows the text unless the edit sets it
    edit(fields);
    return TranscriptRecord(std::move(fields));
}

// Returns the first match in PATH order, or an empty string when there is none. An empty entry
// means the current folder: "/opt/bin::/usr/bin" tries /opt/bin, then ".", then /usr/bin.
inline std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream entries(path ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(entries, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs export_reader.py ("csv" or "json") as a child process over `bytes`; returns its output,
// or throws when Python fails to read the export.
inline std::string readWithPython(const std::string& kind, const std::string& bytes) {
    // Without this, a child that exits early would kill the test process by signal; now write
    // fails with EPIPE and the loop below throws.
    ignoreSigpipe();
    const std::string python = findOnPath("python3");
    if (python.empty()) throw std::runtime_error("python3 is not on PATH");
    ChildProcess::Options options;
    options.executable = python;
    options.arguments = {std::string(VELL_TEST_SOURCE_DIR) + "/export_reader.py", kind};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    ChildProcess child(std::move(options));
    {
        // The reader takes all its input before it writes, so writing first cannot block.
        FileDescriptor input = child.takeStandardInput();
        // A pipe may take fewer bytes than offered, so the loop goes on from the offset reached
        // and retries after an interrupting signal.
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(input.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("writing to python3 failed");
            written += static_cast<std::size_t>(n);
        }
    }
    // The write end went out of scope with the block above, which gives the reader the end of
    // input it waits for.
    std::string output;
    const FileDescriptor out = child.takeStandardOutput();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // Output is drained first, since a child stuck on a full pipe could not exit. The argument is
    // a point in time, not a duration.
    const auto end = child.waitForExit(uptimeNow() + 120);
    // An uncaught Python exception ends the interpreter with status 1, so a parse error in the
    // script surfaces here.
    if (!end || end->reason != ChildProcess::Termination::Reason::exit || end->status != 0)
        throw std::runtime_error("python3 could not read the " + kind + " export");
    return output;
}

} // namespace vell::history_test
