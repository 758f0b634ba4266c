/*
 * Starts the worker with SIGPIPE ignored, so a closed pipe shows up as a write error.
 */
#include "Base/Signals.hpp"
#include "VellNativeEnhancementWorker.hpp"

int main() {
    vell::ignoreSigpipe();
    vell::VellNativeEnhancementWorker::main();
}
