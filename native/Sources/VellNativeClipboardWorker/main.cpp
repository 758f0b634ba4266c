#include "ClipboardWorker.hpp"

#include <unistd.h>

int main(int argc, char** argv) {
    _exit(vell::ClipboardWorker::main(argc, argv));
}
