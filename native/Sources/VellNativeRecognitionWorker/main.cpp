#include "VellNativeRecognitionWorker/RecognitionWorker.hpp"

int main() {
    vell::RecognitionWorker::main(vell::RecognitionWorkerDependencies::system());
}
