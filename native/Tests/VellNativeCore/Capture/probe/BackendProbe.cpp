// Test helper: reports the backend this process would use as the application (from its
// environment) and as the audio worker (from its whole command line).
#include "Capture/AudioCaptureBackend.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto fromEnvironment =
        vell::AudioCaptureBackend::configured(vell::AudioCaptureBackend::processEnvironment());
    const auto fromArguments = vell::AudioCaptureBackend::configured(arguments);
    std::printf("environment=%.*s arguments=%.*s\n", static_cast<int>(fromEnvironment.rawValue().size()),
                fromEnvironment.rawValue().data(), static_cast<int>(fromArguments.rawValue().size()),
                fromArguments.rawValue().data());
    return 0;
}
