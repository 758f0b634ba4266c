#include "Base/Signals.hpp"

#include <csignal>

namespace vell {

void ignoreSigpipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

} // namespace vell
