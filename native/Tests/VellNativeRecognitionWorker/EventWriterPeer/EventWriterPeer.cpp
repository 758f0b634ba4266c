// Sends events through an EventWriter over its standard output, then ends with status 0 unless
// the writer ended it first. Modes:
//   sized N     one "partial" event whose JSON is exactly N bytes
//   nonfinite   one "progress" event with a progress that is not a number
//   flood       1 KiB events until the writer gives up
//   afterline   waits for one line on standard input, then sends one event
//   threads     two threads send 50 large events each at the same time, each write given a minute
//               (a stall of a loaded machine is not what that mode is about)

#include "Base/Signals.hpp"
#include "Base/Uuid.hpp"
#include "VellNativeRecognitionWorker/EventWriter.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace vell;

namespace {

RecognitionWorkerEvent partial(std::string text) {
    return RecognitionWorkerEvent(Uuid::random(), std::nullopt,
                                  std::string(RecognitionWorkerEvent::Kind::partial), std::move(text));
}

} // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    if (argc < 2) ::_exit(2);
    const std::string_view mode = argv[1];
    EventWriter writer(STDOUT_FILENO, mode == "threads" ? 60 : EventWriter::writeTimeout);
    if (mode == "sized" && argc == 3) {
        const std::size_t size = std::strtoull(argv[2], nullptr, 10);
        const std::size_t base = partial("").encode().size();
        writer.send(partial(std::string(size - base, 'a')));
    } else if (mode == "nonfinite") {
        writer.send(RecognitionWorkerEvent(Uuid::random(), Uuid::random(),
                                           std::string(RecognitionWorkerEvent::Kind::progress), std::nullopt,
                                           std::nullopt, std::nullopt, std::nan("")));
    } else if (mode == "flood") {
        for (;;)
            writer.send(partial(std::string(1024, 'f')));
    } else if (mode == "afterline") {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
        }
        writer.send(partial("after"));
    } else if (mode == "threads") {
        // Far longer than the pipe buffer, so every line takes many partial writes.
        const auto sendMany = [&writer](char fill) {
            for (int i = 0; i < 50; ++i)
                writer.send(partial(std::string(100'000 + static_cast<std::size_t>(i), fill)));
        };
        std::thread first(sendMany, 'x');
        std::thread second(sendMany, 'y');
        first.join();
        second.join();
    } else {
        ::_exit(2);
    }
    ::_exit(0);
}
