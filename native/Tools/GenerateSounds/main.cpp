// Writes the application's feedback sounds into an application folder's share/sounds.
//
// Usage: GenerateSounds <share/sounds folder>

#include "FeedbackSoundSynthesis.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: GenerateSounds <share/sounds folder>\n";
        return 2;
    }
    try {
        vell::FeedbackSoundSynthesis::writeAll(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "GenerateSounds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
