#include "Base/Signals.hpp"
#include "VellNativeAudioWorker/AudioWorker.hpp"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = vell::AudioWorker::run(arguments, STDIN_FILENO, STDOUT_FILENO);
    // Library threads may still run; static destructors under them would crash.
    _exit(status);
}
