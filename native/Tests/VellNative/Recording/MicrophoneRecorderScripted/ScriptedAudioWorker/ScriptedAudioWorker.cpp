// Stands in for the audio worker where a real sound server cannot produce the case: it plays a
// script of events against the commands it reads. Arguments: the backend's argument, then the
// script's path. Each start of the program appends its pid to "<script>.starts".
//
// Script lines:
//   wait start | wait stop     read commands until one with that action (end of input: exit 0)
//   ready                      "ready" with the route the start named (id 7 / uid "scripted")
//   audio N BYTES [LEVEL]      N "audio" events of BYTES bytes, numbered on from the last
//   stopped                    "stopped" counting the audio events sent since the start
//   failed KIND [STAGE [STATUS]]
//   line TEXT                  TEXT as a line, with $EPOCH, $SESSION and $PREVIOUS (the session
//                              before the current one) replaced
//   sleep SECONDS | exit STATUS | loop (back to the first line)
//   until PATH                 waits until PATH exists (the test's go-ahead; at most a minute)
// After the last line the program reads its input to the end and exits 0.
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vell;

namespace {

Uuid epoch, session, previous;
std::optional<std::uint32_t> deviceID;
std::optional<std::string> deviceUID;
std::uint64_t sequence = 0;

void writeLine(const std::string& line) {
    try {
        WorkerPipeIO::write(line + "\n", STDOUT_FILENO, uptimeNow() + 30);
    } catch (...) {
        _exit(0);
    }
}

void emit(AudioWorkerEvent::Fields fields) {
    fields.epoch = epoch;
    fields.session = session;
    writeLine(AudioWorkerEvent(std::move(fields)).encode());
}

void waitFor(const std::string& action) {
    for (;;) {
        std::string line;
        try {
            line = WorkerPipeIO::readLine(STDIN_FILENO, uptimeNow() + 86'400, 4096);
        } catch (...) {
            _exit(0);
        }
        const AudioWorkerCommand command = AudioWorkerCommand::decode(line);
        if (command.action != action) continue;
        if (action == "start") {
            previous = session;
            epoch = command.epoch;
            session = command.session;
            deviceID = command.deviceID;
            deviceUID = command.deviceUID;
            sequence = 0;
        }
        return;
    }
}

std::string replaced(std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"$EPOCH", epoch.string()}, {"$SESSION", session.string()}, {"$PREVIOUS", previous.string()}};
    for (const auto& [name, value] : names)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    WorkerPipeIO::configure(STDIN_FILENO);
    WorkerPipeIO::configure(STDOUT_FILENO);
    if (argc < 3) return 2;
    const std::string script = argv[2];
    std::ofstream(script + ".starts", std::ios::app) << ::getpid() << "\n";
    std::vector<std::string> lines;
    {
        std::ifstream in(script);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::istringstream words(lines[index]);
        std::string verb;
        words >> verb;
        if (verb == "wait") {
            std::string action;
            words >> action;
            waitFor(action);
        } else if (verb == "ready") {
            emit({.kind = "ready",
                  .route = AudioCaptureRoute(deviceID.value_or(7), deviceUID.value_or("scripted"), 48000, 1),
                  .reusedPreparation = false});
        } else if (verb == "audio") {
            long count = 0, bytes = 0;
            double level = -1;
            words >> count >> bytes >> level;
            std::vector<std::uint8_t> samples(static_cast<std::size_t>(bytes));
            for (long n = 0; n < count; ++n) {
                for (std::size_t i = 0; i < samples.size(); ++i)
                    samples[i] = static_cast<std::uint8_t>((sequence * 31 + i) & 0xFF);
                ++sequence;
                emit({.kind = "audio",
                      .samples = samples,
                      .level = level >= 0 ? std::optional(level) : std::nullopt,
                      .sequence = sequence});
            }
        } else if (verb == "stopped") {
            emit({.kind = "stopped", .sequence = sequence});
        } else if (verb == "failed") {
            std::string kind, stage;
            long long status = 0;
            words >> kind >> stage;
            const bool hasStatus = static_cast<bool>(words >> status);
            std::optional<AudioCaptureDiagnostic> diagnostic;
            if (!stage.empty())
                diagnostic.emplace(*AudioCaptureDiagnostic::stageFromRawValue(stage),
                                   hasStatus ? std::optional(static_cast<std::int32_t>(status))
                                             : std::nullopt);
            emit({.kind = "failed", .failureKind = kind, .diagnostic = diagnostic});
        } else if (verb == "line") {
            std::string rest;
            std::getline(words, rest);
            writeLine(replaced(rest.substr(rest.find_first_not_of(' '))));
        } else if (verb == "sleep") {
            double seconds = 0;
            words >> seconds;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        } else if (verb == "until") {
            std::string path;
            words >> path;
            const double deadline = uptimeNow() + 60;
            while (::access(path.c_str(), F_OK) != 0 && uptimeNow() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (verb == "exit") {
            int status = 0;
            words >> status;
            _exit(status);
        } else if (verb == "loop") {
            index = static_cast<std::size_t>(-1);
        }
    }
    for (;;)
        waitFor("never");
}
