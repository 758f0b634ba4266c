#pragma once

#include <string>
#include <vector>

// The audio worker's entry, apart from the process itself: main() only calls run() and ends the
// process with its status, so tests can run every mode in process over their own pipes.
namespace vell::AudioWorker {

enum class Mode { listDevices, watchDevices, capture };

// The mode the arguments ask for: "--devices" wins wherever it stands, then "--watch-devices",
// else capture.
Mode mode(const std::vector<std::string>& arguments);

// Runs the mode of the arguments over the two descriptors. Returns the exit status.
int run(const std::vector<std::string>& arguments, int input, int output);

// "--devices": one JSON array line of the input devices; nothing when they cannot be read.
// Always 0.
int listDevices(int output);

// "--watch-devices": snapshot lines until one cannot be written. Never returns: the process ends
// with status 0 then. Standard input is never read.
[[noreturn]] int watchDevices(int output);

// The capture service: one command line at a time from `input`, events on `output`. Returns 0
// when the input ends, stays silent for a day, or holds an oversized or undecodable line; every
// other ending (shutdown, a capture failure, a protocol fault) ends the process itself through
// _exit.
int serveCaptures(bool direct, int input, int output);

} // namespace vell::AudioWorker
