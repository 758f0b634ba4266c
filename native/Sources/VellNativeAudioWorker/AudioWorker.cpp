#include "VellNativeAudioWorker/AudioWorker.hpp"

#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Capture/AudioCaptureBackend.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNativeAudioWorker/AudioService.hpp"
#include "VellNativeAudioWorker/DeviceWatch.hpp"
#include "VellNativeAudioWorker/NativeAudioDeviceCatalog.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace vell::AudioWorker {

namespace {

bool contains(const std::vector<std::string>& arguments, const char* argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Sleeps until the descriptor has something to read (or an ending) or the deadline passes: the
// line reader's own waits wake every 100 ms, ten wakes a second of a thread that has nothing to
// do while a capture runs. The reader then handles the line, the ending and the deadline alike.
void awaitInput(int input, double deadline) {
    for (;;) {
        const double remaining = deadline - uptimeNow();
        if (!(remaining > 0)) return;
        pollfd descriptor{input, POLLIN, 0};
        const int result =
            ::poll(&descriptor, 1, static_cast<int>(std::ceil(std::min(remaining, 86'400.0) * 1000)));
        if (result != 0 && !(result < 0 && errno == EINTR)) return;
    }
}

} // namespace

int listDevices(int output) {
    PulseConnection connection;
    const NativeAudioDeviceCatalog catalog(connection);
    std::string line;
    try {
        line = AudioInputDevice::encodeList(catalog.queryInputDevices());
    } catch (const std::exception&) {
        return 0;
    }
    line.push_back('\n');
    try {
        WorkerPipeIO::write(line, output, uptimeNow() + 1.0);
    } catch (const std::exception&) {
    }
    return 0;
}

int watchDevices(int output) {
    // Never released: the process ends through _exit, from the watch's queue when a line cannot
    // be written.
    auto* connection = new PulseConnection;
    auto* catalog = new NativeAudioDeviceCatalog(*connection);
    auto* watch = new DeviceWatch(*catalog, *connection, output, SystemTimerService::uptime(), &uptimeNow,
                                  [](int status) { _exit(status); });
    watch->start();
    for (;;)
        ::pause();
}

int serveCaptures(bool direct, int input, int output) {
    // Never released: a failure ends the process through _exit from the service's queue.
    auto* service = new AudioService(direct, output, [](int status) { _exit(status); });
    for (;;) {
        const double deadline = uptimeNow() + AudioWorkerCommand::readTimeoutSeconds;
        awaitInput(input, deadline);
        std::string line;
        try {
            line = WorkerPipeIO::readLine(input, deadline, AudioWorkerCommand::maximumLineBytes);
        } catch (const std::exception&) {
            return 0;
        }
        std::optional<AudioWorkerCommand> command;
        try {
            command = AudioWorkerCommand::decode(line);
        } catch (const std::exception&) {
            return 0;
        }
        service->handle(*command);
    }
}

Mode mode(const std::vector<std::string>& arguments) {
    if (contains(arguments, "--devices")) return Mode::listDevices;
    if (contains(arguments, "--watch-devices")) return Mode::watchDevices;
    return Mode::capture;
}

int run(const std::vector<std::string>& arguments, int input, int output) {
    WorkerPipeIO::configure(input);
    WorkerPipeIO::configure(output);
    switch (mode(arguments)) {
    case Mode::listDevices:
        return listDevices(output);
    case Mode::watchDevices:
        return watchDevices(output);
    case Mode::capture:
        break;
    }
    return serveCaptures(AudioCaptureBackend::configured(arguments) == AudioCaptureBackend::direct, input,
                         output);
}

} // namespace vell::AudioWorker
