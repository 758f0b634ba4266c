// Build step: copies the pinned voice-activity detector files from a local folder into the
// application folder's share/SpeechDetection, checking each against its pinned size and digest
// before and after the copy. With no source folder it removes share/SpeechDetection, so a build
// never ships stale or unchecked detector files.
//
// Usage: InstallSpeechDetector <source folder or ""> <destination folder>

#include "Models/PinnedSpeechDetector.hpp"

#include <exception>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: InstallSpeechDetector <source folder or \"\"> <destination folder>\n";
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path destination = argv[2];
    try {
        fs::remove_all(destination);
        if (source.empty()) {
            std::cout << "No speech detector folder given (VELL_SPEECH_DETECTOR_DIR): the build has no "
                         "share/SpeechDetection, and every final pass fails with \"speech-detection\".\n";
            return 0;
        }
        vell::PinnedSpeechDetector::verify(source);
        for (const vell::PinnedModelFile& file : vell::PinnedSpeechDetector::files()) {
            const fs::path target = destination / file.path;
            fs::create_directories(target.parent_path());
            fs::copy_file(source / file.path, target, fs::copy_options::overwrite_existing);
        }
        vell::PinnedSpeechDetector::verify(destination);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "InstallSpeechDetector: " << error.what() << "\n";
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return 1;
    }
}
