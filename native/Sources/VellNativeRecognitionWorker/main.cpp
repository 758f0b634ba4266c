#include "Base/Signals.hpp"

#include <unistd.h>

// The command loop is not part of this program yet. Until it is, the worker serves no command
// and ends the way it ends when no command can be read: status 75, nothing written.
int main() {
    vell::ignoreSigpipe();
    ::_exit(75);
}
